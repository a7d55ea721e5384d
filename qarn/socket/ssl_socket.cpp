/*
 * Runs a TLS client over the layer below with an mbedtls engine that does not block. The engine
 * moves its bytes through bio_send and bio_recv, which start an operation below and answer
 * WANT_WRITE or WANT_READ while it runs. When it completes, on_inner_sent or on_inner_read stores
 * the result and calls the engine again: through connect_ssl until the handshake is done, then
 * through try_send and try_recv. The caller's completions, buffers and lengths wait in members
 * meanwhile. Both directions share pending_error_, so a failure below in one also stops the other.
 */
#include "qarn/socket/ssl_socket.h"

#include "qarn/log/log.h"
#include "qarn/util/metrics.h"
#include "qarn/socket/select.h"
#include "qarn/socket/ssl_context.h"
#include "util/time.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/x509.h>
#include <fmt/printf.h>

#include <cctype>
#include <climits>
#include <ctime>
#include <string_view>
#include <utility>

namespace qarn {
namespace {

// The engine's places that log at once, each bounded apart.
constexpr size_t ENGINE_LOG_KEYS = 1024;
// The DEBUG records of each read and write, bounded by socket: a shop's
// many connections are each written, and only one socket's repeats held.
constexpr size_t SSL_SOCKET_LOG_KEYS = 256;

#define QARN_LOG_SSL_DEBUG(socket_id)                                                                     \
	QARN_LOG_KEYED(QARN_LOG_KEYED_SITE_BOUND(SSL_SOCKET_LOG_KEYS), static_cast<uint64_t>(socket_id), QARN_FFL, \
		       LOG_SSL, log_severity::DEBUG)

// The engine reports counts as int, so longer requests are cut rather than refused: a send of
// 3000000000 bytes is tried as 2147483647, and the completion's count tells what was really
// transferred.
int32_t clamp_length(size_t length) noexcept
{
	return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

// The bounds test guards both reads: in "3f a" a pair at 3 fails because there is no index 4. The
// casts are needed because isxdigit is undefined for negative char values.
bool is_hex_pair(std::string_view text, size_t at) noexcept
{
	return at + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) != 0 &&
	       std::isxdigit(static_cast<unsigned char>(text[at + 1])) != 0;
}

// A line of the engine's buffer dump ("0010:  47 45 54 ...  GET ...") or of
// its number dump (" 3f a0 ..."), after the context address the engine may
// put first ("0x55d0c0a8: ").
bool is_dump_line(std::string_view text) noexcept
{
	if (text.starts_with("0x")) {
		const size_t colon = text.find(": ");
		if (colon != std::string_view::npos)
			text.remove_prefix(colon + 2);
	}
	if (text.size() >= 6 && is_hex_pair(text, 0) && is_hex_pair(text, 2) && text[4] == ':' && text[5] == ' ')
		return true;
	// Without this test the loop below would run zero times and call an empty text a dump line.
	if (text.empty())
		return false;
	// Goes in steps of three, a space and two digits: " 3f a0" passes at 0 and 3, while " 3f a"
	// fails at 3 for want of a second digit.
	for (size_t i = 0; i < text.size(); i += 3)
		if (text[i] != ' ' || !is_hex_pair(text, i + 1))
			return false;
	return true;
}

// The engine's own records, each of its places bounded as a log site is.
// Its level 1 is its errors, but for the non-blocking socket's wait for the
// other side, which it tells there as well; its level 2 the steps of a
// handshake and each record read or written; 3 and 4 their detail.
void ssl_debug_callback(void *context, int level, const char *file, int line, const char *message)
{
	// A message ends up as ERROR or DEBUG, depending on its text, so it is given up here only when
	// both are off.
	if (!log_enabled(LOG_SSL, log_severity::ERROR) && !log_enabled(LOG_SSL, log_severity::DEBUG))
		return;
	// The engine ends every message with a line feed.
	std::string text = message != nullptr ? message : "";
	if (!text.empty())
		text.pop_back();
	// The dumps show every record's plain text (request heads with their
	// bearer token, replies with fresh tokens) and the key material, cut
	// into lines too short for the log's masking to recognise a secret: only
	// their heading ("dumping '...' (n bytes)") is kept.
	if (is_dump_line(text))
		return;
	// The engine's endings of a wait for the other side, made once.
	static const std::string want_write = fmt::format("(-0x{:04x})", -MBEDTLS_ERR_SSL_WANT_WRITE);
	static const std::string want_read = fmt::format("(-0x{:04x})", -MBEDTLS_ERR_SSL_WANT_READ);
	// The code for a wanted read is -0x6900, so such a message ends in "(-0x6900)"; at level 1 it
	// is logged as DEBUG although other level 1 messages are errors.
	const bool waits = text.ends_with(want_write) || text.ends_with(want_read);
	const log_severity severity = level <= 1 && !waits ? log_severity::ERROR : log_severity::DEBUG;
	// Carries the engine's own file and line, so that repeats are told apart by where the engine
	// logged them and not by this one call site.
	const qarn_ffl place{file, "N/A", line, nullptr};
	static constinit log_keyed_bound<ENGINE_LOG_KEYS> engine_places;
	QARN_LOG_KEYED(engine_places, log_caller_key(place), place, LOG_SSL, severity)
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(static_cast<qarn_socket_interface *>(context)->id()))
		.append_cstr(" level: ")
		.append_kv({"level", int32_t{level}})
		.append_cstr(" ")
		.append_string(std::move(text));
}

// The subject alternative names the way the engine lists them.
std::string subject_alt_names(const mbedtls_x509_crt &crt)
{
	std::string out;
	for (const mbedtls_x509_sequence *seq = &crt.subject_alt_names; seq != nullptr; seq = seq->next) {
		// The first node of the list is part of the certificate itself and is there even when it
		// holds no name.
		if (seq->buf.p == nullptr)
			continue;
		mbedtls_x509_subject_alternative_name san{};
		if (mbedtls_x509_parse_subject_alt_name(&seq->buf, &san) != 0) {
			out += "\n    <unsupported>";
			continue;
		}
		if (san.type == MBEDTLS_X509_SAN_DNS_NAME) {
			out += "\n    dNSName : ";
			// The name is not zero-terminated, so it is appended by length.
			out.append(reinterpret_cast<const char *>(san.san.unstructured_name.p),
				   san.san.unstructured_name.len);
		} else {
			out += "\n    otherName";
		}
	}
	return out;
}

void log_peer_certificate_chain(log_builder &builder, const mbedtls_x509_crt *crt)
{
	char name[2047];
	// The head of a chain can be an initialised struct without a certificate in it; a raw length
	// of 0 tells that and ends the walk.
	for (uint32_t i = 0; crt != nullptr && crt->raw.len != 0; crt = crt->next, ++i) {
		builder.append_cstr("chain[").append_string(std::to_string(i)).append_cstr("]: ");
		mbedtls_x509_dn_gets(name, sizeof(name), &crt->issuer);
		builder.append_kv({"ssl_issuer", std::string(name)}).append_cstr("; ");
		mbedtls_x509_dn_gets(name, sizeof(name), &crt->subject);
		builder.append_kv({"ssl_subject", std::string(name)}).append_cstr("; ");
		if ((crt->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) != 0)
			builder.append_kv({"ssl_subject_alt_name", subject_alt_names(*crt)}).append_cstr("; ");
	}
}

} // namespace

