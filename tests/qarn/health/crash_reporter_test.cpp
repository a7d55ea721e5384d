// The crash reporter: its address, its scope, a panic in a forked child
// whose report the next start sends to the loopback error-report service,
// and the test event.

#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/health/crash_dsn.h"
#include "qarn/health/crash_envelope.h"
#include "qarn/health/crash_reporter.h"
#include "qarn/health/exception_handler.h"
#include "qarn/log/log_secrets.h"
#include "qarn/request/request_manager.h"
#include "tests/qarn/health/health_fixture.h"
#include "tests/support/log_search.h"
#include "util/panic.h"
#include "util/unique_fd.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

using json = nlohmann::json;

constexpr const char *KEY = "0123456789abcdef0123456789abcdef";
constexpr const char *PROJECT = "42";

TEST(CrashDsn, OnlyAKeyedProjectAddressNamesAnEndpoint)
{
	struct dsn_case {
		const char *text;
		const char *url; // empty: not valid
	};
	const dsn_case cases[] = {
		{"https://abc123@errors.example.invalid/42", "https://errors.example.invalid/api/42/envelope/"},
		{"https://abc123@errors.example.invalid:8443/sub/7/", "https://errors.example.invalid:8443/sub/api/7/envelope/"},
		{"http://abc123@127.0.0.1:9000/1", "http://127.0.0.1:9000/api/1/envelope/"},
		{"https://abc123@errors.example.invalid:443/42", "https://errors.example.invalid/api/42/envelope/"},
		{"", ""},
		{"https://errors.example.invalid/42", ""},		 // no key
		{"https://abc123@errors.example.invalid/project", ""}, // no numeric project
		{"https://abc123@errors.example.invalid/", ""},
		{"ftp://abc123@errors.example.invalid/42", ""},
		{"https://ab/c@errors.example.invalid/42", ""},
		{"https://abc123@errors.example.invalid/42?x=1", ""},
	};
	for (const dsn_case &c : cases) {
		const crash_dsn dsn = parse_crash_dsn(c.text);
		EXPECT_EQ(dsn.envelope_url(), c.url) << c.text;
		EXPECT_EQ(dsn.valid(), *c.url != '\0') << c.text;
		if (dsn.valid()) {
			EXPECT_EQ(dsn.auth_header(), "Sentry sentry_version=7, sentry_client=vantrel-corvo/1.0, sentry_key=abc123");
		}
	}
}

class CrashReporterTest : public test::health_fixture {
protected:
	static void SetUpTestSuite()
	{
		backend = std::make_unique<test::backend_peer>(json{{"crash_keys", {{KEY, PROJECT}}}});
	}
	static void TearDownTestSuite() { backend.reset(); }

	void SetUp() override
	{
		health_fixture::SetUp();
		backend->reset();
		log_dir = std::filesystem::path(dir) / "logs";
		dsn = std::string("https://") + KEY + "@localhost:" + std::to_string(backend->port("ingest")) + "/" + PROJECT;
	}

	// Starts the player with crash reporting to the loopback service.
	void start_reporting(bool enabled = true, bool sessions = true)
	{
		start([this, enabled, sessions](qarn_application &a) {
			qarn_config &config = a.get_config();
			config.set_string(config_level::ARGUMENT, dsn, "exception_handler", "sentry_dsn", nullptr);
			config.set_bool(config_level::ARGUMENT, enabled, "exception_handler", "enabled", nullptr);
			config.set_bool(config_level::ARGUMENT, sessions, "exception_handler", "track_sessions", nullptr);
			config.set_string(config_level::ARGUMENT, log_dir.string(), "log_dir", nullptr);
		});
	}

	void restart()
	{
		quit_and_shut_down(*app);
		app.reset();
		start_reporting();
	}

	std::vector<std::string> queued_reports() const
	{
		std::vector<std::string> out;
		if (std::filesystem::exists(log_dir))
			for (const auto &entry : std::filesystem::directory_iterator(log_dir))
				if (entry.path().extension() == ".envelope")
					out.push_back(entry.path().string());
		return out;
	}

