#pragma once

// The one socket abstraction. A connection is a stack: a TCP socket at the
// bottom and decorators above it, each holding the layer below. Every call
// and every completion runs on the thread of the loop the stack was made
// for. A failure found at the call itself is delivered inside the call;
// everything else later, from the loop. Callers keep at most one send and
// one recv in flight, and buffers stay theirs until the completion has run.

#include "util/ffl.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <cstddef>
#include <memory>
#include <string>

namespace qarn {

enum socket_status : int {
	SOCKET_CLOSED = 0,
	SOCKET_RESOLVING = 1,
	SOCKET_RESOLVED = 2,
	SOCKET_CONNECTING = 3,
	SOCKET_CONNECTED = 4,
};

struct log_kv;

// "CLOSED" for any value not in the table.
const std::string &socket_status_name(int status) noexcept;

// The part "socket_id" of log records about a socket.
log_kv socket_id_kv(int id);

// Empty result: connected.
using connect_callback = absl::AnyInvocable<void(ret_t)>;
// The count is what was transferred, also on failure.
using io_callback = absl::AnyInvocable<void(ret_t, size_t)>;

class qarn_socket_interface {
public:
	qarn_socket_interface(const char *name_, qarn_ffl ffl_) noexcept : name(name_), ffl(ffl_) {}
	virtual ~qarn_socket_interface() = default;
	qarn_socket_interface(const qarn_socket_interface &) = delete;
	qarn_socket_interface &operator=(const qarn_socket_interface &) = delete;

	// Only on a closed socket; the completion is called once.
	virtual void connect_to(const std::string &host, int port, connect_callback cb) = 0;
	virtual void close() = 0;
	virtual void send(const void *data, size_t length, io_callback cb) = 0;
	virtual void recv(void *data, size_t length, io_callback cb) = 0;
	virtual int status() = 0;
	virtual json_ptr to_json() = 0;
	// The TCP socket's id; every layer of a stack answers the same.
	virtual int id() = 0;

	// "name", "ffl", "state", "state_int".
	json_ptr base_to_json();

	const char *const name;
	const qarn_ffl ffl;
};

// A decorator that passes every call to the layer below unchanged.
class qarn_socket_inherited : public qarn_socket_interface {
public:
	qarn_socket_inherited(const char *name_, qarn_ffl ffl_,
			      std::shared_ptr<qarn_socket_interface> inner_) noexcept
		: qarn_socket_interface(name_, ffl_), inner(std::move(inner_))
	{
	}

	void connect_to(const std::string &host, int port, connect_callback cb) override
	{
		inner->connect_to(host, port, std::move(cb));
	}
	void close() override { inner->close(); }
	void send(const void *data, size_t length, io_callback cb) override
	{
		inner->send(data, length, std::move(cb));
	}
	void recv(void *data, size_t length, io_callback cb) override
	{
		inner->recv(data, length, std::move(cb));
	}
	int status() override { return inner->status(); }
	int id() override { return inner->id(); }
	// This layer's common JSON with the layer below under "sock".
	json_ptr to_json() override;

protected:
	std::shared_ptr<qarn_socket_interface> inner;
};

} // namespace qarn