qarn_ssl_socket::qarn_ssl_socket(std::shared_ptr<qarn_socket_interface> inner_, qarn_select &loop,
				 qarn_metrics *metrics)
	: qarn_socket_inherited("ssl", QARN_FFL, std::move(inner_)), metrics_(metrics),
	  context_(loop.get_ssl())
{
	// Initialised here and not in configure, so that the destructor can free all three on a socket
	// that never connected.
	mbedtls_ssl_init(&engine_);
	mbedtls_ssl_config_init(&config_);
	mbedtls_x509_crt_init(&refused_chain_);
	// A void pointer has to be turned back into the type it was made from. ssl_debug_callback
	// casts to qarn_socket_interface, so the pointer is converted to that first.
	mbedtls_ssl_conf_dbg(&config_, ssl_debug_callback, static_cast<qarn_socket_interface *>(this));
}

qarn_ssl_socket::~qarn_ssl_socket()
{
	// The engine refers to the config by pointer, so it is freed before it.
	mbedtls_ssl_free(&engine_);
	mbedtls_ssl_config_free(&config_);
	mbedtls_x509_crt_free(&refused_chain_);
}

// Only watches: it leaves *flags alone and returns 0, so the verdict stays the engine's. The flags
// of the whole chain are gathered, so a problem at depth 1 is still known at depth 0 even if the
// server's own certificate has none.
int qarn_ssl_socket::observe_verification(void *context, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
	// Called from the trust anchor down to the server's own certificate,
	// which heads the chain as the server sent it.
	auto *self = static_cast<qarn_ssl_socket *>(context);
	self->verify_flags_ |= *flags;
	if (depth != 0 || self->verify_flags_ == 0 || !log_enabled(LOG_SSL, log_severity::WARN))
		return 0;
	// Parsing appends to a chain, so what an earlier attempt left is emptied first. The copy is
	// for verification_failure, which logs it after the handshake call has returned.
	mbedtls_x509_crt_free(&self->refused_chain_);
	mbedtls_x509_crt_init(&self->refused_chain_);
	for (const mbedtls_x509_crt *c = crt; c != nullptr && c->raw.len != 0; c = c->next)
		mbedtls_x509_crt_parse_der(&self->refused_chain_, c->raw.p, c->raw.len);
	return 0;
}

