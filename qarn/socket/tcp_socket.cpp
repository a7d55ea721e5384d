/*
 * Runs one TCP connection through its states on an Asio loop: connect_to resolves the host,
 * do_connect tries the addresses, and once on_connected has succeeded, send and recv move bytes
 * until close. Each asynchronous step captures a shared owner of the socket and the caller's
 * completion, so both outlive the wait. When a step finishes, its handler looks at the status
 * before the error code, because close can come while the handler is still queued. The status
 * therefore links all the paths: a handler that finds SOCKET_CLOSED logs and drops the completion.
 */
#include "qarn/socket/tcp_socket.h"

#include "qarn/log/log.h"
#include "qarn/socket/resolver_json.h"
#include "util/panic.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <algorithm>
#include <atomic>

namespace qarn {
namespace {

// The DEBUG records of each read and write, bounded by socket: a shop's
// many connections are each written, and only one socket's repeats held.
constexpr size_t TCP_LOG_KEYS = 256;

#define QARN_LOG_TCP_DEBUG()                                                                   \
	QARN_LOG_KEYED(QARN_LOG_KEYED_SITE_BOUND(TCP_LOG_KEYS), reinterpret_cast<uintptr_t>(this), \
		       QARN_FFL, LOG_SOCKET, log_severity::DEBUG)

std::atomic<int> next_socket_id{1};

} // namespace

// Defined here so that tcp_socket.h needs no Asio headers. Resolver and socket take the same
// io_context, so the completions of both run on the one loop.
struct qarn_socket_tcp::asio_part {
	explicit asio_part(asio::io_context &io) : resolver(io), socket(io) {}

