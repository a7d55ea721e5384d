#pragma once

// The TLS client layer of a socket stack. It never blocks: when the engine
// needs bytes moved, it starts one send or receive on the layer below right
// on the engine's record buffer and tells the engine the call would block;
// that operation's completion drives the engine again. The server is always
// verified: its chain must lead to a trusted CA of the loop's context and be
// valid for the host given to connect_to.

#include "qarn/socket/socket_interface.h"

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <string>

namespace qarn {

class qarn_metrics;
class qarn_select;
class qarn_ssl_context;

class qarn_ssl_socket final : public qarn_socket_inherited,
			      public std::enable_shared_from_this<qarn_ssl_socket> {
public:
	// The loop must be initialised; metrics may be null.
	qarn_ssl_socket(std::shared_ptr<qarn_socket_interface> inner_, qarn_select &loop,
			qarn_metrics *metrics);
	~qarn_ssl_socket() override;

	// The completion is called once: when the handshake succeeded or anything
	// failed; never when close comes first.
	void connect_to(const std::string &host, int port, connect_callback cb) override;
	// Pending send and recv completions are not called.
	void close() override;
	// May take fewer bytes than offered (one record at most); the caller
	// sends the rest.
	void send(const void *data, size_t length, io_callback cb) override;
	// Between 1 and length decrypted bytes; the end of the connection, with
	// or without a close notice, is FAIL_END_OF_FILE.
	void recv(void *data, size_t length, io_callback cb) override;
	// CONNECTING while the handshake runs over a connected layer below.
	int status() override;

private:
	[[nodiscard]] ret_t configure(const std::string &host);
	void connect_ssl();
	[[nodiscard]] ret_t verification_failure(int rc);
	void send_on_connect(ret_t ret);
	void try_send();
	void try_recv();
	// Delivers to the pending send or recv completion, if any.
	void deliver_send(ret_t ret, size_t count);
	void deliver_recv(ret_t ret, size_t count);
	// Closes and delivers FAIL_END_OF_FILE for an ended connection.
	bool handle_connection_end(int rc, bool sending);

	// Observes the verification without changing its verdict: the engine
	// drops a refused chain, so the chain is copied here to be logged.
	static int observe_verification(void *context, mbedtls_x509_crt *crt, int depth, uint32_t *flags);
	static int bio_send(void *context, const unsigned char *buf, size_t len);
	static int bio_recv(void *context, unsigned char *buf, size_t len);
	void on_inner_sent(size_t len, ret_t ret, size_t count);
	void on_inner_read(size_t len, ret_t ret, size_t count);

	qarn_metrics *const metrics_;
	qarn_ssl_context &context_;
	// "host:port" of the connection, the key of its kept session.
	std::string peer_;
	bool configured_ = false;
	bool engine_set_up_ = false;
	bool handshake_done_ = false;
	connect_callback connect_callback_;
	mbedtls_ssl_context engine_;
	mbedtls_ssl_config config_;
	uint32_t verify_flags_ = 0;
	// The server's chain when verification failed; empty otherwise.
	mbedtls_x509_crt refused_chain_;
	// Failures of the layer below not yet delivered; cleared by connect_to.
	ret_t pending_error_;
	// Bytes the last completed inner operation moved, not yet handed to the
	// engine; -1 for none.
	int32_t was_sent_ = -1;
	int32_t was_read_ = -1;
	bool inner_sending_ = false;
	bool inner_reading_ = false;
	// True while the call to the layer below that started the operation has
	// not returned: its completion must not enter the engine again.
	bool in_inner_send_call_ = false;
	bool in_inner_recv_call_ = false;
	// An engine call of one direction that waits for the other direction.
	bool send_waits_for_read_ = false;
	bool recv_waits_for_write_ = false;
	io_callback recv_callback_;
	io_callback send_callback_;
	const unsigned char *send_buffer_ = nullptr;
	int32_t send_buffer_len_ = 0;
	unsigned char *recv_buffer_ = nullptr;
	int32_t recv_buffer_len_ = 0;
};

} // namespace qarn