// A connected layer below does not yet make this one connected: until the handshake is done,
// SOCKET_CONNECTED (4) is reported as SOCKET_CONNECTING (3). Other states pass through unchanged.
int qarn_ssl_socket::status()
{
	const int below = inner->status();
	return below == SOCKET_CONNECTED && !handshake_done_ ? SOCKET_CONNECTING : below;
}

ret_t qarn_ssl_socket::configure(const std::string &host)
{
	// A setup that ran before (an earlier connection or a failed attempt)
	// holds engine memory; start from the empty state again.
	if (engine_set_up_) {
		mbedtls_ssl_free(&engine_);
		mbedtls_ssl_config_free(&config_);
		mbedtls_ssl_init(&engine_);
		mbedtls_ssl_config_init(&config_);
		// The fresh config has lost the debug callback set in the constructor.
		mbedtls_ssl_conf_dbg(&config_, ssl_debug_callback, static_cast<qarn_socket_interface *>(this));
	}
	// Set before the steps that can fail, so that the next attempt also releases a setup that
	// stopped halfway.
	engine_set_up_ = true;
	int rc = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
					     MBEDTLS_SSL_PRESET_DEFAULT);
	if (rc != 0)
		return ssl_error_ret(id(), rc, QARN_FFL);
	mbedtls_ssl_conf_ca_chain(&config_, &context_.ca_chain(), nullptr);
	mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &context_.ctr_drbg);
	if ((rc = mbedtls_ssl_setup(&engine_, &config_)) != 0)
		return ssl_error_ret(id(), rc, QARN_FFL);
	// The name is sent to the server (SNI) and is also the one its certificate must match.
	if ((rc = mbedtls_ssl_set_hostname(&engine_, host.c_str())) != 0)
		return ssl_error_ret(id(), rc, QARN_FFL);
	mbedtls_ssl_set_bio(&engine_, this, bio_send, bio_recv, nullptr);
	verify_flags_ = 0;
	mbedtls_ssl_set_verify(&engine_, observe_verification, this);
	// With this mode the handshake fails unless the certificate verifies. The engine holds a
	// pointer to the config, so the setting counts although mbedtls_ssl_setup has already run.
	mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
	configured_ = true;
	return {};
}

