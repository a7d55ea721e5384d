// The health monitor: memory against its limits through a fake memory
// reader, the status check, the clearing of due errors, and the
// connectivity checks against the loopback back end.

#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/health/crash_reporter.h"
#include "qarn/health/monitor.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log_buffer.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/request/request_manager.h"
#include "qarn/util/promise.h"
#include "tests/qarn/health/health_fixture.h"
#include "tests/qarn/track_db/memory_track_db.h"
#include "tests/support/log_search.h"
#include "tests/support/nested_json.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace qarn {
namespace {

using json = nlohmann::json;
using test::SEC;

// Puts a monitor with a fake platform into the player, runs its tasks one at a time and checks the
// device errors, metrics, next run times and requests that follow. Tests steer memory and
// addresses by assigning globals, which the platform's callbacks read at each call. The
// connectivity address is copied when the monitor is made, so it has to be set before the player
// starts. The back end is shared by the suite and reset in SetUp; tests give it data with update
// and single replies with script, then look at the requests it recorded.
constexpr const char *TOKEN = "tok-monitor";
constexpr int64_t MIB = 1024 * 1024;

// What the monitor made by the test's table reads of the platform.
memory_info fake_memory;
std::vector<std::string> fake_addresses;
std::string connectivity_url;

// The module table takes a plain function, which cannot reach the fixture's members; this is why
// its inputs are globals.
ret_t make_test_monitor(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	monitor_platform platform;
	platform.read_memory = [](memory_info &out) {
		out = fake_memory;
		return ret_t{};
	};
	platform.interface_addresses = [] { return fake_addresses; };
	platform.connectivity_url = connectivity_url;
	module = std::make_unique<qarn_monitor>(std::move(platform));
	return {};
}

const qarn_module_descriptor test_monitor_descriptor{"monitor", MODULE_MONITOR, make_test_monitor};

// A track database whose index holds a known number of bytes.
class sized_track_db final : public test::memory_track_db {
public:
	// The JSON view must give this same number back as track_db_bytes.
	uint64_t get_memory_usage() override { return 4096; }
};

ret_t make_sized_track_db(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<sized_track_db>();
	return {};
}

const qarn_module_descriptor sized_track_db_descriptor{"track_db", MODULE_TRACK_DB, make_sized_track_db};

class MonitorTest : public test::health_fixture {
protected:
	// The back end is given the same token that SetUp hands to the player.
	static void SetUpTestSuite() { backend = std::make_unique<test::backend_peer>(json{{"tokens", {TOKEN}}}); }
	static void TearDownTestSuite() { backend.reset(); }

	qarn_module_table module_table() override
	{
		qarn_module_table table = health_fixture::module_table();
		// The player's usual monitor has to leave the table first, as the test's own takes its
		// place under MODULE_MONITOR.
		qarn_unregister(table, monitor_module_descriptor);
		qarn_register(table, test_monitor_descriptor);
		qarn_register(table, sized_track_db_descriptor);
		return table;
	}

	void SetUp() override
	{
		health_fixture::SetUp();
		// The back end and the globals get known values before start, because the monitor is made
		// during the start and the start's loop may already run a due task that reads them.
		backend->reset();
		fake_memory = {};
		fake_memory.current_working_set = 100 * MIB;
		fake_addresses = {"lo: 127.0.0.1", "eth0: 192.0.2.7"};
		connectivity_url = backend->url("connectivity");
		start([](qarn_application &a) {
			qarn_config &config = a.get_config();
			// Each service's own host; the build and websocket hosts are
			// the connectivity service's, which answers every status look.
			for (const auto &[key, service] : std::vector<std::pair<const char *, const char *>>{
				     {"api_host", "api"},
				     {"content_host", "content"},
				     {"radio_host", "radio"},
				     {"build_host", "connectivity"},
				     {"ws_host", "connectivity"}})
				config.set_string(config_level::ARGUMENT, backend->url(service), key, nullptr);
		});
		auth->token = TOKEN;
		monitor = app->find<qarn_monitor>();
		ASSERT_NE(monitor, nullptr);
	}

	// Both limits count in units of 1024 * 1024 bytes, and 0 switches a limit off, as the memory
	// cases show.
	void set_limits(int32_t soft_mb, int32_t hard_mb)
	{
		app->get_config().set_int(config_level::ARGUMENT, soft_mb, "memory_limit_mb", nullptr);
		app->get_config().set_int(config_level::ARGUMENT, hard_mb, "memory_hard_limit_mb", nullptr);
	}

	// The text is there for a resolved error too: a passed proxy check leaves "OK, https: 1".
	std::string error_info(int32_t code) { return error(code).info; }
	bool is_set(int32_t code) { return !error(code).resolved; }

	// The paths the back end saw, in order, as "service path".
	std::vector<std::string> seen()
	{
		std::vector<std::string> out;
		for (const test::backend_request &r : backend->requests())
			out.push_back(r.service + " " + r.path);
		return out;
	}

