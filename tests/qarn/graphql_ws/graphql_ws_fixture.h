#pragma once

// The GraphQL-over-websocket connection against the reference server of the
// protocol (graphql-ws on ws, under node: playback_ws_server.js) on
// loopback, over TLS with a fresh test CA that the player trusts while the
// suite runs. One server for the suite; each test reads what the server
// printed since it began.

#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "qarn/socket/ssl_context.h"
#include "qarn/websocket/websocket_wslay.h"
#include "tests/qarn/websocket/websocket_fixture.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

// What one subscription told its subscriber.
struct subscription_events {
	std::vector<nlohmann::json> payloads;
	int ends = 0;
	ret_t result;
};

class graphql_ws_test : public websocket_test {
protected:
	struct node_server {
		node_server()
			: pki(dir.path()),
			  process({"env", "NODE_PATH=" + std::string(VANTREL_NODE_MODULES), "node",
				   std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/graphql_ws/playback_ws_server.js",
				   pki.path("good.crt"), pki.path("server.key")},
				  dir / "server.log", dir.path())
		{
			if (process.wait_for_output("PLAIN ")) {
				const std::string out = process.output();
				port = std::stoi(out.substr(out.find("PORT ") + 5));
				plain_port = std::stoi(out.substr(out.find("PLAIN ") + 6));
			}
		}

		scratch_dir dir;
		test_pki pki;
		child_process process;
		int port = 0;
		int plain_port = 0;
	};

	static void SetUpTestSuite()
	{
		// The application's TLS context reads the trusted certificates
		// when its loop starts.
		server = new node_server();
		set_extra_trusted_pem(server->pki.ca_pem());
	}

	static void TearDownTestSuite()
	{
		set_extra_trusted_pem({});
		delete server;
		server = nullptr;
	}

	void SetUp() override
	{
		ASSERT_TRUE(std::filesystem::is_directory(VANTREL_NODE_MODULES))
			<< VANTREL_NODE_MODULES << " is missing: scripts/setup.sh installs it";
		ASSERT_GT(server->port, 0) << "the server did not start: " << server->process.output();
		websocket_test::SetUp();
		output_at_start = server->process.output().size();
	}

	void TearDown() override
	{
		connection.reset();
		websocket_test::TearDown();
	}

	static std::string secure_url(const std::string &host = "localhost")
	{
		return "wss://" + host + ":" + std::to_string(server->port) + "/api/playback/ws";
	}
	static std::string plain_url() { return "ws://localhost:" + std::to_string(server->plain_port) + "/api/playback/ws"; }

	// A new connection with the Authorization payload of token (none when
	// empty); acks and closes are counted.
	void connect(const std::string &token = "good-token", const std::string &url = secure_url())
	{
		std::map<std::string, std::string> payload;
		if (!token.empty())
			payload["Authorization"] = "Bearer " + token;
		connection = qarn_graphql_connection_ws::create(
			loop(), std::make_unique<qarn_websocket_wslay>(*app), http::url(url), [this] { ++acks; },
			[this](const ret_t &result) {
				++closes;
				closed_with = result;
			},
			std::move(payload));
	}

	// Connects and waits for the acknowledgement.
	void connect_acknowledged()
	{
		connect();
		ASSERT_TRUE(run_loop_until([&] { return acks > 0 || closes > 0; }));
		ASSERT_EQ(acks, 1) << ret_to_string(closed_with);
	}

	qarn_graphql_subscription subscribe(const std::string &query, const std::shared_ptr<subscription_events> &events,
					    const graphql_variables &variables = {})
	{
		return connection->subscribe(
			query, variables, [events](const nlohmann::json &payload) { events->payloads.push_back(payload); },
			[events](const ret_t &result) {
				++events->ends;
				events->result = result;
			});
	}

	// Has the server send text to this connection as one message, times
	// over. The reply, which follows them, adds one to server_sent.
	void server_sends(const std::string &text, int times = 1)
	{
		// Variables are texts: the count goes into the document.
		connection->execute("mutation Raw($text: String!) { sendRaw(text: $text, times: " + std::to_string(times) +
					    ") }",
				    {{"text", text}}, [this](const nlohmann::json &) { ++server_sent; },
				    [](const ret_t &) {});
	}

	// The lines the server printed since the test began.
	std::vector<std::string> server_lines() const
	{
		std::vector<std::string> lines;
		const std::string out = server->process.output().substr(output_at_start);
		for (size_t start = 0; start < out.size();) {
			const size_t end = out.find('\n', start);
			lines.push_back(out.substr(start, end - start));
			start = end == std::string::npos ? out.size() : end + 1;
		}
		return lines;
	}

	bool server_printed(const std::string &line) const
	{
		for (const std::string &seen : server_lines())
			if (seen == line)
				return true;
		return false;
	}

	// Waits for the server to print line.
	bool wait_for_server(const std::string &line)
	{
		return run_loop_until([&] { return server_printed(line); });
	}

	static node_server *server;
	size_t output_at_start = 0;
	std::unique_ptr<qarn_graphql_connection> connection;
	int acks = 0;
	int closes = 0;
	int server_sent = 0;
	ret_t closed_with;
};

inline graphql_ws_test::node_server *graphql_ws_test::server = nullptr;

} // namespace qarn::test