void qarn_ssl_socket::connect_to(const std::string &host, int port, connect_callback cb)
{
	// close clears configured_, so a reconnect sets the engine up afresh for its host. A setup
	// failure is delivered inside this call, before the layer below is touched.
	if (!configured_) {
		if (ret_t ret = configure(host)) {
			cb(std::move(ret));
			return;
		}
	}
	pending_error_.reset();
	peer_ = host + ":" + std::to_string(port);
	// Offered only to the peer it was made with, whose certificate was
	// verified then; a failed offer leaves the engine as it was.
	if (const mbedtls_ssl_session *session = context_.session_for(peer_); session != nullptr && !handshake_done_)
		(void)mbedtls_ssl_set_session(&engine_, session);
	// Stored before the call below, which may complete before it returns.
	connect_callback_ = std::move(cb);
	// The completion holds a reference, so this layer lives until the layer below has answered.
	inner->connect_to(host, port, [self = shared_from_this()](ret_t ret) {
		if (ret) {
			self->send_on_connect(std::move(ret));
			return;
		}
		QARN_LOG(LOG_SSL, log_severity::INFO)
			.append_cstr("socket id: ")
			.append_kv(socket_id_kv(self->id()))
			.append_cstr(" socket connected, scheduling callback");
		self->connect_ssl();
	});
}

// Called again after each transfer below until the handshake ends; mbedtls resumes where it
// stopped. On a WANT result nothing has to be arranged here, because the bio function has an
// operation running whose completion calls this again.
void qarn_ssl_socket::connect_ssl()
{
	const int rc = mbedtls_ssl_handshake(&engine_);
	if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
		return;
	if (rc == 0) {
		// Set before the completion runs, so that a send or recv started from inside it is
		// accepted.
		handshake_done_ = true;
		context_.keep_session(peer_, engine_);
		QARN_LOG(LOG_SSL, log_severity::INFO)
			.append_cstr("socket id: ")
			.append_kv(socket_id_kv(id()))
			.append_cstr(" connected");
		send_on_connect({});
		return;
	}
	ret_t ret = rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED ? verification_failure(rc)
							     : ssl_error_ret(id(), rc, QARN_FFL);
	// A session the peer no longer takes is not offered again.
	context_.forget_session(peer_);
	// Taken out before close, which clears connect_callback_; otherwise the caller would never
	// hear of the failure. Calling it after close lets it find the socket closed and connect
	// again.
	connect_callback cb = std::exchange(connect_callback_, nullptr);
	QARN_LOG(LOG_SSL, log_severity::INFO)
		.append_string(fmt::sprintf("socket id: %d Got connect error: '%s'", id(), ret_to_string(ret)));
	close();
	if (cb)
		cb(std::move(ret));
}

ret_t qarn_ssl_socket::verification_failure(int rc)
{
	// The reasons are separate bits and several can be set at once, so the dates are tested with a
	// mask.
	const uint32_t flags = mbedtls_ssl_get_verify_result(&engine_);
	// A device whose clock is far off fails every handshake on the dates
	// alone; the check stays, but the failure says where to look.
	std::string clock_note;
	if ((flags & (MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE)) != 0) {
		clock_note = fmt::sprintf(
			"certificate is expired or not yet valid at the device time %s; the device clock may be wrong",
			format_time_utc(static_cast<time_point_ns>(std::time(nullptr)) * NS_PER_SEC));
	}
	// The chain is copied only while WARN is enabled, so it can be empty here. The metric below
	// counts the refusal either way.
	const mbedtls_x509_crt *peer = refused_chain_.raw.len != 0 ? &refused_chain_ : nullptr;
	if (peer != nullptr && log_enabled(LOG_SSL, log_severity::WARN)) {
		log_builder builder{LOG_SSL, log_severity::WARN, QARN_FFL};
		builder.append_cstr("socket id: ")
			.append_kv(socket_id_kv(id()))
			.append_cstr(" HTTP SSL INVALID CERTIFICATE - ");
		log_peer_certificate_chain(builder, peer);
		if (!clock_note.empty())
			builder.append_string(clock_note);
	}
	if (metrics_ != nullptr)
		metrics_->families().http_ssl_invalid_certificate_total.Increment();
	ret_t ret = ssl_error_ret(id(), rc, QARN_FFL);
	if (!clock_note.empty())
		ret = ret_chain(ret, QARN_RET(FAIL_SSL_ERROR, "%s", clock_note));
	return ret;
}