	// Borrowed from app and looked up again in each SetUp, since each test has its own player.
	qarn_monitor *monitor = nullptr;
};

TEST_F(MonitorTest, EachTaskIsRegisteredWithItsPeriodsAndFirstRun)
{
	struct row {
		const char *name;
		duration_ns period, retry, first;
		int32_t error_code;
	};
	const row rows[] = {
		// Due at once; when the start's loop already ran them, after their period.
		{qarn_monitor::CHECK_MEMORY_TASK, 60 * SEC, 60 * SEC, NS_PER_MS, DEVICE_ERROR_MEMORY_HIGH},
		{qarn_monitor::SERVICE_CHECK_TASK, 12 * 3600 * SEC, 60 * SEC, 30 * SEC, 0},
		{qarn_monitor::CDN_CHECK_TASK, 3600 * SEC, 60 * SEC, 30 * SEC, 0},
		{qarn_monitor::PROXY_CHECK_TASK, 12 * 3600 * SEC, 12 * 3600 * SEC, 30 * SEC, 0},
		{qarn_monitor::IP_CHECK_TASK, 60 * SEC, 60 * SEC, 30 * SEC, 0},
		{qarn_monitor::OTHER_CHECK_TASK, 60 * SEC, 60 * SEC, 60 * SEC, 0},
		{qarn_monitor::RUN_IF_FAILED_TASK, 3600 * SEC, 3600 * SEC, 300 * SEC, 0},
		{qarn_monitor::CLEAR_DUE_ERRORS_TASK, 60 * SEC, 60 * SEC, NS_PER_MS, 0},
	};
	for (const row &r : rows) {
		std::shared_ptr<qarn_task> task = tm->get_concrete_task(r.name);
		ASSERT_NE(task, nullptr) << r.name;
		EXPECT_EQ(task->def.period, r.period) << r.name;
		EXPECT_EQ(task->def.retry, r.retry) << r.name;
		EXPECT_EQ(task->def.error_code, r.error_code) << r.name;
		const duration_ns next = next_run_in(r.name);
		// A task due at once may have run during the start already. A last_run other than 0 shows
		// that, and the wait is then the full period: 60 seconds for the memory check instead of
		// one millisecond.
		if (r.first == NS_PER_MS && next == r.period && task->last_run != 0)
			continue;
		EXPECT_EQ(next, r.first) << r.name;
	}
	// The troubles list runs the six checks at once.
	ASSERT_FALSE(monitor->rerun_tasks_for_troubles());
	for (const char *name : {qarn_monitor::IP_CHECK_TASK, qarn_monitor::SERVICE_CHECK_TASK,
				 qarn_monitor::CDN_CHECK_TASK, qarn_monitor::PROXY_CHECK_TASK,
				 qarn_monitor::CHECK_MEMORY_TASK, qarn_monitor::OTHER_CHECK_TASK})
		EXPECT_EQ(next_run_in(name), NS_PER_MS) << name;
}

TEST_F(MonitorTest, MemoryAboveTheSoftLimitSetsTheErrorUntilARunBelowIt)
{
	struct memory_case {
		int32_t soft_mb, hard_mb;
		int64_t used;
		const char *message; // null: the run succeeds
	};
	// The comparison is strict: 256 MiB against a limit of 256 passes, and one byte more fails
	// although both sides print as 256.00MB. 4000 MiB prints as 3.91GB because 4000 / 1024 is
	// 3.906. Use below the soft limit passes even when it is above a smaller hard limit. No row
	// may pass both limits, since that ends the process; the death test covers it.
	const memory_case cases[] = {
		{0, 0, 4000 * MIB, nullptr},			  // no limits at all
		{256, 768, 256 * MIB, nullptr},			  // at the limit is not over it
		{256, 768, 256 * MIB + 1, "Memory high 256.00MB/256.00MB"},
		{256, 768, 700 * MIB, "Memory high 700.00MB/256.00MB"},
		{256, 0, 4000 * MIB, "Memory high 3.91GB/256.00MB"}, // no hard limit
		{256, 100, 200 * MIB, nullptr},			  // between a smaller hard limit and the soft one
		{100, 768, 50 * MIB, nullptr},
	};
	// The expected maximum starts from 0, although the start may already have run the check at the
	// 100 MiB of SetUp. This holds only because the first row uses more than that. Its 4000 MiB
	// then stays the maximum through all later rows.
	double most = 0;
	for (const memory_case &c : cases) {
		set_limits(c.soft_mb, c.hard_mb);
		fake_memory.current_working_set = static_cast<uint64_t>(c.used);
		const ret_t result = run_task(qarn_monitor::CHECK_MEMORY_TASK);
		most = std::max(most, static_cast<double>(c.used));
		if (c.message == nullptr) {
			EXPECT_FALSE(result) << c.used;
			EXPECT_FALSE(is_set(DEVICE_ERROR_MEMORY_HIGH)) << c.used;
		} else {
			EXPECT_EQ(ret_code(result), T_FAIL_MONITOR) << c.used;
			EXPECT_EQ(result ? result->get_message() : "", c.message);
			EXPECT_TRUE(is_set(DEVICE_ERROR_MEMORY_HIGH)) << c.used;
		}
		const qarn_metric_families &f = metrics->families();
		EXPECT_EQ(f.monitor_memory_used_bytes.Value(), static_cast<double>(c.used));
		// The highest use seen, whatever the limits.
		EXPECT_EQ(f.monitor_memory_used_bytes_max.Value(), most);
		// The tag looks at the soft limit alone. In the first row that limit is 0, so the tag
		// reads "above limit" although the run succeeds.
		EXPECT_EQ(qarn_sentry_get_tag("memory_usage"),
			  c.used <= int64_t{c.soft_mb} * MIB ? "ok" : "above limit");
	}
}

TEST_F(MonitorTest, TheMemoryContextShowsWhatThePlatformTells)
{
	set_limits(256, 768);
	fake_memory.current_working_set = 100 * MIB;
	ASSERT_FALSE(run_task(qarn_monitor::CHECK_MEMORY_TASK));
	// The maximum shown is the soft limit of 256, not the hard one of 768. The system's figures
	// are left out while the platform reports 0 for them.
	EXPECT_EQ(qarn_sentry_get_context("memory"), (json{{"proc_used", "100.00MB"}, {"proc_max", "256.00MB"}}));
	fake_memory.total_virtual_memory = 1024 * MIB;
	ASSERT_FALSE(run_task(qarn_monitor::CHECK_MEMORY_TASK));
	EXPECT_EQ(qarn_sentry_get_context("memory"),
		  (json{{"proc_used", "100.00MB"}, {"proc_max", "256.00MB"}, {"sys_total", "1.00GB"}}));
	// Used system memory is the total less what is available: 1024 - 768 = 256 MiB. It needs both
	// figures, so it was absent while just the total was known.
	fake_memory.available_virtual_memory = 768 * MIB;
	ASSERT_FALSE(run_task(qarn_monitor::CHECK_MEMORY_TASK));
	EXPECT_EQ(qarn_sentry_get_context("memory")["sys_used"], "256.00MB");
}

// The platform's ten figures in their order, then what the modules hold;
// this player has neither a log module, so no log buffer figure, nor a DSP
// chain or a collection database, which count 0.
TEST_F(MonitorTest, TheJsonViewGivesThePlatformsFiguresThenWhatTheModulesHold)
{
	fake_memory.peak_working_set = 120 * MIB;
	const json_ptr view = app->find<qarn_monitor>()->get_json();
	ASSERT_NE(view, nullptr);
	// The ordered parser keeps the members as they were written; the plain json type would sort
	// them by key and the check of their order would mean nothing.
	const auto parsed = nlohmann::ordered_json::parse(json_object_to_json_string(view.get()));
	std::vector<std::string> keys;
	for (const auto &[key, value] : parsed.items())
		keys.push_back(key);
	EXPECT_EQ(keys, (std::vector<std::string>{"process_heap_size", "total_physical_memory", "total_virtual_memory",
						  "available_physical_memory", "available_virtual_memory",
						  "installed_physical_memory", "peak_working_set", "current_working_set",
						  "peak_page_file_usage", "current_page_file_usage", "track_db_bytes",
						  "collection_db_bytes", "dsp_bytes"}));
	EXPECT_EQ(parsed["peak_working_set"], 120 * MIB);
	EXPECT_EQ(parsed["current_working_set"], 100 * MIB);
	EXPECT_EQ(parsed["track_db_bytes"], 4096);
	EXPECT_EQ(parsed["collection_db_bytes"], 0);
	EXPECT_EQ(parsed["dsp_bytes"], 0);
}

// A log module that only holds a buffer.
class buffer_log_module final : public qarn_log_module_interface {
public:
	buffer_log_module() : qarn_log_module_interface(MODULE_LOG, "log") {}
	void add_log_handler(qarn_log_handler_interface *) override {}
	void remove_log_handler(qarn_log_handler_interface *) override {}
	void get_logfilter_html(std::ostream &) override {}
	qarn_log_buffer_interface &get_log_buffer() override { return buffer; }
	// Records logged by the player are dropped here, so the buffer holds just what the test pushes
	// into it.
	void log(std::unique_ptr<log_entry> &) noexcept override {}
	log_buffer buffer{1 << 16};
};

ret_t make_buffer_log_module(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<buffer_log_module>();
	return {};
}

const qarn_module_descriptor buffer_log_module_descriptor{"log", MODULE_LOG, make_buffer_log_module};

class MonitorWithLogTest : public MonitorTest {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = MonitorTest::module_table();
		qarn_register(table, buffer_log_module_descriptor);
		return table;
	}
};

