#pragma once

// Who may use the web interface. With the zone's remote access code every
// request needs HTTP Digest credentials (user "technician", the code as the
// password); without a known code only loopback clients are served. Any
// server thread; one mutex guards the password file.

#include <functional>
#include <mutex>
#include <string>

struct mg_connection;

namespace qarn {

inline constexpr const char *WEB_USER = "technician";
inline constexpr const char *WEB_REALM = "vantrel";

bool is_loopback_address(const std::string &address);

class qarn_web_access {
public:
	// dir is private to the player; the digest file lives there.
	qarn_web_access(std::string dir, std::function<std::string()> code_source);

	// True when the request may go on; otherwise it has been answered
	// (401 with a digest challenge, or 403).
	bool admit(mg_connection *conn);

private:
	// The file of the current code, rewritten when the code changed;
	// empty while there is no code.
	std::string password_file();

	const std::string dir_;
	const std::function<std::string()> code_source_;
	std::mutex mutex_;
	std::string code_;
	bool written_ = false;
};

} // namespace qarn