// The callback is moved out before it is called, so it runs once and may itself store a new one by
// connecting again. With no callback left, a failure is logged and a success is dropped.
void qarn_ssl_socket::send_on_connect(ret_t ret)
{
	connect_callback cb = std::exchange(connect_callback_, nullptr);
	if (!cb) {
		if (ret)
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
		return;
	}
	cb(std::move(ret));
}

void qarn_ssl_socket::send(const void *data, size_t length, io_callback cb)
{
	QARN_LOG_SSL_DEBUG(id())
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" send length: ")
		.append_kv({"length_int", clamp_length(length)});
	// Refused inside the call with a count of 0, and the callback and buffer of this request are
	// not stored.
	if (!handshake_done_) {
		cb(qarn_make_ret(FAIL_NOT_CONNECTED, QARN_FFL), 0);
		return;
	}
	send_callback_ = std::move(cb);
	send_buffer_ = static_cast<const unsigned char *>(data);
	send_buffer_len_ = clamp_length(length);
	try_send();
}

void qarn_ssl_socket::recv(void *data, size_t length, io_callback cb)
{
	QARN_LOG_SSL_DEBUG(id())
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" recv length: ")
		.append_kv({"length_int", clamp_length(length)});
	if (!handshake_done_) {
		QARN_LOG_SSL_DEBUG(id())
			.append_cstr("socket id: ")
			.append_kv(socket_id_kv(id()))
			.append_cstr(" recv not yet connected");
		cb(qarn_make_ret(FAIL_NOT_CONNECTED, QARN_FFL), 0);
		return;
	}
	recv_callback_ = std::move(cb);
	recv_buffer_ = static_cast<unsigned char *>(data);
	recv_buffer_len_ = clamp_length(length);
	try_recv();
}

// The members are cleared before the callback runs, because it may start the next send at once;
// clearing them afterwards would wipe that request. Without a callback the result is dropped.
void qarn_ssl_socket::deliver_send(ret_t ret, size_t count)
{
	io_callback cb = std::exchange(send_callback_, nullptr);
	if (!cb)
		return;
	send_buffer_ = nullptr;
	send_buffer_len_ = 0;
	cb(std::move(ret), count);
}

// Clears before calling for the same reason as deliver_send: the callback often asks for the next
// bytes straight away.
void qarn_ssl_socket::deliver_recv(ret_t ret, size_t count)
{
	io_callback cb = std::exchange(recv_callback_, nullptr);
	if (!cb)
		return;
	recv_buffer_ = nullptr;
	recv_buffer_len_ = 0;
	cb(std::move(ret), count);
}