TEST_F(MonitorWithLogTest, TheJsonViewGivesTheBytesTheLogBufferHolds)
{
	auto &buffer = app->find<buffer_log_module>()->buffer;
	auto record = std::make_unique<log_entry>();
	record->append("a record to hold");
	ASSERT_TRUE(buffer.push(record));
	// Without this, an empty buffer would let the comparison below pass as 0 against 0.
	ASSERT_GT(buffer.get_bytes(), 0u);
	const json_ptr view = app->find<qarn_monitor>()->get_json();
	const auto parsed = nlohmann::ordered_json::parse(json_object_to_json_string(view.get()));
	EXPECT_EQ(parsed["log_buffer_bytes"], buffer.get_bytes());
	// After the platform's figures, before the other modules'.
	EXPECT_EQ(std::next(parsed.begin(), 10).key(), "log_buffer_bytes");
}

using MonitorDeathTest = MonitorTest;

TEST_F(MonitorDeathTest, MemoryAboveTheHardLimitStopsThePlayerNamingThatLimit)
{
	// This style runs the test binary again for the child process instead of only forking, which
	// matters when the parent already has other threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// In the second pair the hard limit lies below the soft one. 900 MiB is above both, and the
	// message still has to name 768.
	for (const auto &[soft, hard] : {std::pair{256, 768}, std::pair{800, 768}}) {
		set_limits(soft, hard);
		fake_memory.current_working_set = 900 * MIB;
		EXPECT_DEATH((void)run_task(qarn_monitor::CHECK_MEMORY_TASK),
			     "Panic: Hit hard memory limit: 900.00MB/768.00MB");
	}
}

