/*
 * Parses the trusted certificates into one chain cached for the process and builds contexts around
 * it, each with its own random generator and its own sessions by peer. One mutex guards the cache
 * and the extra certificates; the members of a context have no lock. Contexts that exist keep the
 * chain they were built with when the extra text changes.
 */
#include "qarn/socket/ssl_context.h"

#include "qarn/log/log.h"
#include "qarn/socket/ca_bundle.h"
#include "util/panic.h"

#include <mbedtls/debug.h>
#include <mbedtls/error.h>

#include <cstdint>
#include <mutex>

namespace qarn {
namespace {

std::mutex extra_pem_mutex;
std::string extra_pem;
// The chain parsed from the bundle and extra_pem as it was then; under
// extra_pem_mutex.
std::shared_ptr<mbedtls_x509_crt> parsed_chain;
std::string parsed_with;

// Set once per process, from the log filter at the first loop start, so the
// engine formats no debug text that would be dropped anyway.
void set_debug_threshold_once()
{
	static std::once_flag once;
	std::call_once(once, [] {
		// Below DEBUG only the engine's errors are logged (ssl_socket.cpp).
		mbedtls_debug_set_threshold(log_enabled(LOG_SSL, log_severity::DEBUG) ? 4 : 1);
	});
}

// mbedtls recognises PEM by its terminating zero byte, so the length must count it. A positive
// result is the number of certificates that could not be parsed, and it stops the program just as
// a negative error does.
void parse_or_panic(mbedtls_x509_crt &chain, const unsigned char *pem, size_t length_with_nul)
{
	const int rc = mbedtls_x509_crt_parse(&chain, pem, length_with_nul);
	if (rc != 0)
		qarn_panic(QARN_FFL, ret_to_string(ssl_error_ret(-1, rc, QARN_FFL)));
}

std::shared_ptr<mbedtls_x509_crt> trusted_chain()
{
	const std::lock_guard lock{extra_pem_mutex};
	// The cached chain is good only for the extra text it was parsed with; after a change the next
	// context parses again.
	if (parsed_chain && parsed_with == extra_pem)
		return parsed_chain;
	auto chain = std::shared_ptr<mbedtls_x509_crt>(new mbedtls_x509_crt, [](mbedtls_x509_crt *crt) {
		mbedtls_x509_crt_free(crt);
		delete crt;
	});
	mbedtls_x509_crt_init(chain.get());
	const auto bundle = ca_bundle_pem();
	parse_or_panic(*chain, bundle.data(), bundle.size());
	if (!extra_pem.empty())
		parse_or_panic(*chain, reinterpret_cast<const unsigned char *>(extra_pem.c_str()), extra_pem.size() + 1);
	parsed_chain = chain;
	parsed_with = extra_pem;
	return chain;
}

} // namespace

// The code is printed as unsigned hex: -0x7200 appears as ffff8e00. Callers without a socket pass
// -1 as the id.
[[nodiscard]] ret_t ssl_error_ret(int socket_id, int code, qarn_ffl ffl)
{
	if (code == 0)
		return {};
	char text[2048];
	mbedtls_strerror(code, text, sizeof(text));
	return qarn_make_ret_fmt(FAIL_SSL_ERROR, ffl, "socket id: %d %x: %s", socket_id,
				 static_cast<uint32_t>(code), text);
}

void set_extra_trusted_pem(std::string pem)
{
	const std::lock_guard lock{extra_pem_mutex};
	extra_pem = std::move(pem);
}

ret_t set_extra_trusted_pem_checked(std::string pem)
{
	// A trial parse into a throwaway chain, freed before the result is looked at so that both ways
	// out release it.
	mbedtls_x509_crt chain;
	mbedtls_x509_crt_init(&chain);
	const int rc = mbedtls_x509_crt_parse(&chain, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1);
	mbedtls_x509_crt_free(&chain);
	if (rc != 0)
		return ssl_error_ret(-1, rc, QARN_FFL);
	set_extra_trusted_pem(std::move(pem));
	return {};
}

bool has_extra_trusted_pem()
{
	const std::lock_guard lock{extra_pem_mutex};
	return !extra_pem.empty();
}

qarn_ssl_context::qarn_ssl_context()
{
	QARN_LOG(LOG_SSL, log_severity::INFO).append_cstr("Constructing ssl_context");
	set_debug_threshold_once();
	mbedtls_ctr_drbg_init(&ctr_drbg);
	mbedtls_entropy_init(&entropy);

	static constexpr unsigned char personalisation[7] = {'v', 'a', 'n', 't', 'r', 'e', 'l'};
	// The generator keeps the address of entropy for later reseeding, so both must stay where they
	// are while it is in use.
	if (mbedtls_ctr_drbg_seed(&ctr_drbg, mbedtls_entropy_func, &entropy, personalisation,
				  sizeof(personalisation)) != 0)
		qarn_panic(QARN_FFL, "Unable to seed ssl");
	ca_chain_ = trusted_chain();
}

qarn_ssl_context::~qarn_ssl_context()
{
	QARN_LOG(LOG_SSL, log_severity::INFO).append_cstr("Destructing ssl_context");
	sessions_.clear();
	mbedtls_entropy_free(&entropy);
	mbedtls_ctr_drbg_free(&ctr_drbg);
}

void qarn_ssl_context::session_free::operator()(mbedtls_ssl_session *session) const
{
	mbedtls_ssl_session_free(session);
	delete session;
}

// The map keeps ownership: the pointer is good only until the entry is replaced, forgotten or
// pushed out.
const mbedtls_ssl_session *qarn_ssl_context::session_for(const std::string &peer) const
{
	const auto it = sessions_.find(peer);
	return it != sessions_.end() ? it->second.get() : nullptr;
}

void qarn_ssl_context::keep_session(const std::string &peer, const mbedtls_ssl_context &engine)
{
	session_ptr session(new mbedtls_ssl_session);
	mbedtls_ssl_session_init(session.get());
	// If the session cannot be copied out, the older one for this peer is dropped as well.
	if (mbedtls_ssl_get_session(&engine, session.get()) != 0) {
		forget_session(peer);
		return;
	}
	// A known peer replaces its own entry and needs no room. With 16 peers kept, a 17th removes
	// the first key in string order, not the oldest session.
	if (sessions_.size() >= MAX_SESSIONS && !sessions_.contains(peer))
		sessions_.erase(sessions_.begin());
	sessions_[peer] = std::move(session);
}

void qarn_ssl_context::forget_session(const std::string &peer)
{
	sessions_.erase(peer);
}

} // namespace qarn
