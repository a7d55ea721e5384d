#pragma once

// What every TLS connection of one loop shares: the random generator and the
// trusted CA certificates. The loop builds it for its first TLS socket and
// its dispose destroys it. The certificates are parsed once per process and
// shared read-only by every context: a loop that opens no TLS connection
// costs nothing, and one that does costs no parse.

#include "util/ffl.h"
#include "util/ret_value.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <map>
#include <memory>
#include <string>

namespace qarn {

class qarn_ssl_context {
public:
	// A bundle that does not parse completely stops the program: it is
	// built into the library, so that is a broken build.
	qarn_ssl_context();
	~qarn_ssl_context();
	qarn_ssl_context(const qarn_ssl_context &) = delete;
	qarn_ssl_context &operator=(const qarn_ssl_context &) = delete;

	// The trusted certificates; mbedtls takes them by a pointer it does not
	// write through.
	mbedtls_x509_crt &ca_chain() const noexcept { return *ca_chain_; }

	// The loop's thread. The session of the latest verified handshake with
	// a peer ("host:port"), offered to the next connection to it so that it
	// resumes without a new key exchange; a peer that declines gets the full
	// handshake. At most MAX_SESSIONS peers are kept (the player talks to a
	// handful of services); a new one pushes out another.
	static constexpr size_t MAX_SESSIONS = 16;
	const mbedtls_ssl_session *session_for(const std::string &peer) const;
	void keep_session(const std::string &peer, const mbedtls_ssl_context &engine);
	void forget_session(const std::string &peer);
	size_t session_count() const noexcept { return sessions_.size(); }

	mbedtls_entropy_context entropy;
	mbedtls_ctr_drbg_context ctr_drbg;

private:
	struct session_free {
		void operator()(mbedtls_ssl_session *session) const;
	};
	using session_ptr = std::unique_ptr<mbedtls_ssl_session, session_free>;

	std::shared_ptr<mbedtls_x509_crt> ca_chain_;
	std::map<std::string, session_ptr> sessions_;
};

// Empty for code 0; otherwise FAIL_SSL_ERROR "socket id: %d %x: %s" with the
// engine's text for the code.
[[nodiscard]] ret_t ssl_error_ret(int socket_id, int code, qarn_ffl ffl);

// For tests only: PEM certificates that contexts built from now on trust
// beside the built-in bundle (the chain is parsed again once for them). Empty unless a test sets it; the server's
// certificate is verified either way.
void set_extra_trusted_pem(std::string pem);
// The same for certificates from outside the program: refused, and nothing
// changed, unless the text parses as PEM certificates.
[[nodiscard]] ret_t set_extra_trusted_pem_checked(std::string pem);
// Whether a test has set such certificates.
bool has_extra_trusted_pem();

} // namespace qarn
