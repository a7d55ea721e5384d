#pragma once

// The application with the framework's modules, websocket clients on its
// loop and what they told their owner; peers of websocket_peer.py under
// Debian's python3, which has python3-websockets.

#include "qarn/websocket/websocket_wslay.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/held_clocks.h"
#include "tests/support/socket_peers.h"
#include "util/clock_advance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// Debian's interpreter: the one its python3-websockets package serves.
inline const std::string debian_python = "/usr/bin/python3";

struct websocket_events {
	int opens = 0;
	std::vector<std::string> messages;
	int closes = 0;
	ret_t reason;
	bool closed() const noexcept { return closes > 0; }
};

inline qarn_callbacks record_into(const std::shared_ptr<websocket_events> &events)
{
	qarn_callbacks callbacks;
	callbacks.on_open = [events] { ++events->opens; };
	callbacks.on_message = [events](const std::string &text) { events->messages.push_back(text); };
	callbacks.on_close = [events](const ret_t &reason) {
		++events->closes;
		events->reason = reason;
	};
	return callbacks;
}

// One websocket_peer.py process in one mode.
class websocket_peer {
public:
	explicit websocket_peer(const std::string &mode)
		: process_({debian_python, std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/websocket/websocket_peer.py", mode},
			   dir_ / "peer.log", dir_.path()),
		  port_(announced_port(process_))
	{
	}

	int port() const noexcept { return port_; }
	std::string url(const std::string &path = "/") const
	{
		return "ws://localhost:" + std::to_string(port_) + path;
	}
	std::string output() const { return process_.output(); }
	bool wait_for(const std::string &text) const { return process_.wait_for_output(text, 10 * NS_PER_SEC); }

private:
	scratch_dir dir_;
	child_process process_;
	int port_;
};

class websocket_test : public task_fixture {
protected:
	void TearDown() override
	{
		handle.reset();
		client.reset();
		task_fixture::TearDown();
	}

	qarn_select &loop() { return app->get_loop(); }

	// Runs the application loop until done holds, bounded in real time so
	// that held clocks cannot make it hang. Returns done().
	bool run_loop_until(const std::function<bool()> &done,
			    std::chrono::milliseconds bound = std::chrono::seconds(10))
	{
		const auto give_up = std::chrono::steady_clock::now() + bound;
		while (!done() && std::chrono::steady_clock::now() < give_up)
			EXPECT_FALSE(loop().run_for(5 * NS_PER_MS));
		return done();
	}

	// Runs the loop for a while of real time, for things that must not happen.
	void run_loop_for(std::chrono::milliseconds span)
	{
		run_loop_until([] { return false; }, span);
	}

	// A new client connected to url; the handle is kept in handle.
	std::shared_ptr<websocket_events> open(const std::string &url, qarn_connect_options options = {})
	{
		client = std::make_unique<qarn_websocket_wslay>(*app);
		auto events = std::make_shared<websocket_events>();
		handle = client->connect(http::url(url), record_into(events), std::move(options));
		EXPECT_TRUE(handle);
		return events;
	}

	// Opens url and waits for the upgrade to succeed.
	std::shared_ptr<websocket_events> open_connected(const std::string &url, qarn_connect_options options = {})
	{
		auto events = open(url, std::move(options));
		EXPECT_TRUE(run_loop_until([&] { return events->opens > 0 || events->closed(); }))
			<< "the upgrade never finished";
		EXPECT_EQ(events->opens, 1) << ret_to_string(events->reason);
		return events;
	}

	std::unique_ptr<qarn_websocket_wslay> client;
	qarn_websocket_interface::connection_handle handle;
};

} // namespace qarn::test
