#pragma once

// The escapings a page writes data with, one for each place in the markup.
// Any thread.

#include <string>
#include <string_view>

namespace qarn {

// Element text. Text beyond ASCII comes isolated in a <bdi> element: a
// right-to-left name or a direction override in it cannot reorder the rest
// of its cell, nor the cell's text the name.
std::string html_text(std::string_view text);
// Quoted attribute values and the text of elements that hold no markup
// (<title>, the tooltip of an SVG shape).
std::string html_attr(std::string_view text);
// A path segment or query value inside a link or a command URL.
std::string url_part(std::string_view text);
// A script string literal inside an event attribute: escaped for the
// script first, then for the attribute that holds it.
std::string js_in_attr(std::string_view text);

} // namespace qarn
