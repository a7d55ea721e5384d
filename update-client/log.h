// The update client's log: one text record per call, prefixed with the local
// date and time; standard error until start-up connects the system log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorn {

// printf-style; one trailing line feed of the message is dropped, since the
// record ends with one anyway.
void vlog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sends every later record to the system log: the local one when network is
// empty, else the server at address over network ("udp", "tcp", "unix",
// "unixgram" and their 4/6 variants). False when it cannot be reached; the
// records then keep going to standard error.
bool log_to_syslog(const std::string &network, const std::string &address);

// Back to standard error, as before start-up.
void log_to_standard_error();

// Tests: every record (without its date prefix) is also handed to observer.
void log_set_observer(std::function<void(std::string_view)> observer);

} // namespace vorn
