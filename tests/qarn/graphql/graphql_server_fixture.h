#pragma once

// The whole application talking to the catalogue API of the loopback back
// end over TLS with the test CA: it validates every operation against its
// schema and records what it saw. Its world is catalogue_scenario.json,
// restored before each test.

#include "qarn/config.h"
#include "qarn/graphql/graphql_client.h"
#include "qarn/util/base64.h"
#include "qarn/util/promise.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/request_modules.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarn::test {

// What one operation delivered to its callbacks and its root promise.
struct graphql_outcome {
	int data_calls = 0;
	int error_calls = 0;
	nlohmann::json data;
	ret_t error;
	bool done = false;
	ret_t root_result;
};

class graphql_server_test : public task_fixture {
protected:
	using starter = std::function<void(qarn_promise *root, graphql_on_data, graphql_on_error)>;

	static void SetUpTestSuite()
	{
		peer = new backend_peer(backend_peer::scenario_file("qarn/graphql/catalogue_scenario.json"));
	}

	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}

	void SetUp() override
	{
		app_fixture::SetUp();
		peer->reset();
		qarn_module_table table = framework_table();
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		add_modules(table);
		app = make_app(std::move(table));
		app->get_config().set_string(config_level::ARGUMENT, base_url(), "api_host", nullptr);
		prepare(*app);
		ASSERT_FALSE(app->start());
		drain();
		app->find<fake_auth>()->token = "tok-player";
		seen_at_start = all_seen().size();
	}

	static std::string base_url() { return peer->url("api"); }

	// Modules a suite adds beside the request layer and the auth stand-in.
	virtual void add_modules(qarn_module_table &) {}

	// Tracks and playlists the catalogue holds from now on, beside the
	// scenario's (see tools/backend/world.py).
	static void write_catalogue(const nlohmann::json &catalogue) { peer->update(catalogue); }

	// The next reply of the API is that of a misbehaving back end or
	// network, by name: "errors-with-data", "null-data", "empty-body",
	// "no-data", "empty-error", "two-errors", "unknown-codes", "not-found", "rate-limited",
	// "http-500", "http-429", "not-json", "bad-utf8", "deep",
	// "wrong-library", "null-edge", "huge-library", "stall".
	static void fault(const std::string &name) { peer->script(fault_rule(name)); }

	template <typename F>
	void run_until(F done, duration_ns bound = 20 * NS_PER_SEC)
	{
		const time_point_ns end = steady_now() + bound;
		while (!done() && steady_now() < end)
			EXPECT_FALSE(app->get_loop().run_for(10 * NS_PER_MS));
	}

	// Callbacks that record into outcome; on_error hands the failure on.
	static graphql_on_data record_data(const std::shared_ptr<graphql_outcome> &outcome)
	{
		return [outcome](qarn_promise *, nlohmann::json data) {
			++outcome->data_calls;
			outcome->data = std::move(data);
			return ret_t{};
		};
	}
	static graphql_on_error record_error(const std::shared_ptr<graphql_outcome> &outcome)
	{
		return [outcome](qarn_promise *, ret_t failure) {
			++outcome->error_calls;
			outcome->error = failure;
			return failure;
		};
	}

	// Starts operations under a fresh root promise; the outcome once the
	// root has completed (checked by run_operation).
	std::shared_ptr<graphql_outcome> start_operation(const starter &start)
	{
		auto outcome = std::make_shared<graphql_outcome>();
		auto *root = new qarn_root_promise(
			[outcome](qarn_root_promise *, const ret_t &r) {
				outcome->done = true;
				outcome->root_result = r;
			},
			QARN_FFL);
		start(root, record_data(outcome), record_error(outcome));
		root->resolve({});
		return outcome;
	}

	// One operation to its end: exactly one callback ran.
	std::shared_ptr<graphql_outcome> run_operation(const starter &start)
	{
		auto outcome = start_operation(start);
		run_until([&] { return outcome->done; });
		EXPECT_TRUE(outcome->done);
		EXPECT_EQ(outcome->data_calls + outcome->error_calls, 1);
		return outcome;
	}

	// What the server saw since this test began, oldest first.
	std::vector<nlohmann::json> seen() const
	{
		std::vector<nlohmann::json> all = all_seen();
		return std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(seen_at_start), all.end());
	}

	nlohmann::json last_seen() const
	{
		const std::vector<nlohmann::json> requests = seen();
		EXPECT_FALSE(requests.empty());
		return requests.empty() ? nlohmann::json() : requests.back();
	}

	// The sample count of a histogram series or the value of a counter
	// series whose labels include labels; -1 when there is none.
	double metric(const std::string &family, const std::map<std::string, std::string> &labels) const
	{
		for (const auto &f : metrics->collect()) {
			if (f.name != family)
				continue;
			for (const auto &m : f.metric) {
				size_t matched = 0;
				for (const auto &label : m.label)
					if (auto it = labels.find(label.name); it != labels.end() && it->second == label.value)
						++matched;
				if (matched == labels.size())
					return f.type == prometheus::MetricType::Histogram
						       ? static_cast<double>(m.histogram.sample_count)
						       : m.counter.value;
			}
		}
		return -1;
	}

	qarn_request_manager_interface *request_manager() const
	{
		return app->find<qarn_request_manager_interface>();
	}

	static backend_peer *peer;
	size_t seen_at_start = 0;