TEST_F(MonitorTest, TheStatusCheckSetsOnlineStatePairingChannelAndData)
{
	struct status_case {
		bool online, paired;
		const char *pairing; // the pairing error's info
	};
	// These three names make up the pairing text "Front in Shop - Acme" expected in the first row.
	zone->soundzone_name = "Front";
	zone->location_name = "Shop";
	zone->account_name = "Acme";
	// An unpaired player reads "N/A" while online. Offline, the same state cannot be confirmed, so
	// the error is still set but its text leaves the pairing open.
	const status_case cases[] = {
		{true, true, "Front in Shop - Acme"},
		{true, false, "N/A"},
		{false, false, "May actually be paired, cannot reach QARN"},
	};
	for (const status_case &c : cases) {
		session->set_online_state(c.online ? online_state::online : online_state::offline, QARN_FFL);
		auth->paired = c.paired;
		ASSERT_FALSE(run_task(qarn_monitor::OTHER_CHECK_TASK));
		EXPECT_EQ(is_set(DEVICE_ERROR_ONLINE_STATE), !c.online);
		// rfind with position 0 tests for a prefix; the rest of the text holds a time that differs
		// from run to run.
		EXPECT_EQ(error_info(DEVICE_ERROR_ONLINE_STATE).rfind(c.online ? "Online since" : "Offline since UTC:", 0),
			  0u)
			<< error_info(DEVICE_ERROR_ONLINE_STATE);
		EXPECT_EQ(is_set(DEVICE_ERROR_PAIRED), !c.paired);
		EXPECT_EQ(error_info(DEVICE_ERROR_PAIRED), c.pairing);
		// No channel store and no collections in this player.
		EXPECT_TRUE(is_set(DEVICE_ERROR_CHANNEL_ASSIGNED));
		EXPECT_EQ(error_info(DEVICE_ERROR_CHANNEL_ASSIGNED), "No channel assigned");
		EXPECT_TRUE(is_set(DEVICE_ERROR_DOWNLOADED_DATA));
		EXPECT_EQ(error_info(DEVICE_ERROR_DOWNLOADED_DATA), "No data");
	}
}

TEST_F(MonitorTest, ANewOfflinePeriodSchedulesTheNetworkChecksOnce)
{
	const char *checks[] = {qarn_monitor::SERVICE_CHECK_TASK, qarn_monitor::CDN_CHECK_TASK,
				qarn_monitor::PROXY_CHECK_TASK};
	// Moves the three checks an hour away, so that a wait of 30 seconds seen later can only come
	// from the status check having rescheduled them.
	auto push_back_checks = [&] {
		for (const char *name : checks)
			ASSERT_FALSE(tm->run_in(name, 3600 * SEC, QARN_FFL));
	};
	push_back_checks();
	session->set_online_state(online_state::offline, QARN_FFL);
	ASSERT_FALSE(run_task(qarn_monitor::OTHER_CHECK_TASK));
	for (const char *name : checks)
		EXPECT_EQ(next_run_in(name), 30 * SEC) << name;

	push_back_checks();
	ASSERT_FALSE(run_task(qarn_monitor::OTHER_CHECK_TASK));
	for (const char *name : checks)
		EXPECT_EQ(next_run_in(name), 3600 * SEC) << "same period: " << name;

	// Online, then offline again a second later: a new period.
	clock.advance(SEC);
	session->set_online_state(online_state::online, QARN_FFL);
	ASSERT_FALSE(run_task(qarn_monitor::OTHER_CHECK_TASK));
	clock.advance(SEC);
	// The offset is in force just for the state change and is back at 0 before the task runs.
	set_clock_offset(2 * SEC);
	session->set_online_state(online_state::offline, QARN_FFL);
	set_clock_offset(0);
	ASSERT_FALSE(run_task(qarn_monitor::OTHER_CHECK_TASK));
	for (const char *name : checks)
		EXPECT_EQ(next_run_in(name), 30 * SEC) << "new period: " << name;
}