	asio::ip::tcp::resolver resolver;
	asio::ip::tcp::socket socket;
	// Kept after the connection is made, for the JSON view.
	asio::ip::tcp::resolver::results_type endpoints;
	// fetch_add returns the value before the addition: the first socket gets 1, the next 2. The
	// counter is atomic, so sockets built on different threads still get different ids.
	int socket_id = next_socket_id.fetch_add(1);
	bool is_reading = false;
	bool is_writing = false;
};

qarn_socket_tcp::qarn_socket_tcp(qarn_select &loop)
	: qarn_socket_interface("tcp_socket", QARN_FFL), loop_(loop),
	  asio_(std::make_unique<asio_part>(loop.get_io_context()))
{
	// asio_ has to exist by now, because log_prefix reads the id from it.
	QARN_LOG(LOG_SOCKET, log_severity::INFO).append_string(log_prefix() + " Constructing");
}

qarn_socket_tcp::~qarn_socket_tcp()
{
	QARN_LOG(LOG_SOCKET, log_severity::INFO).append_string(log_prefix() + " Destructing");
	// A socket that never began to connect still has its initial SOCKET_CLOSED and passes; any
	// other must have gone through close.
	if (status_ != SOCKET_CLOSED)
		qarn_panic(QARN_FFL, fmt::sprintf("%s destructed while not closed", log_prefix()));
}

int qarn_socket_tcp::id()
{
	return asio_->socket_id;
}

std::string qarn_socket_tcp::log_prefix()
{
	return fmt::sprintf("[qarn_tcp_socket:%s id:%d status:%s] - ", name, asio_->socket_id,
			    socket_status_name(status_));
}

void qarn_socket_tcp::set_status(int status)
{
	if (status == status_)
		return;
	// Logged before the assignment, since the prefix and the "from" field must still show the old
	// status.
	QARN_LOG(LOG_SOCKET, log_severity::INFO)
		.append_string(log_prefix())
		.append_cstr(" went from state: '")
		.append_kv({"from", socket_status_name(status_)})
		.append_cstr("' to '")
		.append_kv({"to", socket_status_name(status)})
		.append_cstr("' ");
	status_ = status;
}

void qarn_socket_tcp::register_in_loop()
{
	loop_.add_socket(std::static_pointer_cast<qarn_select_poll_interface>(shared_from_this()));
}

// lock() on the weak pointer gives null where shared_from_this would throw, so a socket without a
// shared owner can also be closed. If keep turns out to be the last owner, the socket is destroyed
// as this method returns, and the caller must not touch a member afterwards.
void qarn_socket_tcp::unregister_from_loop()
{
	// The removal may drop the last owner, so one is held until it has
	// returned.
	const auto keep = weak_from_this().lock();
	loop_.remove_socket(this);
}

void qarn_socket_tcp::connect_to(const std::string &host, int port, connect_callback cb)
{
	host_ = host;
	port_ = port;
	QARN_LOG(LOG_SOCKET, log_severity::INFO)
		.append_string(log_prefix())
		.append_cstr(" connect_to '")
		.append_kv({"hostname", host})
		.append_cstr("' ")
		.append_kv({"port", int32_t{port}});
	// Refused before register_in_loop, so the running connection keeps its one entry in the
	// registry. The completion runs inside connect_to here, not later from the loop.
	if (status_ != SOCKET_CLOSED) {
		cb(QARN_RET(FAIL_SOCKET_ERROR, "socket not closed"));
		return;
	}
	register_in_loop();
	set_status(SOCKET_RESOLVING);
	asio_->resolver.async_resolve(
		asio::ip::tcp::v4(), host, std::to_string(port), asio::ip::resolver_base::flags(),
		[self = shared_from_this(), cb = std::move(cb)](
			const std::error_code &ec, asio::ip::tcp::resolver::results_type results) mutable {
			const int entries = static_cast<int>(results.size());
			if (self->status_ == SOCKET_CLOSED) {
				QARN_LOG(LOG_SOCKET, log_severity::INFO)
					.append_string(fmt::sprintf(
						"%s resolve complete with closed socket err: %d %s, got %d entries",
						self->log_prefix(), ec.value(), ec.message(), entries));
				return;
			}
			if (self->status_ != SOCKET_RESOLVING) {
				QARN_LOG(LOG_SOCKET, log_severity::INFO)
					.append_string(fmt::sprintf(
						"%s resolve complete with invalid status err: %d %s, got %d entries",
						self->log_prefix(), ec.value(), ec.message(), entries));
				cb(QARN_RET(FAIL_SOCKET_ERROR, "socket not resolving status"));
				self->close();
				return;
			}
			if (ec) {
				// Both not-found codes, the final one and the one that invites another try, become
				// DNS_DOES_NOT_EXIST; any other resolver error is DNS_ERROR.
				const bool not_found = ec == asio::error::host_not_found ||
						       ec == asio::error::host_not_found_try_again;
				// The completion runs before close and may close the socket itself, so close must
				// bear being called twice.
				cb(QARN_RET(not_found ? DNS_DOES_NOT_EXIST : DNS_ERROR, "%s", ec.message()));
				self->close();
				return;
			}
			QARN_LOG(LOG_SOCKET, log_severity::INFO)
				.append_string(fmt::sprintf("%s resolve complete err: %d %s, got %d entries",
							    self->log_prefix(), ec.value(), ec.message(),
							    entries));
			self->asio_->endpoints = std::move(results);
			self->set_status(SOCKET_RESOLVED);
			self->do_connect(std::move(cb));
		});
}

void qarn_socket_tcp::do_connect(connect_callback cb)
{
	QARN_LOG(LOG_SOCKET, log_severity::INFO).append_string(log_prefix() + "Doing a connect");
	set_status(SOCKET_CONNECTING);
	// Tries the addresses one after another until one accepts. If the first of two times out and
	// the second refuses, ec is the second's error and on_connected reports FAIL_CONNECT.
	asio::async_connect(asio_->socket, asio_->endpoints,
			    [self = shared_from_this(), cb = std::move(cb)](
				    const std::error_code &ec, const asio::ip::tcp::endpoint &) mutable {
				    self->on_connected(ec, std::move(cb));
			    });
}

void qarn_socket_tcp::on_connected(const std::error_code &ec, connect_callback cb)
{
	if (status_ == SOCKET_CLOSED) {
		QARN_LOG(LOG_SOCKET, log_severity::INFO)
			.append_string(fmt::sprintf("%s Got connect with a closed socket: %d %s", log_prefix(),
						    ec.value(), ec.message()));
		return;
	}
	if (ec) {
		QARN_LOG(LOG_SOCKET, log_severity::INFO)
			.append_string(fmt::sprintf("%s Got connect error: %d %s", log_prefix(), ec.value(),
						    ec.message()));
		const bool refused = ec == asio::error::connection_refused;
		cb(QARN_RET(refused ? FAIL_CONNECT : FAIL_SYSTEM_ERROR, "%s", ec.message()));
		close();
		return;
	}
	if (status_ != SOCKET_CONNECTING || !asio_->socket.is_open()) {
		QARN_LOG(LOG_SOCKET, log_severity::INFO)
			.append_string(fmt::sprintf(
				"%s: Successful socket connected is called with a wrong socket status or a "
				"closed socket, probably connection_timeout.",
				log_prefix()));
		cb(QARN_RET(FAIL_CONNECT, "%s status is not valid or timeout.", log_prefix()));
		return;
	}
	QARN_LOG(LOG_SOCKET, log_severity::INFO).append_string(log_prefix() + " successfully connected");
	// The layers above write small messages one after another (TLS handshake
	// records, the proxy's request) and wait for the answer: waiting to
	// coalesce them would stall each exchange for the peer's delayed ACK.
	std::error_code ignored;
	asio_->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
	// Set before the completion runs, so that it can call send or recv straight away; under the
	// old status both would answer FAIL_NOT_CONNECTED.
	set_status(SOCKET_CONNECTED);
	cb({});
}

// The order matters. SOCKET_CLOSED comes first so that handlers still queued drop their
// completions and the destructor's check holds. Leaving the loop comes last because it may release
// the last owner and destroy the socket.
void qarn_socket_tcp::close()
{
	QARN_LOG(LOG_SOCKET, log_severity::INFO).append_string(log_prefix() + " Closing socket");
	set_status(SOCKET_CLOSED);
	asio_->resolver.cancel();
	std::error_code ignored;
	asio_->socket.close(ignored);
	unregister_from_loop();
}

void qarn_socket_tcp::send(const void *data, size_t length, io_callback cb)
{
	if (!cb)
		qarn_panic(QARN_FFL, "No send cb");
	if (status_ != SOCKET_CONNECTED) {
		QARN_LOG(LOG_SOCKET, log_severity::INFO).append_string(log_prefix() + " send not yet connected");
		cb(qarn_make_ret(FAIL_NOT_CONNECTED, QARN_FFL), 0);
		return;
	}
	QARN_LOG_TCP_DEBUG()
		.append_string(fmt::sprintf("%s sending a buffer: %p length: %zu is_open: %d", log_prefix(),
					    data, length, asio_->socket.is_open() ? 1 : 0));
	if (asio_->is_writing) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("%s async sending is in progress and not allowed to send now!",
						    log_prefix()));
	}
	asio_->is_writing = true;
	// Asio keeps only the pointer, so the caller's bytes must stay valid and unchanged while the
	// write runs. If it fails part way, count tells how far it came: 3000 of 10000 bytes written
	// gives an error with count 3000.
	asio::async_write(asio_->socket, asio::buffer(data, length),
			  [self = shared_from_this(), data, length, cb = std::move(cb)](
				  const std::error_code &ec, size_t count) mutable {
				  self->on_sent(data, length, ec, count, std::move(cb));
			  });
}

