#pragma once

// The frame of every HTML page: the head with the player bar, the menu and
// the page script, and the tail. The script sends every command to
// "/cmd.json" as a POST that carries the server's token. Application thread.

#include "qarn/webserver_pages/page_peers.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

class qarn_request_context;

void print_head(const page_peers &peers, const page_settings &settings, const qarn_request_context &request,
		std::string &out, std::string_view title);
void print_tail(const page_peers &peers, std::string &out);

// The base address of the music administration's pages; empty without a
// configuration.
std::string music_admin_url(const page_peers &peers);

// A play order's name as the pages show it; otherwise for an order the
// pages know no name of.
const char *play_order_page_name(int32_t order, const char *otherwise);

// The menu: path and label, in the bar's order.
struct menu_item {
	const char *path;
	const char *label;
};
extern const menu_item PAGE_MENU[15];

} // namespace qarn