TEST_F(MonitorTest, OnlyErrorsWhoseDeadlinePassedAreClearedAutomatically)
{
	// The task compares with the time of its run.
	ASSERT_FALSE(errors->do_set_error(DEVICE_ERROR_PING_CDN, clock.wall - SEC, "due"));
	ASSERT_FALSE(errors->do_set_error(DEVICE_ERROR_PING_DNS, clock.wall + 3600 * SEC, "later"));
	// An error set without a deadline is never due, however often the task runs.
	ASSERT_FALSE(errors->set_error(DEVICE_ERROR_VALID_IP, "no deadline"));
	test::captured_log log;
	// The first run clears the overdue error. The two runs after it find nothing due, so the
	// record counted below must still appear just once.
	for (int run = 0; run < 3; ++run)
		ASSERT_FALSE(run_task(qarn_monitor::CLEAR_DUE_ERRORS_TASK));
	EXPECT_FALSE(is_set(DEVICE_ERROR_PING_CDN));
	EXPECT_TRUE(is_set(DEVICE_ERROR_PING_DNS));
	EXPECT_TRUE(is_set(DEVICE_ERROR_VALID_IP));
	EXPECT_EQ(test::count_containing(log, "Errors cleared automatically: DEVICE_ERROR_PING_CDN"), 1u);
}

TEST_F(MonitorTest, TheAddressCheckCountsNoLoopbackAddress)
{
	fake_addresses = {"lo: 127.0.0.1", "lo: ::1"};
	ASSERT_FALSE(run_task(qarn_monitor::IP_CHECK_TASK));
	EXPECT_TRUE(is_set(DEVICE_ERROR_VALID_IP));
	// Both entries are loopback addresses, one of each IP version, so nothing follows the colon.
	EXPECT_EQ(error_info(DEVICE_ERROR_VALID_IP), "Failed validating IP: ");
	fake_addresses = {"lo: 127.0.0.1", "eth0: 192.0.2.7", "eth0: 2001:db8::7"};
	ASSERT_FALSE(run_task(qarn_monitor::IP_CHECK_TASK));
	EXPECT_FALSE(is_set(DEVICE_ERROR_VALID_IP));
	// A passed check lists the addresses it counted, one to a line, with the loopback entry left
	// out.
	EXPECT_EQ(error_info(DEVICE_ERROR_VALID_IP), "eth0: 192.0.2.7\neth0: 2001:db8::7\n");
}

TEST_F(MonitorTest, TheServiceCheckWalksTheHostsAndSetsTheErrorOnEveryThirdFailure)
{
	ASSERT_FALSE(run_task(qarn_monitor::SERVICE_CHECK_TASK));
	// The two connectivity entries are the build and websocket hosts, which SetUp points at that
	// service. The order matters, because the walk stops at the first host that fails.
	EXPECT_EQ(seen(), (std::vector<std::string>{"content /.well-known/status", "api /.well-known/status",
						     "connectivity /.well-known/status", "connectivity /", "radio /",
						     "auth /"}));
	EXPECT_FALSE(is_set(DEVICE_ERROR_PING_TESSELMARK));
	for (const test::backend_request &r : backend->requests()) {
		// The player has a token at this point, but these requests must go out without it.
		EXPECT_EQ(r.header("authorization"), "") << r.path;
		EXPECT_EQ(r.method, "GET");
	}

	// The radio host fails: the auth host after it is not asked.
	for (int run = 1; run <= 4; ++run) {
		backend->reset();
		backend->script({{{"service", "radio"}, {"path", "/"}, {"status", 503}}});
		const ret_t result = run_task(qarn_monitor::SERVICE_CHECK_TASK);
		EXPECT_EQ(ret_code(result), T_FAIL_MONITOR);
		// The result's own code says only that the monitor failed. The cause has to stay attached,
		// either as the server error's code or as a further link in the chain.
		EXPECT_TRUE(ret_has_code(result, T_FAIL_SERVER_ERROR) || ret_chain_length(result) > 1);
		EXPECT_EQ(backend->requests("auth").size(), 0u) << run;
		// The successful run above leaves no failures behind, so runs 1 and 2 stay quiet and the
		// error is set from run 3 on.
		EXPECT_EQ(is_set(DEVICE_ERROR_PING_TESSELMARK), run >= 3) << run;
		if (run >= 3) {
			EXPECT_EQ(error_info(DEVICE_ERROR_PING_TESSELMARK), "Failed to connect to QARN");
		}
	}
	backend->reset();
	// One good run is enough to clear the error, although it took three failures to set it.
	ASSERT_FALSE(run_task(qarn_monitor::SERVICE_CHECK_TASK));
	EXPECT_FALSE(is_set(DEVICE_ERROR_PING_TESSELMARK));
}

