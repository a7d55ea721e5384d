#pragma once

// What several pages write alike: command buttons, yes/no cells and times
// in the sound zone's clock. Application thread.

#include "qarn/webserver_pages/page_peers.h"
#include "util/clock.h"

#include <string>

namespace qarn {

// The onclick value that sends url through the page script; its data parts
// must already be URL parts.
std::string ajax_post_click(const std::string &url);
// A submit input of the button size given ("small", "tiny") that sends url
// through the page script; its data parts must already be URL parts.
std::string command_button(const char *label, const std::string &url, const char *size);

const char *yes_no(bool value);

// t in the time zone module's zone, to the second or to the millisecond;
// empty for 0 and without the module. Plain text: escaped where written.
std::string zone_time(const page_peers &peers, time_point_ns t);
std::string zone_time_ms(const page_peers &peers, time_point_ns t);

} // namespace qarn