private:
	// The API's requests as the tests read them: the path, the bearer, the
	// API version, the envelope's keys in order, its operation name and
	// variables, and the problems the API found.
	static std::vector<nlohmann::json> all_seen()
	{
		std::vector<nlohmann::json> out;
		for (const backend_request &r : peer->requests("api")) {
			const nlohmann::ordered_json body = nlohmann::ordered_json::parse(r.body, nullptr, false);
			nlohmann::json keys = nlohmann::json::array();
			if (body.is_object())
				for (const auto &[key, value] : body.items())
					keys.push_back(key);
			const auto member = [&](const char *key) {
				return body.is_object() && body.contains(key) ? nlohmann::json::parse(body[key].dump())
									      : nlohmann::json();
			};
			out.push_back({{"path", r.target},
				       {"auth", r.header("authorization")},
				       {"api_version", r.header("x-api-version")},
				       {"keys", keys},
				       {"operationName", member("operationName")},
				       {"variables", member("variables")},
				       {"problems", r.problems}});
		}
		return out;
	}

	static nlohmann::json fault_rule(const std::string &name)
	{
		using json = nlohmann::json;
		const auto error = [](const char *message, const char *code) {
			return json{{"message", message}, {"extensions", {{"code", code}}}};
		};
		const auto library = [](json playlists) {
			return json{{"data", {{"account", {{"musicLibrary", {{"playlists", std::move(playlists)}}}}}}}};
		};
		json reply = {{"status", 200}};
		if (name == "errors-with-data")
			reply["json"] = {{"data", {{"playlist", {{"id", "x"}}}}},
					 {"errors", {error("gone", "NOT_FOUND")}}};
		else if (name == "null-data")
			reply["json"] = {{"data", nullptr}};
		else if (name == "empty-body")
			reply.update({{"headers", {{"Content-Type", "application/json"}}}, {"body", ""}});
		else if (name == "no-data")
			reply["json"] = {{"extensions", {{"cost", 1}}}};
		else if (name == "empty-error")
			reply["json"] = {{"data", {{"ok", true}}}, {"errors", {error("", "")}}};
		else if (name == "two-errors")
			reply["json"] = {{"data", nullptr},
					 {"errors", {error("a", "NOT_FOUND"), error("b", "UNAUTHORIZED")}}};
		else if (name == "unknown-codes")
			// Codes of no table: long, new, and not UTF-8.
			reply.update({{"headers", {{"Content-Type", "application/json"}}},
				      {"body_base64",
				       base64_encode(R"({"data":null,"errors":[{"message":"a","extensions":{"code":")" +
							     std::string(300, 'Z') +
							     R"("}},{"message":"b","extensions":{"code":"NEW_CODE"}},)"
							     R"({"message":"c","extensions":{"code":"A)" "\xff" R"(B"}},)"
							     R"({"message":"d","extensions":{"code":"FORBIDDEN"}}]})",
						     BASE64_STANDARD)}});
		else if (name == "not-found")
			reply["json"] = {{"data", {{"schedule", nullptr}}},
					 {"errors", {error("no such schedule", "NOT_FOUND")}}};
		else if (name == "rate-limited")
			reply.update({{"json", {{"data", nullptr}, {"errors", {error("slow down", "RATE_LIMITED")}}}},
				      {"headers", {{"Retry-After", "120"}}}});
		else if (name == "http-500")
			reply.update({{"status", 500}, {"body", "oops"}});
		else if (name == "http-429")
			reply.update({{"status", 429}, {"headers", {{"Retry-After", "120"}}}});
		else if (name == "not-json")
			reply.update(
				{{"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>maintenance</html>"}});
		else if (name == "bad-utf8")
			// {"data": {"name": "\xff"}}
			reply.update({{"headers", {{"Content-Type", "application/json"}}},
				      {"body_base64", "eyJkYXRhIjogeyJuYW1lIjogIv8ifX0="}});
		else if (name == "deep")
			reply.update({{"headers", {{"Content-Type", "application/json"}}},
				      {"body",
				       "{\"data\": " + std::string(20000, '[') + std::string(20000, ']') + "}"}});
		else if (name == "wrong-library")
			reply["json"] = library({{"pageInfo", {{"hasNextPage", "maybe"}, {"endCursor", nullptr}}},
						 {"edges", json::array()}});
		else if (name == "null-edge")
			reply["json"] = library({{"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}},
						 {"edges", {nullptr}}});
		else if (name == "huge-library") {
			const json node = {{"id", "p"},
					   {"name", "n"},
					   {"presentAs", "playlist"},
					   {"snapshot", "s"},
					   {"presets", {{"playbackMode", "linear"}}},
					   {"display", nullptr},
					   {"trackStatistics", nullptr}};
			json edges = json::array();
			for (int i = 0; i < 3000; ++i)
				edges.push_back({{"node", node}});
			reply["json"] = library({{"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}},
						 {"edges", std::move(edges)}});
		} else if (name == "stall")
			reply = {{"stall", true}};
		else
			throw std::invalid_argument("no fault " + name);
		reply["service"] = "api";
		return reply;
	}
};

inline backend_peer *graphql_server_test::peer = nullptr;

} // namespace qarn::test