TEST_F(MonitorTest, TheCdnCheckRunsOnlyTheServicesOwnChecks)
{
	const std::string probe = backend->url("connectivity") + "/probe/";
	const std::string port = std::to_string(backend->port("connectivity"));
	// Three of these seven checks are sent: GET, "Post" and "put", so the case of the method does
	// not matter. "delete" and the missing method are refused for the method. The last two are
	// refused for their URL: one names another host, the other uses plain http on the right port.
	backend->update({{"connectivity",
			  {{"checks",
			    {{{"url", probe + "204"}, {"method", "GET"}, {"expected_status", 204}},
			     {{"url", probe + "201"}, {"method", "Post"}, {"expected_status", 201}},
			     {{"url", probe + "200"}, {"method", "put"}, {"expected_status", 200}},
			     {{"url", probe + "200"}, {"method", "delete"}, {"expected_status", 200}},
			     {{"url", probe + "200"}, {"expected_status", 200}},
			     {{"url", "https://192.168.1.1:" + port + "/probe/200"}, {"method", "get"}, {"expected_status", 200}},
			     {{"url", "http://localhost:" + port + "/probe/200"}, {"method", "get"}, {"expected_status", 200}}}}}}});
	test::captured_log log;
	ASSERT_FALSE(run_task(qarn_monitor::CDN_CHECK_TASK));
	// The checks run side by side: their requests arrive in any order.
	std::vector<std::string> requests = seen();
	ASSERT_FALSE(requests.empty());
	// The first request fetches the list of checks and so is in a fixed place; only those after it
	// may arrive in any order and need sorting.
	std::sort(requests.begin() + 1, requests.end());
	EXPECT_EQ(requests, (std::vector<std::string>{"content /.well-known/connectivity", "connectivity /probe/200",
						      "connectivity /probe/201", "connectivity /probe/204"}));
	for (const test::backend_request &r : backend->requests("connectivity"))
		EXPECT_TRUE(r.problems.empty()) << r.path << " " << ::testing::PrintToString(r.problems);
	EXPECT_EQ(test::count_containing(log, "Unknown method 'delete' requested"), 1u);
	EXPECT_EQ(test::count_containing(log, "Unknown method '' requested"), 1u);
	EXPECT_EQ(test::count_containing(log, "Not a service URL, will not make request to 'https://192.168.1.1"), 1u);
	EXPECT_EQ(test::count_containing(log, "Not a service URL, will not make request to 'http://localhost"), 1u);
	// Refused checks do not count as failed: the run passes with four of the seven never sent.
	EXPECT_EQ(test::count_containing(log, "All CDN checks passed"), 1u);
}

TEST_F(MonitorTest, FailedCdnChecksSetTheErrorFromTheThirdInARow)
{
	// A check without its expected status never passes.
	backend->update({{"connectivity",
			  {{"checks", {{{"url", backend->url("connectivity") + "/probe/200"}, {"method", "get"}}}}}}});
	// The first two failures return an error but leave the device error alone; from the third on
	// it is set.
	for (int run = 1; run <= 4; ++run) {
		EXPECT_EQ(ret_code(run_task(qarn_monitor::CDN_CHECK_TASK)), FAIL) << run;
		EXPECT_EQ(is_set(DEVICE_ERROR_PING_CDN), run >= 3) << run;
	}
	EXPECT_EQ(error_info(DEVICE_ERROR_PING_CDN), "Failed to connect to CDN");
	// The failures are booked on the CDN error alone; the DNS error must stay resolved.
	EXPECT_FALSE(is_set(DEVICE_ERROR_PING_DNS));

	// The content host itself refuses; an empty list leaves it to that.
	backend->update({{"connectivity", {{"checks", json::array()}}}});
	backend->script({{{"service", "content"}, {"path", "/.well-known/connectivity"}, {"status", 404}}});
	EXPECT_TRUE(ret_has_code(run_task(qarn_monitor::CDN_CHECK_TASK), FAIL_REQUEST));
	// The error is still set from the four runs above, so this shows that a refused list does not
	// clear it.
	EXPECT_TRUE(is_set(DEVICE_ERROR_PING_CDN));
	// The scripted 404 was used up by the run before. This run gets the empty list, which counts
	// as passed and clears the error.
	ASSERT_FALSE(run_task(qarn_monitor::CDN_CHECK_TASK));
	EXPECT_FALSE(is_set(DEVICE_ERROR_PING_CDN));
	EXPECT_FALSE(is_set(DEVICE_ERROR_PING_DNS));
}

