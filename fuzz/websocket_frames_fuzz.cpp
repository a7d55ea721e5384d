// What a websocket server sends, from its upgrade answer on, to the client,
// read in pieces of a size the input chooses: whatever the bytes, every
// message delivered is within the bound, and the client either ends the
// connection or reads on to the end of the stream, where it ends it; it
// never stops reading while the connection stays open.

#include "fuzz/fuzz_application.h"
#include "fuzz/fuzz_target.h"
#include "qarn/app.h"
#include "qarn/socket/socket_interface.h"
#include "qarn/websocket/websocket_handshake.h"
#include "qarn/websocket/websocket_wslay.h"
#include "util/json.h"

#include <json-c/json_object.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace websocket_frames {

// A socket whose peer is the input: writes are taken whole, reads get the
// next piece of the stream, then the end of it. Completions come from the
// loop, never after close.
class scripted_socket final : public qarn::qarn_socket_interface,
			      public std::enable_shared_from_this<scripted_socket> {
public:
	scripted_socket(qarn::qarn_select &loop, size_t piece) : qarn_socket_interface("scripted", QARN_FFL), loop_(loop), piece_(piece) {}

	void set_stream(std::string stream) { stream_ = std::move(stream); }
	bool at_end() const noexcept { return read_ >= stream_.size(); }

	void connect_to(const std::string &, int, qarn::connect_callback cb) override
	{
		later([cb = std::move(cb)]() mutable { cb({}); });
	}
	void close() override { closed_ = true; }
	void send(const void *, size_t length, qarn::io_callback cb) override
	{
		later([cb = std::move(cb), length]() mutable { cb({}, length); });
	}
	void recv(void *data, size_t length, qarn::io_callback cb) override
	{
		later([this, data, length, cb = std::move(cb)]() mutable {
			if (at_end()) {
				cb(QARN_RET(qarn::FAIL_END_OF_FILE, "end of the stream"), 0);
				return;
			}
			const size_t n = std::min({length, piece_, stream_.size() - read_});
			std::memcpy(data, stream_.data() + read_, n);
			read_ += n;
			cb({}, n);
		});
	}
	int status() override { return closed_ ? qarn::SOCKET_CLOSED : qarn::SOCKET_CONNECTED; }
	qarn::json_ptr to_json() override { return qarn::json_ptr(json_object_new_object()); }
	int id() override { return 1; }

private:
	template <typename F>
	void later(F job)
	{
		(void)loop_.post(
			[weak = weak_from_this(), job = std::move(job)]() mutable {
				const std::shared_ptr<scripted_socket> self = weak.lock();
				if (self && !self->closed_)
					job();
			},
			QARN_FFL);
	}

	qarn::qarn_select &loop_;
	size_t piece_;
	std::string stream_;
	size_t read_ = 0;
	bool closed_ = false;
};

} // namespace websocket_frames

FUZZ_TARGET(websocket_frames)
{
	if (data.empty())
		return;
	qarn::qarn_application &app = fuzz::application();
	const size_t piece = 1 + static_cast<unsigned char>(data[0]) % 64;
	auto socket = std::make_shared<websocket_frames::scripted_socket>(app.get_loop(), piece);
	auto client = std::make_unique<qarn::qarn_websocket_wslay>(app, socket);
	size_t messages = 0;
	int closes = 0;
	qarn::qarn_callbacks callbacks;
	callbacks.on_message = [&messages](const std::string &text) {
		++messages;
		FUZZ_CHECK(text.size() <= qarn::qarn_websocket_wslay::MAX_MESSAGE_BYTES);
	};
	callbacks.on_close = [&closes](const qarn::ret_t &) { ++closes; };
	qarn::qarn_connect_options options;
	// The answer is made from the key the request carries.
	options.upgrade_request = [&socket, rest = data.substr(1)](const std::string &key) {
		socket->set_stream("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
				   "Sec-WebSocket-Accept: " +
				   qarn::websocket_accept_for(key) + "\r\n\r\n" + std::string(rest));
		return std::string("GET / HTTP/1.1\r\n\r\n");
	};
	qarn::qarn_websocket_interface::connection_handle handle =
		client->connect(qarn::http::url("ws://fuzz.invalid/"), std::move(callbacks), std::move(options));
	app.get_loop().poll();
	// Nothing is left to run: a client still connected has stopped reading
	// for good, short of the end of the stream.
	FUZZ_CHECK(closes == 1);
	handle.reset();
	app.get_loop().poll();
	client.reset();
	app.get_loop().poll();
}