// Turns the ways a connection can end into FAIL_END_OF_FILE and returns true when it has dealt
// with rc. The bio functions answer CONN_RESET for a failure of the layer below, so such a failure
// is reported as an end of file here too. A read of 0 counts as the end only if bytes were asked
// for.
bool qarn_ssl_socket::handle_connection_end(int rc, bool sending)
{
	const char *text = nullptr;
	if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
		text = " Got graceful close";
	else if (rc == MBEDTLS_ERR_NET_CONN_RESET)
		text = " Socket was reset";
	// The engine's 0 from a read: the transport ended without a close notice.
	else if (rc == 0 && !sending && recv_buffer_len_ > 0)
		text = " Connection ended without close notify";
	if (text == nullptr)
		return false;
	QARN_LOG(LOG_SSL, log_severity::INFO)
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(text);
	// Closes first, so that the completion already sees a closed socket. close leaves
	// send_callback_ and recv_callback_ in place, which is what lets the delivery follow it.
	close();
	if (sending)
		deliver_send(qarn_make_ret(FAIL_END_OF_FILE, QARN_FFL), 0);
	else
		deliver_recv(qarn_make_ret(FAIL_END_OF_FILE, QARN_FFL), 0);
	return true;
}

void qarn_ssl_socket::try_send()
{
	if (log_enabled(LOG_SSL, log_severity::DEBUG)) {
		QARN_LOG_SSL_DEBUG(id())
			.append_string(fmt::sprintf("socket id: %d try_send: event_send_cb: %d send_buffer_len: %d",
						    id(), send_callback_ ? 1 : 0, send_buffer_len_));
	}
	// After close nothing pending is driven or delivered.
	if (!send_callback_ || !handshake_done_)
		return;
	// Belongs to one attempt: it is set again below if the engine still needs a read.
	send_waits_for_read_ = false;
	// After a WANT result mbedtls expects the write to be repeated with the same arguments, which
	// is why buffer and length stay in members until deliver_send. It may take less than the whole
	// length; the completion then gets the smaller count.
	const int rc = mbedtls_ssl_write(&engine_, send_buffer_, static_cast<size_t>(send_buffer_len_));
	QARN_LOG_SSL_DEBUG(id())
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" SSL_write: length: ")
		.append_kv({"length_int", send_buffer_len_})
		.append_cstr(" returned ")
		.append_kv({"ret", int32_t{rc}});
	// WANT_WRITE needs no flag: on_inner_sent calls try_send in any case.
	if (handle_connection_end(rc, true) || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
		return;
	if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
		QARN_LOG(LOG_SSL, log_severity::INFO)
			.append_cstr("socket id: ")
			.append_kv(socket_id_kv(id()))
			.append_cstr(" SSL wants read when doing write");
		// Here it is a completed read that lets the write go on, so on_inner_read checks this
		// flag.
		send_waits_for_read_ = true;
		return;
	}
	if (rc > 0 && pending_error_) {
		deliver_send(std::exchange(pending_error_, nullptr), 0);
		return;
	}
	if (rc > 0) {
		deliver_send({}, static_cast<size_t>(rc));
		return;
	}
	// A result of 0 comes here as well; ssl_error_ret makes it an empty result, so it is delivered
	// as success with count 0.
	deliver_send(ssl_error_ret(id(), rc, QARN_FFL), 0);
}

void qarn_ssl_socket::try_recv()
{
	if (log_enabled(LOG_SSL, log_severity::DEBUG)) {
		QARN_LOG_SSL_DEBUG(id())
			.append_string(fmt::sprintf("socket id: %d try_recv: event_recv_cb: %d recv_buffer_len: %d",
						    id(), recv_callback_ ? 1 : 0, recv_buffer_len_));
	}
	if (!recv_callback_ || !handshake_done_)
		return;
	recv_waits_for_write_ = false;
	const int rc = mbedtls_ssl_read(&engine_, recv_buffer_, static_cast<size_t>(recv_buffer_len_));
	QARN_LOG_SSL_DEBUG(id())
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" SSL_read: ")
		.append_kv({"length_int", recv_buffer_len_})
		.append_cstr(" returned ")
		.append_kv({"ret", int32_t{rc}});
	if (handle_connection_end(rc, false) || rc == MBEDTLS_ERR_SSL_WANT_READ)
		return;
	if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
		QARN_LOG(LOG_SSL, log_severity::INFO)
			.append_cstr("socket id: ")
			.append_kv(socket_id_kv(id()))
			.append_cstr(" SSL wants write when doing read");
		// The counterpart of send_waits_for_read_: on_inner_sent repeats the read once the
		// engine's bytes are out.
		recv_waits_for_write_ = true;
		return;
	}
	if (rc > recv_buffer_len_) {
		deliver_recv(QARN_RET(FAIL, "Received more than we wanted. %zu > %d", static_cast<size_t>(rc),
				      recv_buffer_len_),
			     0);
		return;
	}
	// The engine can hand out bytes it has already decrypted without asking bio_recv, so a failure
	// recorded meanwhile is noticed only here. It replaces the bytes, with count 0, and is cleared
	// as it is delivered.
	if (rc > 0 && pending_error_) {
		deliver_recv(std::exchange(pending_error_, nullptr), 0);
		return;
	}
	if (rc > 0) {
		deliver_recv({}, static_cast<size_t>(rc));
		return;
	}
	// A 0 gets this far only when the recv asked for no bytes, and then becomes success with count
	// 0.
	deliver_recv(ssl_error_ret(id(), rc, QARN_FFL), 0);
}

