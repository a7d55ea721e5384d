#include "qarn/websocket/websocket_server_stream.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/thread_role.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace qarn {
namespace {

// Waits are sliced so that a raised stopping flag is seen within one.
constexpr std::chrono::milliseconds wait_slice{1000};

bool is_known_opcode(uint8_t opcode) noexcept
{
	switch (opcode) {
	case WSLAY_CONTINUATION_FRAME:
	case WSLAY_TEXT_FRAME:
	case WSLAY_BINARY_FRAME:
	case WSLAY_CONNECTION_CLOSE:
	case WSLAY_PING:
	case WSLAY_PONG:
		return true;
	default:
		return false;
	}
}

// RFC 6455 7.4: the codes an endpoint may put in a close frame. 1005, 1006
// and 1015 only report an end that had no such frame; the rest below 1000
// and up to 2999 are not given out.
bool may_send_close_code(uint16_t code) noexcept
{
	return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// The code of a peer's close body, 0 (sent by no endpoint) for a body too
// short to hold one.
uint16_t close_code_of(std::string_view body) noexcept
{
	if (body.size() < 2)
		return 0;
	return static_cast<uint16_t>(static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1]));
}

wslay_frame_context *make_frame_context(const wslay_frame_callbacks &callbacks, void *user)
{
	wslay_frame_context *ctx = nullptr;
	return wslay_frame_context_init(&ctx, &callbacks, user) == 0 ? ctx : nullptr;
}

} // namespace

qarn_websocket_server_stream::qarn_websocket_server_stream(int fd, duration_ns write_timeout, size_t max_frame_bytes,
							   const std::atomic<bool> &stopping)
	: fd_(fd), write_timeout_(write_timeout), max_frame_bytes_(max_frame_bytes), stopping_(stopping)
{
	// A server never masks: wslay asks for no mask bytes.
	const wslay_frame_callbacks callbacks{send_callback, receive_callback, nullptr};
	// Each side its own context: a read never waits for a write's lock.
	reader_.reset(make_frame_context(callbacks, this));
	writer_.reset(make_frame_context(callbacks, this));
}

qarn_websocket_server_stream::~qarn_websocket_server_stream() = default;

bool qarn_websocket_server_stream::write(int opcode, std::string_view payload)
{
	std::lock_guard lock(write_mutex_);
	if (write_ended_ || !writer_)
		return false;
	write_deadline_ = clock::now() + write_timeout_;
	wslay_frame_iocb frame{};
	frame.fin = 1;
	frame.opcode = static_cast<uint8_t>(opcode);
	frame.payload_length = payload.size();
	frame.data = reinterpret_cast<const uint8_t *>(payload.data());
	frame.data_length = payload.size();
	for (;;) {
		const ssize_t sent = wslay_frame_send(writer_.get(), &frame);
		// A frame cut short leaves the peer no way to find the next one.
		if (write_ended_ || (sent < 0 && sent != WSLAY_ERR_WANT_WRITE)) {
			write_ended_ = true;
			return false;
		}
		if (sent > 0) {
			frame.data += sent;
			frame.data_length -= static_cast<size_t>(sent);
		}
		if (sent >= 0 && frame.data_length == 0)
			break;
	}
	// RFC 6455 5.5.1: nothing follows a close frame.
	write_ended_ = opcode == WSLAY_CONNECTION_CLOSE;
	return true;
}

uint16_t qarn_websocket_server_stream::judge(const wslay_frame_iocb &head) const
{
	// RFC 6455 5.1 and 5.2: a client masks every frame, and no extension
	// was agreed on that would give the reserved bits or opcodes a meaning.
	if (head.mask == 0 || head.rsv != 0 || !is_known_opcode(head.opcode))
		return WSLAY_CODE_PROTOCOL_ERROR;
	if (head.opcode < WSLAY_CONNECTION_CLOSE && head.payload_length > max_frame_bytes_)
		return WSLAY_CODE_MESSAGE_TOO_BIG;
	return 0;
}