TEST_F(MonitorTest, TheProxyCheckTellsAnInterferingProxyFromAFailedLook)
{
	// The check has to send this id along as a request header, which is looked up below.
	app->get_config().set_string(config_level::RUNTIME, "dev-9", "device_id", nullptr);
	ASSERT_FALSE(run_task(qarn_monitor::PROXY_CHECK_TASK));
	EXPECT_FALSE(is_set(DEVICE_ERROR_PING_CERT));
	EXPECT_EQ(error_info(DEVICE_ERROR_PING_CERT), "OK, https: 1");
	const auto asked = backend->requests("connectivity");
	ASSERT_EQ(asked.size(), 1u);
	EXPECT_EQ(asked[0].header("x-tesselmark-deviceid"), "dev-9");
	EXPECT_FALSE(asked[0].header("x-tesselmark-player-version").empty());
	EXPECT_TRUE(asked[0].problems.empty());

	struct proxy_case {
		json reply;
		ret_code_t code;
		const char *error_text;
	};
	// Text in suspect_headers is what makes a reply count as an interfering proxy. An empty value,
	// a missing member and a body that cannot be used as JSON each give FAIL_MISS_DATA with a text
	// of their own. The device error is set in every row, so only the code and the text tell the
	// cases apart.
	const proxy_case cases[] = {
		{{{"status", 409}, {"json", {{"suspect_headers", "via: 1.1 squid"}}}}, T_FAIL_MONITOR,
		 "HTTPS Invalid proxy detected"},
		{{{"status", 409}, {"json", {{"suspect_headers", ""}}}}, FAIL_MISS_DATA, "No headers in json"},
		{{{"status", 502}, {"json", {{"other", 1}}}}, FAIL_MISS_DATA, "No suspect_headers in json"},
		{{{"status", 502}, {"body", "bad gateway"}}, FAIL_MISS_DATA, "Failed to reach test proxy, https: 0"},
		// Nested without end: no body, rather than a record the stack cannot write.
		{{{"status", 409}, {"body", R"({"suspect_headers":)" + test::nested_arrays(test::DEEP_NESTING) + "}"}},
		 FAIL_MISS_DATA, "Failed to reach test proxy, https: 0"},
		{{{"status", 409}, {"body", R"({"suspect_headers":)" + test::nested_objects(test::DEEP_NESTING) + "}"}},
		 FAIL_MISS_DATA, "Failed to reach test proxy, https: 0"},
	};
	for (const proxy_case &c : cases) {
		json rule = c.reply;
		rule["service"] = "connectivity";
		rule["path"] = "/check-proxy";
		backend->script({rule});
		// The message shows just the first 80 characters of the reply, as the deeply nested bodies
		// would flood the output.
		EXPECT_EQ(ret_code(run_task(qarn_monitor::PROXY_CHECK_TASK)), c.code) << c.reply.dump().substr(0, 80);
		EXPECT_TRUE(is_set(DEVICE_ERROR_PING_CERT));
		EXPECT_EQ(error_info(DEVICE_ERROR_PING_CERT), c.error_text);
	}
}

// A start or a bulk change of a large zone fills the request queue with
// the catalogue's fetches: the network's checks still run, and the box does
// not read as offline.
TEST_F(MonitorTest, TheNetworkChecksRunWhileTheRequestQueueIsFullOfCatalogueFetches)
{
	const std::string probe = backend->url("connectivity") + "/probe/";
	json checks = json::array();
	// More than the checks' reserve holds: the first ones run, the rest are
	// refused with one record.
	for (int i = 0; i < 20; ++i)
		checks.push_back({{"url", probe + "204"}, {"method", "get"}, {"expected_status", 204}});
	backend->update({{"connectivity", {{"checks", checks}}}});
	auto *requests = app->find<qarn_request_manager>();
	app->get_config().set_int(config_level::ARGUMENT, 3, "request", "max_parallel", nullptr);
	// The limit was changed after the start, so the manager is told of it by calling its event
	// handler directly.
	ASSERT_FALSE(requests->qarn_event_handler(app.get(), qarn_event{CONFIG_CHANGED, clock.wall, QARN_FFL, {}}));
	// A stalled reply keeps the fetches from finishing, so the queue stays full while the checks
	// run.
	backend->script({{{"service", "api"}, {"path", "/catalogue"}, {"stall", true}, {"times", 0}}});
	std::vector<std::shared_ptr<ret_t>> fetches;
	for (int i = 0; i < 6; ++i) {
		// Shared with the callback, which may run long after this loop has moved on. It starts as
		// an error, so that a fetch still waiting is not taken for a finished one.
		auto result = std::make_shared<ret_t>(QARN_RET(FAIL, "pending"));
		auto *root = new qarn_root_promise([result](qarn_root_promise *, const ret_t &r) { *result = r; },
						  QARN_FFL);
		auto fetch = std::make_shared<qarn_request>(backend->url("api") + "/catalogue");
		fetch->req.timeout = 60 * SEC;
		EXPECT_FALSE(requests->perform_promise(fetch, root, QARN_FFL));
		root->resolve({});
		fetches.push_back(result);
	}
	// The last of the six fetches has to be turned away; otherwise the queue is not full and the
	// rest of the test proves nothing.
	ASSERT_TRUE(ret_has_code(*fetches.back(), FAIL_REQUEST_QUEUE_FULL)) << "the queue is full";

	test::captured_log log;
	for (int run = 1; run <= 3; ++run) {
		for (const char *task : {qarn_monitor::SERVICE_CHECK_TASK, qarn_monitor::CDN_CHECK_TASK,
					 qarn_monitor::PROXY_CHECK_TASK}) {
			// Each check must pass in all three runs. Three is also the number of failures in a
			// row that would set the service and CDN errors looked at below.
			const ret_t result = run_task(task);
			EXPECT_FALSE(result) << task << ": " << ret_to_string(result);
		}
	}
	for (int32_t code : {DEVICE_ERROR_PING_TESSELMARK, DEVICE_ERROR_PING_CDN, DEVICE_ERROR_PING_CERT})
		EXPECT_FALSE(is_set(code)) << code;
	// The checks must not run into the parallel limit that holds back the fetches.
	EXPECT_EQ(test::count_containing(log, "Maximum number of parallel"), 0u);
	// Each run makes 15 requests to this host, 45 in all. The status looks and the proxy request
	// are counted apart from the twelve checks.
	EXPECT_EQ(backend->requests("connectivity").size(), 3 * (2 + 12 + 1u))
		<< "the connectivity host's two status looks, its twelve checks and the proxy's";
	// Eight of the twenty checks are refused in each run but share one record, so three runs leave
	// three.
	EXPECT_EQ(test::count_containing(log, "More than 12 checks, will not make request"), 3u);
	EXPECT_EQ(requests->running_count() - requests->network_checks_running(), 4u) << "the fetches still wait";
	// The back end outlives this test, so the long list is emptied here.
	backend->update({{"connectivity", {{"checks", json::array()}}}});
}

