#pragma once

// An application with the framework's modules, a sound zone and the web
// server on a free loopback port, and curl as the browser: the test thread
// runs the application loop while curl talks to the server.

#include "qarn/webserver/webserver.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/socket_peers.h"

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
		port = free_loopback_port();
		a.get_config().set_bool(config_level::ARGUMENT, true, "webserver", nullptr);
		a.get_config().set_int(config_level::ARGUMENT, port, "webserver_port", nullptr);
		server = a.find<qarn_webserver>();
		zone = a.find<fake_soundzone>();
		// A loaded test machine can take seconds to run curl's two digest rounds.
		server->set_timing({NS_PER_MS, 20 * NS_PER_SEC});
	}

	// Runs the loop until the command ends (bounded); its output.
	std::string run_with_loop(const std::string &command)
	{
		auto done = std::async(std::launch::async, [command] { return command_output(command); });
		for (int i = 0; i < 3000 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
			(void)app->get_loop().run_for(5 * NS_PER_MS);
		return done.get();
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
