#pragma once

// Escaping of texts written into pages, one function per context; HTML text
// takes html_text, attributes html_attr and URL parts percent_encode of
// util/string.h. Any thread.

#include <string>
#include <string_view>

namespace qarn {

// A JavaScript string literal's content (either quote), safe inside a
// script element and an event attribute: \uXXXX for quotes, <, >, &, /
// and control characters.
std::string js_escape(std::string_view text);

} // namespace qarn
