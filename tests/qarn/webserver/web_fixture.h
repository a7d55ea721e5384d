#pragma once

// An application with the framework's modules, a sound zone and the web
// server on the port the kernel chooses, and curl as the browser: the test
// thread runs the application loop while curl talks to the server.

#include "qarn/webserver/webserver.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/socket_peers.h"
#include "util/unique_fd.h"

#include <chrono>
#include <future>
#include <string>

namespace qarn::test {

struct http_reply {
	int status = 0;
	std::string body;
	std::string headers;
};

class web_fixture : public task_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		qarn_register(table, webserver_module_descriptor);
		static const qarn_module_descriptor zone{"soundzone", MODULE_SOUNDZONE,
							 [](qarn_application *, std::unique_ptr<qarn_module_instance> &m) {
								 m = std::make_unique<fake_soundzone>();
								 return ret_t{};
							 }};
		qarn_register(table, zone);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		task_fixture::prepare(a);
		a.get_config().set_bool(config_level::ARGUMENT, true, "webserver", nullptr);
		a.get_config().set_int(config_level::ARGUMENT, 0, "webserver_port", nullptr);
		server = a.find<qarn_webserver>();
		zone = a.find<fake_soundzone>();
		// A loaded test machine can take seconds to run curl's two digest rounds.
		server->set_timing({NS_PER_MS, 20 * NS_PER_SEC});
	}

	void SetUp() override
	{
		task_fixture::SetUp();
		port = server->port();
	}

	// Runs the loop until the work on another thread ends (bounded: ten
	// minutes of an idle loop, for a browser that clicks every button); its result.
	template <typename T>
	T run_loop_until(std::future<T> &done)
	{
		for (int i = 0; i < 120000 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
			(void)app->get_loop().run_for(5 * NS_PER_MS);
		return done.get();
	}
	std::string run_with_loop(const std::string &command)
	{
		auto done = std::async(std::launch::async, [command] { return command_output(command); });
		return run_loop_until(done);
	}

	// A connection to the server; invalid when it cannot be made.
	unique_fd connect_to_server() const
	{
		unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(static_cast<uint16_t>(port));
		if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
			return unique_fd();
		return fd;
	}
	// Sends bytes as they are on fd and reads what comes back until the
	// server closes it (at most 10 s of silence), without running the loop.
	static std::string exchange_on(const unique_fd &fd, const std::string &bytes)
	{
		if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
			return std::string();
		timeval wait{10, 0};
		::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
		std::string out;
		char buffer[4096];
		for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;)
			out.append(buffer, static_cast<size_t>(n));
		return out;
	}
	// The same on a new connection while the loop runs.
	std::string raw_exchange(const std::string &bytes)
	{
		unique_fd fd = connect_to_server();
		auto done = std::async(std::launch::async, [&fd, bytes] { return exchange_on(fd, bytes); });
		return run_loop_until(done);
	}

	// curl with the given extra arguments on path; status, headers and body.
	http_reply curl(const std::string &path, const std::string &args = "")
	{
		const std::string out = run_with_loop("curl -s -m 10 -D - " + args + " 'http://127.0.0.1:" +
						      std::to_string(port) + path + "'");
		http_reply reply;
		const size_t split = out.rfind("\r\n\r\n");
		reply.headers = split == std::string::npos ? out : out.substr(0, split);
		reply.body = split == std::string::npos ? "" : out.substr(split + 4);
		const size_t status = reply.headers.rfind("HTTP/1.1 ");
		if (status != std::string::npos)
			reply.status = std::atoi(reply.headers.c_str() + status + 9);
		return reply;
	}
	// A POST of a form with the page's token.
	http_reply post(const std::string &path, const std::string &form)
	{
		return curl(path, "-X POST --data '" + form + "&token=" + server->get_request_token() + "'");
	}

	int port = 0;
	qarn_webserver *server = nullptr;
	fake_soundzone *zone = nullptr;
};

} // namespace qarn::test