void qarn_socket_tcp::on_sent(const void *data, size_t length, const std::error_code &ec, size_t count,
			      io_callback cb)
{
	// Cleared before the completion is called, so that the completion can start the next send
	// itself.
	asio_->is_writing = false;
	const auto log_failure = [&](const std::string &text) {
		QARN_LOG(LOG_SOCKET, log_severity::INFO)
			.append_string(fmt::sprintf("%s send buffer: %p length: %zu error: %d %s", log_prefix(),
						    data, length, ec.value(), text));
	};
	// Tested ahead of ec: after close the write may report an abort or, if it had already
	// finished, success, and neither may reach the caller.
	if (status_ == SOCKET_CLOSED) {
		log_failure("socket closed");
		return;
	}
	if (status_ != SOCKET_CONNECTED) {
		log_failure("socket not connected");
		cb(QARN_RET(FAIL_SOCKET_ERROR, "%s socket not connected", log_prefix()), count);
		return;
	}
	if (ec) {
		log_failure(ec.message());
		cb(QARN_RET(ec == asio::error::eof ? FAIL_END_OF_FILE : FAIL_SOCKET_ERROR, "%s", log_prefix()),
		   count);
		return;
	}
	QARN_LOG_TCP_DEBUG()
		.append_string(fmt::sprintf("%s send buffer: %p length: %zu successful", log_prefix(), data,
					    length));
	cb({}, count);
}

