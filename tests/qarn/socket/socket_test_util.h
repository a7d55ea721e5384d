#pragma once

// A loop on the test thread and small synchronous wrappers around the
// asynchronous socket calls, for tests that talk to real peers.

#include "qarn/util/metrics.h"
#include "qarn/socket/select.h"
#include "qarn/socket/socket_factory.h"
#include "tests/qarn/socket/loop_test_util.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {

// A name that cannot exist: its first label is longer than DNS allows, so the
// system resolver answers "not found" without sending a query anywhere.
inline const std::string missing_host = std::string(70, 'x') + ".invalid";

struct io_outcome {
	bool done = false;
	ret_t ret;
	size_t count = 0;
};

class socket_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		loop = std::make_unique<qarn_select>();
		loop->init();
	}

	void TearDown() override
	{
		for (const auto &s : stacks_)
			s->close();
		run_until(*loop, [&] { return loop->is_empty(); });
		// Lets aborted operations hand back what they hold.
		for (int i = 0; i < 5; ++i)
			EXPECT_FALSE(loop->run_for(NS_PER_MS));
		loop->dispose();
		stacks_.clear();
		loop.reset();
	}

	std::shared_ptr<qarn_socket_interface> make_stack(bool secure, const std::string &proxy = {},
							  bool with_metrics = true)
	{
		auto stack = create_socket(*loop, secure, {proxy, with_metrics ? &metrics : nullptr});
		stacks_.push_back(stack);
		return stack;
	}

	// Nullopt when the completion never came.
	std::optional<ret_t> connect(qarn_socket_interface &s, const std::string &host, int port)
	{
		auto result = std::make_shared<std::optional<ret_t>>();
		s.connect_to(host, port, [result](ret_t r) { *result = std::move(r); });
		run_until(*loop, [&] { return result->has_value(); });
		return *result;
	}

	io_outcome send(qarn_socket_interface &s, const void *data, size_t length)
	{
		auto out = std::make_shared<io_outcome>();
		s.send(data, length, [out](ret_t r, size_t n) { *out = {true, std::move(r), n}; });
		run_until(*loop, [&] { return out->done; });
		return *out;
	}

	io_outcome recv(qarn_socket_interface &s, void *data, size_t length)
	{
		auto out = std::make_shared<io_outcome>();
		s.recv(data, length, [out](ret_t r, size_t n) { *out = {true, std::move(r), n}; });
		run_until(*loop, [&] { return out->done; });
		return *out;
	}

	// Sends all of text, as much at a time as the stack accepts.
	ret_t send_all(qarn_socket_interface &s, const std::string &text)
	{
		for (size_t sent = 0; sent < text.size();) {
			const io_outcome out = send(s, text.data() + sent, text.size() - sent);
			if (!out.done)
				return QARN_RET(FAIL_TIMEOUT, "send never completed");
			if (out.ret)
				return out.ret;
			sent += out.count;
		}
		return {};
	}

	// Receives until the text holds want bytes or a receive fails.
	std::string recv_at_least(qarn_socket_interface &s, size_t want, ret_t *failure = nullptr)
	{
		std::string text;
		char buf[4096];
		while (text.size() < want) {
			const io_outcome out = recv(s, buf, sizeof(buf));
			if (!out.done || out.ret) {
				if (failure != nullptr)
					*failure = out.done ? out.ret : QARN_RET(FAIL_TIMEOUT, "recv never completed");
				break;
			}
			text.append(buf, out.count);
		}
		return text;
	}

	// The "name" of every layer, from the top down.
	static std::vector<std::string> layer_names(qarn_socket_interface &s)
	{
		std::vector<std::string> names;
		json_ptr json = s.to_json();
		for (json_object *layer = json.get(); layer != nullptr;) {
			json_object *name = nullptr;
			json_object_object_get_ex(layer, "name", &name);
			names.emplace_back(json_object_get_string(name));
			json_object *below = nullptr;
			json_object_object_get_ex(layer, "sock", &below);
			layer = below;
		}
		return names;
	}

	std::unique_ptr<qarn_select> loop;
	qarn_metrics metrics;

private:
	std::vector<std::shared_ptr<qarn_socket_interface>> stacks_;
};

// Accepts one connection on a loopback port and runs a script on it on its
// own thread; the connection is closed when the script returns.
class tcp_peer {
public:
	explicit tcp_peer(std::function<void(int fd)> script)
	{
		listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		socklen_t len = sizeof(addr);
		getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
		port_ = ntohs(addr.sin_port);
		listen(listener_, 4);
		thread_ = std::thread([this, script = std::move(script)] {
			pollfd p{listener_, POLLIN, 0};
			if (poll(&p, 1, 10000) != 1)
				return;
			const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				return;
			script(fd);
			close(fd);
		});
	}
	~tcp_peer()
	{
		thread_.join();
		close(listener_);
	}
	tcp_peer(const tcp_peer &) = delete;
	tcp_peer &operator=(const tcp_peer &) = delete;

	int port() const noexcept { return port_; }

	// Reads until the text holds the marker, the peer closes or 10 s pass.
	static std::string read_until(int fd, const std::string &marker)
	{
		std::string text;
		char buf[4096];
		while (text.find(marker) == std::string::npos) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 10000) != 1)
				break;
			const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
			if (n <= 0)
				break;
			text.append(buf, static_cast<size_t>(n));
		}
		return text;
	}

	static void write_all(int fd, const std::string &text)
	{
		for (size_t sent = 0; sent < text.size();) {
			const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
			if (n <= 0)
				return;
			sent += static_cast<size_t>(n);
		}
	}

	// Closing with linger 0 sends a reset instead of an orderly end.
	static void reset(int fd)
	{
		linger l{1, 0};
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
	}

private:
	int listener_ = -1;
	int port_ = 0;
	std::thread thread_;
};

} // namespace qarn::test
