#pragma once

#include "qarn/socket/select.h"
#include "qarn/socket/socket_interface.h"

#include <memory>
#include <string>
#include <system_error>

namespace qarn {

// The bottom of every socket stack: resolves a host (IPv4), connects to the
// first of its addresses that accepts, and moves bytes, all asynchronously
// on one loop. It has no timer: a caller that wants a time limit closes the
// socket when its own deadline passes. From connect_to until close the loop's
// registry keeps it alive; it must be closed before its last owner lets go.
class qarn_socket_tcp final : public qarn_socket_interface,
			      public qarn_select_poll_interface,
			      public std::enable_shared_from_this<qarn_socket_tcp> {
public:
	// Reads and writes move at most this many bytes per system call.
	static constexpr size_t MAX_TRANSFER = 65536;

	explicit qarn_socket_tcp(qarn_select &loop);
	~qarn_socket_tcp() override;

	void connect_to(const std::string &host, int port, connect_callback cb) override;
	// Any status, any number of times; pending completions are dropped.
	void close() override;
	// Completes once all bytes are written or an error occurred.
	void send(const void *data, size_t length, io_callback cb) override;
	// Completes with at least one byte and at most min(length, MAX_TRANSFER).
	void recv(void *data, size_t length, io_callback cb) override;
	int status() override { return status_; }
	json_ptr to_json() override;
	int id() override;

private:
	struct asio_part;

	std::string log_prefix();
	void set_status(int status);
	void do_connect(connect_callback cb);
	void on_connected(const std::error_code &ec, connect_callback cb);
	void on_sent(const void *data, size_t length, const std::error_code &ec, size_t count,
		     io_callback cb);
	void on_received(void *data, size_t length, const std::error_code &ec, size_t count,
			 io_callback cb);
	void register_in_loop();
	void unregister_from_loop();

	int status_ = SOCKET_CLOSED;
	qarn_select &loop_;
	std::string host_;
	int port_ = 0;
	std::unique_ptr<asio_part> asio_;
};

} // namespace qarn
