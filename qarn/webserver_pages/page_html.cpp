#include "qarn/webserver_pages/page_html.h"

#include "qarn/webserver/web_escape.h"
#include "util/string.h"

namespace qarn {

std::string url_part(std::string_view text)
{
	return percent_encode(std::string(text));
}

std::string js_in_attr(std::string_view text)
{
	return html_attr(js_escape(text));
}

} // namespace qarn