	// The items of type kind ("event", "session") that the service
	// accepted, as it received them.
	std::vector<json> received(const std::string &kind)
	{
		std::vector<json> out;
		for (const test::backend_request &r : backend->requests("ingest")) {
			EXPECT_EQ(r.status, 200) << ::testing::PrintToString(r.problems);
			EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
			EXPECT_EQ(r.header("authorization"), "");
			for (size_t at = r.body.find('\n') + 1; at > 0 && at < r.body.size();) {
				const size_t end = r.body.find('\n', at);
				const json item = json::parse(r.body.substr(at, end - at));
				const size_t length = item.at("length").get<size_t>();
				if (item["type"] == kind)
					out.push_back(json::parse(r.body.substr(end + 1, length)));
				at = end + 1 + length + 1;
			}
		}
		return out;
	}
	std::vector<json> received_events() { return received("event"); }

	// Every request the player started has its answer, so the service's
	// journal holds them all: sends go out in parallel and are answered in
	// any order, so one send's arrival says nothing of another's.
	bool all_answered()
	{
		auto *requests = app->find<qarn_request_manager_interface>();
		return requests == nullptr || requests->is_finished();
	}

	// A zone with names, a breadcrumb and a secret the log masks; then the
	// crash in a forked child, which must leave one report that holds no
	// secret, and a next start that sends i The event that start sen
	json crash_and_send(const std::function<void()> &crash)
	{
		start_reporting();
		zone->device_id = "a1b2c3";
		zone->soundzone_name = "Front counter";
		zone->account_name = "Acme Bakery";
		EXPECT_FALSE(app->fire_event_synchronously(qarn_event{UPDATE_SOUNDZONE, qarn_now(), QARN_FFL, {}}));
		set_log_secrets("crash-test", {"hunter2-secret"});
		// As the crash reporter's log handler hands over each record.
		log_entry record;
		record.tags = LOG_CORVO;
		record.severity = log_severity::WARN;
		record.append("before the fall, token hunter2-secret");
		qarn_sentry_add_log_breadcrumb(record);

		const pid_t child = fork();
		EXPECT_GE(child, 0);
		if (child == 0) {
			crash();
			std::_Exit(0);
		}
		int status = 0;
		EXPECT_EQ(waitpid(child, &status, 0), child);
		EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		set_log_secrets("crash-test", {});
		const std::vector<std::string> left = queued_reports();
		EXPECT_EQ(left.size(), 1u);
		for (const std::string &path : left)
			EXPECT_EQ(test::read_text(path).find("hunter2-secret"), std::string::npos);
		EXPECT_TRUE(backend->requests("ingest").empty());

		restart();
		EXPECT_TRUE(run_until([&] { return queued_reports().empty() && all_answered() && !received_events().empty(); }))
			<< ::testing::PrintToString(queued_reports());
		const std::vector<json> events = received_events();
		if (events.size() != 1u) {
			ADD_FAILURE() << events.size() << " events";
			return json::object();
		}
		const json &event = events[0];
		EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
		EXPECT_EQ(event["tags"]["DeviceId"], "a1b2c3");
		// Ids only: no name of the zone, its location or its accoun
		for (const char *name : {"SoundZoneName", "AccountName", "LocationName"})
			EXPECT_FALSE(event["tags"].contains(name)) << name;
		EXPECT_EQ(event["user"], (json{{"id", "a1b2c3"}}));
		EXPECT_EQ(event["contexts"]["runtime"]["name"], "Corvo");
		bool crumb = false;
		for (const json &b : event["breadcrumbs"]["values"])
			if (b["message"].get<std::string>().rfind("before the fall", 0) == 0) {
				crumb = true;
				EXPECT_EQ(b["category"], "corvo");
				EXPECT_EQ(b["level"], "warning");
			}
		EXPECT_TRUE(crumb) << event["breadcrumbs"];
		// The run that crashed ended its session so; the parent's own run exited.
		std::vector<std::string> statuses;
		for (const json &update : received("session")) {
			statuses.push_back(update["status"]);
			EXPECT_EQ(update["did"], "a1b2c3");
			const std::string started = update["started"], ended = update["timestamp"];
			EXPECT_TRUE(std::regex_match(ended, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
				<< ended;
			EXPECT_LE(started, ended);
		}
		EXPECT_NE(std::find(statuses.begin(), statuses.end(), "crashed"), statuses.end())
			<< ::testing::PrintToString(statuses);
		for (const test::backend_request &sent : backend->requests("ingest")) {
			EXPECT_EQ(sent.header("content-type"), "application/x-sentry-envelope");
			EXPECT_NE(sent.header("x-sentry-auth").find("sentry_key=" + std::string(KEY)), std::string::npos);
		}
		return event;
	}

	std::filesystem::path log_dir;
	std::string dsn;
};

TEST_F(CrashReporterTest, APanicLeavesAReportThatTheNextStartSends)
{
	// The panic ends in a fault, which files no second report.
	const std::string shown = ::testing::TempDir() + "panic_stderr_" + std::to_string(getpid()) + ".txt";
	const json event = crash_and_send([&shown] {
		// What standard error shows passes the same masking as the report.
		if (std::freopen(shown.c_str(), "w", stderr) == nullptr)
			std::_Exit(3);
		qarn_panic(QARN_FFL, "the floor gave way, password hunter2-secret");
	});
	EXPECT_EQ(event["level"], "error");
	EXPECT_EQ(event["logger"], "corvo");
	EXPECT_EQ(event["message"]["formatted"].get<std::string>().rfind("Panic: the floor gave way", 0), 0u);
	const std::string text = test::read_text(shown);
	EXPECT_NE(text.find("Panic: the floor gave way"), std::string::npos) << text;
	EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
	std::filesystem::remove(shown);
}

TEST_F(CrashReporterTest, AFatalSignalLeavesAReportThatTheNextStartSends)
{
	const json event = crash_and_send([] { std::raise(SIGSEGV); });
	EXPECT_EQ(event["level"], "fatal");
	EXPECT_EQ(event["logger"], "corvo");
	EXPECT_EQ(event["message"]["formatted"], "Fatal signal SIGSEGV");
}

TEST_F(CrashReporterTest, AFatalErrorIsFiledAndTheSessionEndsOnceCountingIt)
{
	start_reporting();
	const std::string release = session->get_config().get_string("corvo_version", "release", nullptr);
	qarn_sentry_add_breadcrumb("stock taken");
	::testing::internal::CaptureStderr();
	qarn_sentry_fatal("the shelf tipped", QARN_FFL);
	EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Fatal: the shelf tipped at ", 0), 0u);
	EXPECT_EQ(queued_reports().size(), 1u);

	qarn_sentry_end_session();
	qarn_sentry_end_session();
	ASSERT_TRUE(run_until([&] { return all_answered() && !backend->requests("ingest").empty(); }));
	drain();
	const std::vector<json> updates = received("session");
	ASSERT_EQ(updates.size(), 1u);
	const json &update = updates[0];
	EXPECT_EQ(update["status"], "exited");
	EXPECT_EQ(update["errors"], 1);
	EXPECT_EQ(update["init"], true);
	EXPECT_EQ(update["sid"].get<std::string>().size(), 32u);
	EXPECT_GE(update["duration"].get<double>(), 0.0);
	EXPECT_EQ(update["attrs"]["release"], release);
	EXPECT_TRUE(received_events().empty());

	// The fatal error's report leaves with the next start.
	backend->reset();
	restart();
	ASSERT_TRUE(run_until([&] { return queued_reports().empty() && all_answered() && !received_events().empty(); }));
	const json event = received_events().at(0);
	EXPECT_EQ(event["level"], "error");
	EXPECT_EQ(event["message"]["formatted"].get<std::string>().rfind("Fatal: the shelf tipped at ", 0), 0u);
	EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
	const json &crumbs = event["breadcrumbs"]["values"];
	EXPECT_TRUE(std::any_of(crumbs.begin(), crumbs.end(), [](const json &b) {
		return b["message"] == "stock taken" && !b.contains("category") && !b.contains("level");
	})) << crumbs;
}

TEST_F(CrashReporterTest, WithoutSessionTrackingNoSessionIsSent)
{
	start_reporting(true, false);
	qarn_sentry_end_session();
	drain();
	EXPECT_TRUE(backend->requests("ingest").empty());
}

// Reports that could never be sent are not kept.
TEST_F(CrashReporterTest, WithoutAValidAddressACrashLeavesNoReport)
{
	dsn = "https://errors.example.invalid/42";
	start_reporting();
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		std::raise(SIGSEGV);
		std::_Exit(0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	qarn_sentry_fatal("the shelf tipped", QARN_FFL);
	EXPECT_TRUE(queued_reports().empty());
}

// While the service cannot be reached reports pile up: the start keeps
// the newest ten, and a file a crash left half-written goes.
TEST_F(CrashReporterTest, TheStartSendsOnlyTheNewestReportsAndDropsCutOnes)
{
	std::filesystem::create_directories(log_dir);
	for (int i = 10; i < 22; ++i) {
		const json event = make_message_event("error", "corvo", "old " + std::to_string(i), {}, {0x1234}, qarn_now());
		std::ofstream(log_dir / (std::to_string(i) + ".envelope")) << make_event_envelope(event, qarn_now());
	}
	std::ofstream(log_dir / "30.envelope.tmp") << "{\"event_id\":";
	start_reporting();
	// A report's file goes once the service has answered it: the folder
	// empties when every send is over. Reading the service's journal on
	// each turn of the loop instead took most of the processor the sends
	// needed, and a loaded machine reached the bound.
	ASSERT_TRUE(run_until([&] { return queued_reports().empty() && all_answered(); }))
		<< ::testing::PrintToString(queued_reports());
	const std::vector<json> events = received_events();
	ASSERT_EQ(events.size(), 10u);
	std::vector<std::string> messages;
	for (const json &event : events)
		messages.push_back(event["message"]["formatted"]);
	std::sort(messages.begin(), messages.end());
	EXPECT_EQ(messages.front(), "old 12");
	EXPECT_FALSE(std::filesystem::exists(log_dir / "30.envelope.tmp"));
}

// A queued file far larger than any report is not read into memory: it
// goes with a record, and the reports beside it are sent.
TEST_F(CrashReporterTest, TheStartDropsAQueuedFileLargerThanAnyReport)
{
	std::filesystem::create_directories(log_dir);
	const json event = make_message_event("error", "corvo", "kept", {}, {0x1234}, qarn_now());
	std::ofstream(log_dir / "10.envelope") << make_event_envelope(event, qarn_now());
	std::ofstream(log_dir / "11.envelope") << make_event_envelope(event, qarn_now())
					       << std::string(300 * 1024, ' ');
	test::captured_log log;
	start_reporting();
	ASSERT_TRUE(run_until([&] { return queued_reports().empty() && all_answered() && received_events().size() == 1; }))
		<< ::testing::PrintToString(queued_reports());
	EXPECT_EQ(received_events()[0]["message"]["formatted"], "kept");
	bool logged = false;
	for (const std::string &text : log.texts(LOG_CORVO, log_severity::WARN))
		logged |= text.starts_with("Dropping crash report ") &&
			  text.find("11.envelope of 307") != std::string::npos;
	EXPECT_TRUE(logged);
}

// What lies in the folder under a report's name without being a report file
// is neither waited on (a FIFO's open waits for a writer) nor followed (a
// link could lead to any file of the box, which would go to the service).
TEST_F(CrashReporterTest, TheStartNeitherWaitsOnNorFollowsWhatIsNoReportFile)
{
	std::filesystem::create_directories(log_dir);
	const json event = make_message_event("error", "corvo", "kept", {}, {0x1234}, qarn_now());
	std::ofstream(log_dir / "10.envelope") << make_event_envelope(event, qarn_now());
	const std::string fifo = (log_dir / "11.envelope").string();
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	const std::filesystem::path elsewhere = log_dir.parent_path() / "not-a-report.txt";
	std::ofstream(elsewhere) << make_event_envelope(
		make_message_event("error", "corvo", "followed", {}, {0x1234}, qarn_now()), qarn_now());
	std::filesystem::create_symlink(elsewhere, log_dir / "12.envelope");
	// Lets a start that waits on the FIFO go on, so the test fails rather
	// than hangs.
	std::atomic<bool> started{false};
	std::atomic<bool> waited{false};
	std::thread writer([&] {
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (!started.load() && std::chrono::steady_clock::now() < give_up)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (started.load())
			return;
		waited.store(true);
		if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
			::close(fd);
	});
	test::captured_log log;
	start_reporting();
	started.store(true);
	writer.join();
	EXPECT_FALSE(waited.load()) << "the start waited on a FIFO";
	ASSERT_TRUE(run_until([&] { return all_answered() && received_events().size() == 1; }));
	EXPECT_EQ(received_events()[0]["message"]["formatted"], "kept");
	int removed = 0;
	for (const std::string &text : log.texts(LOG_CORVO, log_severity::WARN))
		removed += text.starts_with("Removed ") && text.ends_with(" from the crash folder: it is no report file");
	EXPECT_EQ(removed, 2);
	std::filesystem::remove(elsewhere);
}

// What is no report file under a report's name goes at the first start with
// one record each, a link without what it leads to and a folder with files
// without its files, and the next start has nothing to say of it.
TEST_F(CrashReporterTest, WhatIsNoReportFileGoesOnceAndTheNextStartSaysNothingOfIt)
{
	std::filesystem::create_directories(log_dir);
	const std::filesystem::path elsewhere = log_dir.parent_path() / "not-a-report.txt";
	std::ofstream(elsewhere) << "kept";
	std::filesystem::create_symlink(elsewhere, log_dir / "11.envelope");
	ASSERT_EQ(::mkfifo((log_dir / "12.envelope").c_str(), 0600), 0);
	std::filesystem::create_directory(log_dir / "13.envelope");
	std::filesystem::create_directories(log_dir / "14.envelope" / "inside");
	std::ofstream(log_dir / "14.envelope" / "inside" / "file") << "kept";
	const auto start_and_send = [&](const char *message) {
		const json event = make_message_event("error", "corvo", message, {}, {0x1234}, qarn_now());
		std::ofstream(log_dir / "10.envelope") << make_event_envelope(event, qarn_now());
		test::captured_log log;
		if (app)
			restart();
		else
			start_reporting();
		// The reports are sent after the folder was looked through.
		EXPECT_TRUE(run_until([&] { return queued_reports().empty() && all_answered(); }))
			<< ::testing::PrintToString(queued_reports());
		std::vector<std::string> about_folder;
		for (const std::string &text : log.texts(LOG_CORVO, log_severity::WARN))
			if (text.find(log_dir.string()) != std::string::npos)
				about_folder.push_back(text);
		return about_folder;
	};
	const std::vector<std::string> first = start_and_send("first");
	EXPECT_EQ(first.size(), 4u) << ::testing::PrintToString(first);
	EXPECT_EQ(test::read_text(elsewhere.string()), "kept");
	EXPECT_EQ(test::read_text((log_dir / "14.envelope.aside" / "inside" / "file").string()), "kept");
	EXPECT_TRUE(start_and_send("second").empty());
	EXPECT_EQ(received_events().size(), 2u);
	std::filesystem::remove(elsewhere);
}

// A folder the player cannot write, as root too: without the write bits and,
// for root, which ignores them, immutable. Skips where the file system keeps
// no such flag.
class read_only_folder {
public:
	explicit read_only_folder(std::filesystem::path path) : path_(std::move(path))
	{
		std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
		if (::geteuid() != 0)
			return;
		const unique_fd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		int flags = 0;
		immutable_ = fd.is_valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
			     (flags |= FS_IMMUTABLE_FL, ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0);
		usable_ = immutable_;
	}
	~read_only_folder()
	{
		if (immutable_) {
			const unique_fd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
			int flags = 0;
			if (fd.is_valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
				flags &= ~FS_IMMUTABLE_FL;
				(void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
			}
		}
		std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
	}
	read_only_folder(const read_only_folder &) = delete;
	read_only_folder &operator=(const read_only_folder &) = delete;

	bool usable() const noexcept { return usable_; }

private:
	const std::filesystem::path path_;
	bool immutable_ = false;
	bool usable_ = true;
};

// A report that could not be removed once sent would go again at every
// start: in a folder the player cannot write it stays unsent, with one
// record a start, and goes once the folder takes removals again.
TEST_F(CrashReporterTest, AReportInAReadOnlyFolderIsNotSentAgainAtEveryStart)
{
	std::filesystem::create_directories(log_dir);
	const json event = make_message_event("error", "corvo", "kept in a read-only folder", {}, {0x1234}, qarn_now());
	std::ofstream(log_dir / "10.envelope") << make_event_envelope(event, qarn_now());
	const auto reports_sent = [&] {
		size_t n = 0;
		for (const json &e : received_events())
			n += e["message"]["formatted"] == "kept in a read-only folder" ? 1 : 0;
		return n;
	};
	// The test event is sent after whatever the start sent, but each send
	// has a connection of its own and they may arrive in any order: once
	// every request has its answer and the test event is in, every send of
	// the start is in too. The records of the folder and the reports sent.
	const auto start_and_settle = [&] {
		test::captured_log log;
		if (app)
			restart();
		else
			start_reporting();
		qarn_sentry_send_test_event();
		EXPECT_TRUE(run_until([&] {
			if (!all_answered())
				return false;
			const std::vector<json> events = received_events();
			return std::any_of(events.begin(), events.end(),
					   [](const json &e) { return e["message"]["formatted"] == "Test message"; });
		}));
		const std::pair<size_t, size_t> seen{test::count_containing(log, "not writable"), reports_sent()};
		backend->reset();
		return seen;
	};
	{
		const read_only_folder read_only(log_dir);
		if (!read_only.usable())
			GTEST_SKIP() << "The file system keeps no immutable flag, which root would obey";
		for (int start = 0; start < 2; ++start) {
			SCOPED_TRACE(start);
			EXPECT_EQ(start_and_settle(), std::make_pair(size_t{1}, size_t{0}));
		}
		EXPECT_EQ(queued_reports().size(), 1u);
	}
	EXPECT_EQ(start_and_settle(), std::make_pair(size_t{0}, size_t{1}));
	EXPECT_TRUE(run_until([&] { return queued_reports().empty(); }));
}

TEST_F(CrashReporterTest, TheTestEventIsSentUntilShutdownStarts)
{
	start_reporting();
	qarn_cmd_def def;
	ASSERT_FALSE(app->find<qarn_cmd_interface>()->get_def("send_sentry_event", def));
	EXPECT_EQ(def.flags, CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
	ret_t answer = QARN_RET(FAIL, "no answer");
	def.handler({}, [&](const ret_t &r) { answer = r; });
	EXPECT_FALSE(answer);
	ASSERT_TRUE(run_until([&] { return all_answered() && !backend->requests("ingest").empty(); }));
	const std::vector<json> events = received_events();
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0]["level"], "info");
	EXPECT_EQ(events[0]["logger"], "manual");
	EXPECT_EQ(events[0]["message"]["formatted"], "Test message");

	backend->reset();
	test::captured_log log;
	ASSERT_FALSE(app->fire_event_synchronously(qarn_event{SHUTDOWN_INITIALIZED, qarn_now(), QARN_FFL, {}}));
	def.handler({}, [&](const ret_t &r) { answer = r; });
	drain();
	EXPECT_FALSE(answer);
	EXPECT_TRUE(backend->requests("ingest").empty());
	EXPECT_EQ(test::count_containing(log, "Failed to send envelope since sentry transport is not enabled"), 1u);
}

TEST_F(CrashReporterTest, SwitchedOffThereIsNoReporterAndTheCommandStillAnswers)
{
	test::captured_log log;
	start_reporting(false);
	EXPECT_FALSE(app->find<qarn_exception_handler>()->has_crash_reporter());
	EXPECT_EQ(test::count_containing(log, "qarn_exception_handler is disabled."), 1u);
	ret_t answer = QARN_RET(FAIL, "no answer");
	qarn_cmd_def def;
	ASSERT_FALSE(app->find<qarn_cmd_interface>()->get_def("send_sentry_event", def));
	def.handler({}, [&](const ret_t &r) { answer = r; });
	drain();
	EXPECT_FALSE(answer);
	EXPECT_TRUE(backend->requests("ingest").empty());
}

TEST_F(CrashReporterTest, DumpsAreNamedFromSanitisedIdsInsideTheWorkingDirectory)
{
	start_reporting();
	auto *handler = app->find<qarn_exception_handler>();
	ASSERT_NE(handler, nullptr);
	const std::string build = session->get_corvo_build();
	struct prefix_case {
		std::string device_id, zone_id, prefix;
	};
	const prefix_case cases[] = {
		{"a1b2c3d4e5f6", "sz1", "device_id_a1b2c3d4e5f6_" + build + "_"},
		{"", "sz1", "sz_id_sz1_" + build + "_"},
		{"", "", "unknown_-_" + build + "_"},
		{"../../etc/x y", "", "device_id_.._.._etc_x_y_" + build + "_"},
	};
	for (const prefix_case &c : cases) {
		zone->device_id = c.device_id;
		zone->soundzone_id = c.zone_id;
		ASSERT_FALSE(app->fire_event_synchronously(qarn_event{AUTHENTICATION_DONE, qarn_now(), QARN_FFL, {}}));
		EXPECT_EQ(handler->name_prefix(), c.prefix);
	}

	const std::filesystem::path work = std::filesystem::path(dir) / "work";
	std::filesystem::create_directories(work);
	const std::filesystem::path before = std::filesystem::current_path();
	std::filesystem::current_path(work);
	QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("a line for the dump");
	const ret_t logged = handler->dump_log();
	const ret_t modules = handler->dump_modules_json();
	std::filesystem::current_path(before);
	ASSERT_FALSE(logged);
	ASSERT_FALSE(modules);
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(work))
		names.push_back(entry.path().filename().string());
	// This player has no log module: its log dump writes nothing.
	ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
	EXPECT_EQ(names[0].rfind("device_id_.._.._etc_x_y_" + build + "__", 0), 0u) << names[0];
	EXPECT_TRUE(names[0].ends_with(".dmp.json")) << names[0];
	EXPECT_TRUE(json::parse(test::read_text(work / names[0])).is_array());
}

} // namespace
} // namespace qarn