// The longest record a reply may make: the cut text, its marker and the
// record's own words around it.
constexpr size_t RECORD_BOUND = 2 * LOG_TEXT_MAX_BYTES;

// Returns 0 when nothing was logged, which would meet any upper bound. Both callers therefore also
// count the record they expect.
size_t longest_record(test::captured_log &log)
{
	size_t longest = 0;
	for (const test::captured_log::record &r : log.records())
		longest = std::max(longest, r.text.size());
	return longest;
}

TEST_F(MonitorTest, HugeOrMistypedCdnChecksMakeOneBoundedRecord)
{
	// A single URL of this length, repeated 200 times, would make some 600,000 bytes if the record
	// quoted each one.
	const std::string long_url = "https://" + std::string(3000, 'x') + ".example/probe";
	json checks = json::array();
	for (int i = 0; i < 200; ++i)
		checks.push_back({{"url", long_url}, {"method", "delete"}, {"expected_status", 200}});
	// Every field of a check with a type no check has, out of range or
	// missing: refused with the others, never read as something else.
	const json odd_values[] = {nullptr, 1e308, -1, json::array(), json::object(), "9223372036854775808", true};
	// Each of the seven values gives two checks, once as the URL and once as method and status
	// together. With the 200 before and the three entries after, the list has 217 entries, none of
	// which may lead to a request.
	for (const json &odd : odd_values) {
		checks.push_back({{"url", odd}, {"method", "get"}, {"expected_status", 200}});
		checks.push_back({{"url", long_url}, {"method", odd}, {"expected_status", odd}});
	}
	checks.push_back(json::object());
	checks.push_back(nullptr);
	checks.push_back(std::string(100000, 'c'));
	backend->update({{"connectivity", {{"checks", checks}}}});
	test::captured_log log;
	// A list without one usable check is not a failure: the run succeeds though nothing is sent.
	ASSERT_FALSE(run_task(qarn_monitor::CDN_CHECK_TASK));
	EXPECT_EQ(backend->requests("connectivity").size(), 0u);
	EXPECT_EQ(test::count_containing(log, "will not make request"), 1u);
	EXPECT_LE(longest_record(log), RECORD_BOUND);
	backend->update({{"connectivity", {{"checks", json::array()}}}});
}

TEST_F(MonitorTest, AHugeSuspectHeadersReplyIsCutInTheRecordAndTheResult)
{
	json members = json::object();
	for (int i = 0; i < 2000; ++i)
		members["header-" + std::to_string(i)] = std::string(40, 'v');
	// The reply may hold something other than a string here, so the cut is tried on a long string,
	// on an object of 2000 members and on an array holding that object twice.
	const json suspects[] = {std::string(200000, 's'), members, json::array({members, members})};
	for (const json &suspect : suspects) {
		backend->script({{{"service", "connectivity"},
				  {"path", "/check-proxy"},
				  {"status", 409},
				  {"json", {{"suspect_headers", suspect}}}}});
		test::captured_log log;
		const ret_t result = run_task(qarn_monitor::PROXY_CHECK_TASK);
		EXPECT_EQ(ret_code(result), T_FAIL_MONITOR);
		// The device error's text is fixed, whatever the reply held.
		EXPECT_EQ(error_info(DEVICE_ERROR_PING_CERT), "HTTPS Invalid proxy detected");
		// The returned result has to be cut as well as the log record, because callers print it
		// whole, as ret_to_string does here.
		EXPECT_LE(ret_to_string(result).size(), RECORD_BOUND);
		EXPECT_EQ(test::count_containing(log, "Invalid proxy detected: '"), 1u);
		EXPECT_LE(longest_record(log), RECORD_BOUND);
	}
}

} // namespace
} // namespace qarn
