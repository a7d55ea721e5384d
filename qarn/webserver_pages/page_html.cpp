#include "qarn/webserver_pages/page_html.h"

#include "qarn/webserver/web_escape.h"
#include "util/string.h"

#include <algorithm>

namespace qarn {

std::string html_text(std::string_view text)
{
	// ASCII holds no right-to-left letter and no direction control.
	if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
		return html_escape(text);
	return "<bdi>" + html_escape(text) + "</bdi>";
}

std::string html_attr(std::string_view text)
{
	return html_escape(text);
}

std::string url_part(std::string_view text)
{
	return percent_encode(std::string(text));
}

std::string js_in_attr(std::string_view text)
{
	return html_escape(js_escape(text));
}

} // namespace qarn