// Makes a completion look like a non-blocking write. Say the engine offers 300 bytes: the first
// call starts the send below and answers WANT_WRITE; the completion sets was_sent_ to 300 and
// drives the engine, which offers the same bytes again; this time 300 is returned, was_sent_ goes
// back to -1 and nothing is sent twice.
int qarn_ssl_socket::bio_send(void *context, const unsigned char *buf, size_t len)
{
	auto *self = static_cast<qarn_ssl_socket *>(context);
	if (log_enabled(LOG_SSL, log_severity::DEBUG)) {
		QARN_LOG_SSL_DEBUG(self->id())
			.append_string(fmt::sprintf("socket id: %d mbedtls_bio_send len: %d was_sent: %d",
						    self->id(), static_cast<int>(len), self->was_sent_));
	}
	if (self->was_sent_ >= 0)
		return self->pending_error_ ? MBEDTLS_ERR_NET_CONN_RESET : std::exchange(self->was_sent_, -1);
	if (self->pending_error_)
		return MBEDTLS_ERR_NET_CONN_RESET;
	// The engine may be driven again while a send is still running below; it then just gets
	// WANT_WRITE, which keeps it to one send at a time.
	if (!self->inner_sending_) {
		self->inner_sending_ = true;
		self->in_inner_send_call_ = true;
		// The buffer belongs to the engine, and the captured reference keeps the socket, and the
		// engine with it, alive until the layer below is done.
		self->inner->send(buf, len, [keep = self->shared_from_this(), len](ret_t ret, size_t count) {
			keep->on_inner_sent(len, std::move(ret), count);
		});
		self->in_inner_send_call_ = false;
		// The layer below completed inside the call. The error is looked at first, since a count
		// is stored on failure too.
		if (self->pending_error_)
			return MBEDTLS_ERR_NET_CONN_RESET;
		if (self->was_sent_ >= 0)
			return std::exchange(self->was_sent_, -1);
	}
	if (log_enabled(LOG_SSL, log_severity::DEBUG)) {
		QARN_LOG_SSL_DEBUG(self->id())
			.append_string(fmt::sprintf("socket id: %d mbedtls_bio_send WANT_WRITE", self->id()));
	}
	return MBEDTLS_ERR_SSL_WANT_WRITE;
}

