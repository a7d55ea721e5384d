#include "qarn/webserver_pages/page_widgets.h"

#include "qarn/timeline/timezone_module.h"
#include "util/time.h"

#include <fmt/printf.h>

namespace qarn {

std::string ajax_post_click(const std::string &url)
{
	std::string attr;
	for (const char c : url) {
		if (c == '&')
			attr += "&amp;";
		else if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
			// Only a data part that was not made a URL part holds these: it stays data.
			attr += fmt::sprintf("%%%02X", static_cast<unsigned char>(c));
		else
			attr += c;
	}
	return "return AJAXPost(\"" + attr + "\");";
}

std::string command_button(const char *label, const std::string &url, const char *size)
{
	return std::string("<input type='submit' class='button ") + size + "' value='" + label + "' onclick='" +
	       ajax_post_click(url) + "'>";
}

const char *yes_no(bool value)
{
	return value ? "Yes" : "No";
}

std::string zone_time(const page_peers &peers, time_point_ns t)
{
	return peers.timezone != nullptr ? format_time_in_zone(*peers.timezone, t) : std::string();
}

std::string zone_time_ms(const page_peers &peers, time_point_ns t)
{
	return peers.timezone != nullptr ? format_time_in_zone_ms(*peers.timezone, t) : std::string();
}

} // namespace qarn