void qarn_websocket_server_stream::refuse(uint16_t code)
{
	const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
	(void)write(WSLAY_CONNECTION_CLOSE, std::string_view(status, sizeof(status)));
	QARN_LOG(LOG_WEBSOCKET, log_severity::WARN)
		.append_cstr("Closed a websocket peer that sent a frame against the rules: ")
		.append_kv({"code", static_cast<int64_t>(code)});
}

void qarn_websocket_server_stream::run(const frame_handler &handler)
{
	const bool already_running = running_.exchange(true);
	QARN_ASSERT_CONTRACT(!already_running, "websocket stream read from two threads");
	(void)already_running;
	// Bounded by the judgement of each frame's header: a control frame by
	// the protocol's 125 bytes, a data frame by max_frame_bytes_.
	std::string payload;
	bool in_frame = false;
	while (reader_ && !read_ended_) {
		wslay_frame_iocb part{};
		const ssize_t got = wslay_frame_recv(reader_.get(), &part);
		if (read_ended_ || got == WSLAY_ERR_WANT_READ)
			continue;
		// wslay's own checks of a header: a control frame too long or
		// fragmented, a length that the protocol does not allow.
		if (got == WSLAY_ERR_PROTO) {
			refuse(WSLAY_CODE_PROTOCOL_ERROR);
			break;
		}
		if (got < 0)
			break;
		// The first part of a frame carries its header.
		if (!in_frame) {
			if (const uint16_t code = judge(part)) {
				refuse(code);
				break;
			}
			in_frame = true;
			payload.clear();
		}
		payload.append(reinterpret_cast<const char *>(part.data), part.data_length);
		if (payload.size() < part.payload_length)
			continue;
		in_frame = false;
		// RFC 6455 5.5.1: the close is answered with its status code, a
		// close without one with none; a body too short for a code, or a
		// code no endpoint sends, is a protocol error.
		if (part.opcode == WSLAY_CONNECTION_CLOSE) {
			if (!payload.empty() && !may_send_close_code(close_code_of(payload)))
				refuse(WSLAY_CODE_PROTOCOL_ERROR);
			else
				(void)write(WSLAY_CONNECTION_CLOSE, std::string_view(payload).substr(0, 2));
		}
		if (!handler(part.opcode, payload) || part.opcode == WSLAY_CONNECTION_CLOSE)
			break;
	}
	running_.store(false);
}

bool qarn_websocket_server_stream::wait_for(short events, std::optional<clock::time_point> deadline) const
{
	while (!stopping_.load()) {
		auto slice = wait_slice;
		if (deadline) {
			const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
			if (left.count() <= 0)
				return false;
			slice = std::min(slice, left);
		}
		pollfd ready{fd_, events, 0};
		const int n = ::poll(&ready, 1, static_cast<int>(slice.count()));
		// An error or a hang-up is ready too: the next call reports it.
		if (n > 0)
			return true;
		if (n < 0 && errno != EINTR)
			return false;
	}
	return false;
}

ssize_t qarn_websocket_server_stream::receive(uint8_t *buffer, size_t length)
{
	for (;;) {
		const ssize_t n = ::recv(fd_, buffer, length, MSG_DONTWAIT);
		if (n > 0)
			return n;
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLIN, std::nullopt))
			continue;
		break;
	}
	read_ended_ = true;
	return -1;
}

ssize_t qarn_websocket_server_stream::send(const uint8_t *data, size_t length, int flags)
{
	const int more = (flags & WSLAY_MSG_MORE) != 0 ? MSG_MORE : 0;
	for (;;) {
		const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT | more);
		if (n > 0)
			return n;
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLOUT, write_deadline_))
			continue;
		break;
	}
	write_ended_ = true;
	return -1;
}

ssize_t qarn_websocket_server_stream::receive_callback(uint8_t *buffer, size_t length, int, void *user)
{
	return static_cast<qarn_websocket_server_stream *>(user)->receive(buffer, length);
}

ssize_t qarn_websocket_server_stream::send_callback(const uint8_t *data, size_t length, int flags, void *user)
{
	return static_cast<qarn_websocket_server_stream *>(user)->send(data, length, flags);
}

} // namespace qarn