void qarn_socket_tcp::recv(void *data, size_t length, io_callback cb)
{
	if (!cb)
		qarn_panic(QARN_FFL, "No recv cb");
	QARN_LOG_TCP_DEBUG()
		.append_string(fmt::sprintf("%s recv buffer: %p length: %zu", log_prefix(), data, length));
	if (status_ != SOCKET_CONNECTED) {
		QARN_LOG(LOG_SOCKET, log_severity::INFO).append_cstr("recv not yet connected");
		cb(qarn_make_ret(FAIL_NOT_CONNECTED, QARN_FFL), 0);
		return;
	}
	if (asio_->is_reading) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf(
				"%s async receiving is in progress and not allowed to receive now!", log_prefix()));
	}
	asio_->is_reading = true;
	// transfer_at_least(1) ends the read with the first bytes to arrive instead of waiting for a
	// full buffer. With length 100000 the buffer is cut to 65536, and if 300 bytes are there,
	// count is 300.
	asio::async_read(asio_->socket, asio::buffer(data, std::min(length, MAX_TRANSFER)),
			 asio::transfer_at_least(1),
			 [self = shared_from_this(), data, length, cb = std::move(cb)](
				 const std::error_code &ec, size_t count) mutable {
				 self->on_received(data, length, ec, count, std::move(cb));
			 });
}

void qarn_socket_tcp::on_received(void *data, size_t length, const std::error_code &ec, size_t count,
				  io_callback cb)
{
	asio_->is_reading = false;
	const auto log_failure = [&](const std::string &text) {
		QARN_LOG(LOG_SOCKET, log_severity::INFO)
			.append_string(fmt::sprintf("%s recv buffer: %p length: %zu error: %d %s", log_prefix(),
						    data, length, ec.value(), text));
	};
	if (status_ == SOCKET_CLOSED) {
		log_failure("socket closed");
		return;
	}
	if (status_ != SOCKET_CONNECTED) {
		log_failure("socket not connected");
		cb(QARN_RET(FAIL_SOCKET_ERROR, "%s socket not connected", log_prefix()), count);
		return;
	}
	if (ec) {
		log_failure(ec.message());
		// An orderly shutdown by the peer arrives as eof and gets its own code, so the caller can
		// tell the end of the stream from a broken connection.
		cb(QARN_RET(ec == asio::error::eof ? FAIL_END_OF_FILE : FAIL_SOCKET_ERROR, "%s", log_prefix()),
		   count);
		return;
	}
	QARN_LOG_TCP_DEBUG()
		.append_string(fmt::sprintf("recv buffer: %p length: %zu of %zu successful", data, count,
					    length));
	cb({}, count);
}

json_ptr qarn_socket_tcp::to_json()
{
	json_ptr json = base_to_json();
	auto &socket = asio_->socket;
	// A closed socket has no usable handle and shows as -1.
	json_object_object_add(json.get(), "fd",
			       json_object_new_int(socket.is_open() ? static_cast<int>(socket.native_handle()) : -1));
	json_object_object_add(json.get(), "socket_id", json_object_new_int(asio_->socket_id));
	json_object_object_add(json.get(), "host", json_object_new_string(host_.c_str()));
	json_object_object_add(json.get(), "is_reading", json_object_new_boolean(asio_->is_reading));
	json_object_object_add(json.get(), "is_writing", json_object_new_boolean(asio_->is_writing));
	// json_object_object_add takes ownership of the value, hence release(). close does not clear
	// endpoints, so the last resolved addresses still show after it.
	json_object_object_add(json.get(), "endpoints", resolver_results_to_json(asio_->endpoints).release());
	return json;
}

} // namespace qarn
