#pragma once

// Who may use the web interface. With the zone's remote access code every
// request needs HTTP Digest credentials (user "technician", the code as the
// password); without a known code only loopback clients are served. Any
// server thread, and the application thread for the guessing note; the
// nonce table and the limiter lock themselves, and one answer at a time is
// checked.
//
// The digest is checked here, not by the server kit: the kit's nonces are
// its own, so a forgotten one could not be told from a new one, and it
// would need the code's digest in a file.

#include "qarn/webserver/answer_limiter.h"
#include "qarn/webserver/digest_nonces.h"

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
	explicit qarn_web_access(std::function<std::string()> code_source);

	qarn_web_access(const qarn_web_access &) = delete;
	qarn_web_access &operator=(const qarn_web_access &) = delete;

	// True when the request may go on; otherwise it has been answered
	// (401 with a digest challenge, or 403).
	bool admit(mg_connection *conn);
	// What the troubleshooting page says while the code is being guessed;
	// empty when nobody is.
	std::string guessing_note() const;

private:
	enum class verdict { ADMIT, REFUSE, WRONG_CODE, STALE };
	struct judgement {
		verdict what = verdict::REFUSE;
		// Why the answer was refused, for the log; null when it says nothing.
		const char *why = nullptr;
	};

	// What the request's answer is worth against code.
	judgement judge(const mg_connection *conn, const std::string &code);
	// The answer as the limiter lets it be judged; warning is what the log
	// is to be told of the guessing.
	judgement judge_in_turn(const mg_connection *conn, const std::string &code, const std::string &address,
				std::optional<guess_warning> &warning);
	// 401 with a new nonce; stale tells the browser that its password was
	// right and it may answer again without asking the user.
	void challenge(mg_connection *conn, bool stale);

	const std::function<std::string()> code_source_;
	digest_nonces nonces_;
	qarn_answer_limiter limiter_;
	// Held while one answer is checked: parallel answers cannot all slip
	// through before the first wrong one has set the hold.
	std::mutex turn_;
};

} // namespace qarn
