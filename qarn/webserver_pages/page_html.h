#pragma once

// The escapings a page writes data with beyond those of util/string.h
// (html_text for element text, html_attr for attribute values): URL parts
// and script strings. Any thread.

#include <string>
#include <string_view>

namespace qarn {

// A path segment or query value inside a link or a command URL.
std::string url_part(std::string_view text);
// A script string literal inside an event attribute: escaped for the
// script first, then for the attribute that holds it.
std::string js_in_attr(std::string_view text);

} // namespace qarn