// Works as bio_send does, for reads. In was_read_ only -1 means that no result waits: 0 is a
// result, handed to the engine as the end of the transport, and try_recv then sees a read of 0.
int qarn_ssl_socket::bio_recv(void *context, unsigned char *buf, size_t len)
{
	auto *self = static_cast<qarn_ssl_socket *>(context);
	if (log_enabled(LOG_SSL, log_severity::DEBUG)) {
		QARN_LOG_SSL_DEBUG(self->id())
			.append_string(fmt::sprintf("socket id: %d mbedtls_bio_recv len: %d was_read: %d",
						    self->id(), static_cast<int>(len), self->was_read_));
	}
	if (self->was_read_ >= 0)
		return self->pending_error_ ? MBEDTLS_ERR_NET_CONN_RESET : std::exchange(self->was_read_, -1);
	if (self->pending_error_)
		return MBEDTLS_ERR_NET_CONN_RESET;
	if (!self->inner_reading_) {
		self->inner_reading_ = true;
		// Tells on_inner_read that the engine is still in the middle of its own call further up
		// the stack and must not be entered again; the result is picked up right after the call
		// instead.
		self->in_inner_recv_call_ = true;
		self->inner->recv(buf, len, [keep = self->shared_from_this(), len](ret_t ret, size_t count) {
			keep->on_inner_read(len, std::move(ret), count);
		});
		self->in_inner_recv_call_ = false;
		if (self->pending_error_)
			return MBEDTLS_ERR_NET_CONN_RESET;
		if (self->was_read_ >= 0)
			return std::exchange(self->was_read_, -1);
	}
	if (log_enabled(LOG_SSL, log_severity::DEBUG)) {
		QARN_LOG_SSL_DEBUG(self->id())
			.append_string(fmt::sprintf("socket id: %d mbedtls_bio_recv WANT_READ", self->id()));
	}
	return MBEDTLS_ERR_SSL_WANT_READ;
}

void qarn_ssl_socket::on_inner_sent(size_t len, ret_t ret, size_t count)
{
	if (log_enabled(LOG_SSL, log_severity::DEBUG)) {
		QARN_LOG_SSL_DEBUG(id())
			.append_string(fmt::sprintf("mbedtls_bio_send len: %d was_sent: %zu, err: %s",
						    static_cast<int>(len), count, ret_to_string(ret)));
	}
	// Result and flag are updated before the engine is driven, because bio_send reads both to
	// decide whether to hand over a count or start a new send.
	was_sent_ = clamp_length(count);
	inner_sending_ = false;
	pending_error_ = ret_chain(pending_error_, std::move(ret));
	// Completed inside the call that started it: bio_send picks it up.
	if (in_inner_send_call_ || !configured_)
		return;
	// Until the handshake is done only connect_ssl may drive the engine; there is no caller's send
	// or recv to continue yet.
	if (!handshake_done_) {
		connect_ssl();
		return;
	}
	// Returns at once when no send is pending. Its callback may close the socket, which try_recv
	// checks for itself.
	try_send();
	if (recv_waits_for_write_)
		try_recv();
}

void qarn_ssl_socket::on_inner_read(size_t len, ret_t ret, size_t count)
{
	if (log_enabled(LOG_SSL, log_severity::DEBUG)) {
		QARN_LOG_SSL_DEBUG(id())
			.append_string(fmt::sprintf("socket id: %d mbedtls_bio_recv len: %d was_read: %zu, err: %s",
						    id(), static_cast<int>(len), count, ret_to_string(ret)));
	}
	// The layer below wrote straight into the engine's buffer, so the count is all that has to be
	// kept for bio_recv.
	was_read_ = clamp_length(count);
	inner_reading_ = false;
	pending_error_ = ret_chain(pending_error_, std::move(ret));
	if (in_inner_recv_call_ || !configured_)
		return;
	if (!handshake_done_) {
		connect_ssl();
		return;
	}
	try_recv();
	// A write that stopped for want of incoming bytes can go on now.
	if (send_waits_for_read_)
		try_send();
}

// Drops a pending connect callback without calling it. The engine's memory is not released here
// but by the next configure or the destructor, so its state can still be read after a close. With
// the two flags cleared, late completions from below no longer drive the engine, and send and recv
// answer FAIL_NOT_CONNECTED.
void qarn_ssl_socket::close()
{
	QARN_LOG(LOG_SSL, log_severity::INFO)
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" close()");
	inner->close();
	connect_callback_ = nullptr;
	configured_ = false;
	handshake_done_ = false;
}

} // namespace qarn
