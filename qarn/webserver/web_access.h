#pragma once

// Who may use the web interface. With the zone's remote access code every
// request needs HTTP Digest credentials (user "technician", the code as the
// password); without a known code only loopback clients are served. Any
// server thread; one mutex guards the password file, another the nonce counts.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

struct mg_connection;

namespace qarn {

inline constexpr const char *WEB_USER = "technician";
inline constexpr const char *WEB_REALM = "vantrel";

bool is_loopback_address(const std::string &address);

// The nonce, nonce count and client nonce of a Digest Authorization header;
// empty fields for what it lacks.
struct digest_fields {
	std::string nonce;
	std::string nc;
	std::string cnonce;
};
digest_fields parse_digest_fields(std::string_view header);

class qarn_web_access {
public:
	// The digest file lives in a folder of its own below parent, made here
	// and removed with this object, away from anything the views list.
	qarn_web_access(const std::string &parent, std::function<std::string()> code_source);
	~qarn_web_access();

	qarn_web_access(const qarn_web_access &) = delete;
	qarn_web_access &operator=(const qarn_web_access &) = delete;

	const std::string &dir() const noexcept { return dir_; }

	// True when the request may go on; otherwise it has been answered
	// (401 with a digest challenge, or 403).
	bool admit(mg_connection *conn);

private:
	// The file of the current code, rewritten when the code changed;
	// empty while there is no code.
	std::string password_file();
	// False for a nonce count used before with its nonce: a replayed answer.
	bool fresh_count(const mg_connection *conn);

	// Nonces remembered for their counts; the oldest is forgotten first.
	static constexpr size_t MAX_NONCES = 64;

	const std::string dir_;
	const std::function<std::string()> code_source_;
	std::mutex mutex_;
	std::string code_;
	bool written_ = false;
	std::mutex counts_mutex_;
	std::map<std::string, uint64_t> highest_count_;
	std::deque<std::string> nonce_order_;
};

} // namespace qarn
