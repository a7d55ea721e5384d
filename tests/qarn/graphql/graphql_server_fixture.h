#pragma once

// The whole application talking to the back end's GraphQL API on loopback
// over TLS with the test CA (graphql_server.py): the server validates every
// operation against catalogue_schema.graphql and reports what it saw.

#include "qarn/config.h"
#include "qarn/graphql/graphql_client.h"
#include "qarn/util/promise.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/request_modules.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/socket/https_peer.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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
		const std::string dir = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/graphql/";
		// Python with graphql-core starts slowly on a loaded machine. A
		// server that never starts fails every test (in SetUp) rather than
		// skipping them, as a failure here would.
		peer = new https_peer("qarn/graphql/graphql_server.py", [dir](const scratch_dir &scratch) {
			return std::vector<std::string>{dir + "catalogue_schema.graphql", (scratch / "catalogue.json").string()};
		});
	}

	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
	}

	void SetUp() override
	{
		app_fixture::SetUp();
		ASSERT_GT(peer->port, 0) << "the GraphQL server did not start: " << peer->server.output();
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

	static std::string base_url() { return "https://localhost:" + std::to_string(peer->port); }

	// Modules a suite adds beside the request layer and the auth stand-in.
	virtual void add_modules(qarn_module_table &) {}

	// The catalogue the server adds to its own from now on (see
	// graphql_server.py); an empty object takes it away.
	static void write_catalogue(const nlohmann::json &catalogue)
	{
		write_text(peer->dir / "catalogue.json.new", catalogue.dump());
		std::filesystem::rename(peer->dir / "catalogue.json.new", peer->dir / "catalogue.json");
	}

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
		for (const auto &f : metrics->registry()->Collect()) {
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

	static https_peer *peer;
	size_t seen_at_start = 0;

private:
	static std::vector<nlohmann::json> all_seen()
	{
		std::vector<nlohmann::json> out;
		std::istringstream lines(peer->server.output());
		for (std::string line; std::getline(lines, line);)
			if (line.rfind("SEEN ", 0) == 0)
				out.push_back(nlohmann::json::parse(line.substr(5)));
		return out;
	}
};

inline https_peer *graphql_server_test::peer = nullptr;

} // namespace qarn::test
