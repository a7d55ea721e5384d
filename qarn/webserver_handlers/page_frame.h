#pragma once

// The frame of every HTML page: the head with the page's script (which
// sends a form to "/cmd.json" as a POST carrying the server's token) and
// the tail. Application thread.

#include <string>
#include <string_view>

namespace qarn {

void print_head(std::string &out, std::string_view title, std::string_view token);
void print_tail(std::string &out);

} // namespace qarn
