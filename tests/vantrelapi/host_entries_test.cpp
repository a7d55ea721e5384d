// The host's calls at the player's edges, made in this process under the
// sanitizers as a C host makes them: records of another version's layout,
// a second player, a free from the log callback, a free while another host
// thread waits inside an entry, host threads pairing at once, and a start
// that fails. The players reach only the loopback back end.

#include "tests/support/backend.h"
#include "tests/support/plan_items.h"
#include "tests/support/socket_peers.h"
#include "tests/vantrelapi/demo_host.h"
#include "tools/host/host_audio.h"
#include "util/clock.h"
#include "vantrelapi/vantrel_context.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {
namespace {

using json = nlohmann::json;

// Where a record of another layout would hold integers: never to be read.
const char *const WILD = reinterpret_cast<const char *>(uintptr_t{8});

class HostEntries : public ::testing::Test {
protected:
	static void SetUpTestSuite() { peer_ = new backend(demo_world()); }
	static void TearDownTestSuite()
	{
		delete peer_;
		peer_ = nullptr;
	}

	void SetUp() override
	{
		peer_->reset();
		host_audio_init(&audio);
		const std::string path = (dir.path() / "backend.json").string();
		write_development_file(*peer_, path);
		::setenv("VANTREL_DEVELOPMENT_BACKEND", path.c_str(), 1);
		cache = (dir.path() / "cache").string();
	}
	void TearDown() override { ::unsetenv("VANTREL_DEVELOPMENT_BACKEND"); }

	vantrel_config_v5_t record(bool soft_pair = false)
	{
		vantrel_config_v5_t r = demo_record(audio, cache);
		if (soft_pair) {
			r.vendor_hardware_id = nullptr;
			r.vendor_secret = nullptr;
		}
		return r;
	}

	// The service keeps each request to path waiting for seconds before it
	// answers (a request held for good would hold the player's end too).
	static void delay(const char *service, const char *path)
	{
		peer_->script({{{"service", service}, {"path", path}, {"delay_ms", 4000}, {"times", 0}}});
	}
	// Within a bound of real time; false at the bound.
	static bool wait_until(const std::function<bool()> &done)
	{
		const real_deadline deadline(60 * NS_PER_SEC);
		while (!done()) {
			if (deadline.passed())
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	}
	static bool requested(const char *service, const char *path)
	{
		for (const backend_request &r : peer_->requests(service))
			if (r.path == path)
				return true;
		return false;
	}

	// Whether a request to service had part in its body.
	static bool sent(const char *service, const std::string &part)
	{
		for (const backend_request &r : peer_->requests(service))
			if (r.body.find(part) != std::string::npos)
				return true;
		return false;
	}

	static backend *peer_;
	scratch_dir dir;
	std::string cache;
	host_audio audio{};
};

backend *HostEntries::peer_ = nullptr;

// Each table's create given a record whose version words name another
// version: refused with 1 and the "Non matching" line, its text fields
// (pointers into nothing) never read. A crash fails the child. No back end:
// each child runs the test anew and ends by exit, which would leave a back
// end's folder behind.
TEST(HostEntryVersions, ARecordOfAnotherVersionIsRefusedBeforeItsFieldsAreRead)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto refused = [](const std::string &expected, auto create) {
		testing::internal::CaptureStdout();
		vantrel *context = nullptr;
		const int32_t code = create(&context);
		const std::string out = testing::internal::GetCapturedStdout();
		std::fprintf(stderr, "%s", out.c_str());
		std::exit(code == VANTREL_CREATE_BAD_VERSION && context == nullptr &&
					  out.find(expected) != std::string::npos
				  ? 0
				  : 3);
	};
	const auto wild = [](auto &r) {
		r.audio_api_callbacks = reinterpret_cast<vantrel_audio_callbacks *>(uintptr_t{8});
		r.diskcache_dir = r.vendor_hardware_id = r.vendor_product_name = r.vendor_secret = r.app_version = WILD;
	};
	EXPECT_EXIT(refused("Non matching config_version header 3 vs 2",
			    [&](vantrel **out) {
				    vantrel_config_v2_t r{};
				    wild(r);
				    r.config_version = 3;
				    return VANTREL_API_2.create(r, out);
			    }),
		    ::testing::ExitedWithCode(0), "");
	EXPECT_EXIT(refused("Non matching sdk_version header 4.0 vs 3.0",
			    [&](vantrel **out) {
				    vantrel_config_v3_t r{};
				    wild(r);
				    r.sdk_version = {4, 0};
				    return VANTREL_API_ZWWNCCY5.create(r, out);
			    }),
		    ::testing::ExitedWithCode(0), "");
	EXPECT_EXIT(refused("Non matching sdk_version header 2.0 vs 4.0",
			    [&](vantrel **out) {
				    vantrel_config_v4_t r{};
				    wild(r);
				    r.sdk_version = {2, 0};
				    return VANTREL_API_43YL0Z.create(r, out);
			    }),
		    ::testing::ExitedWithCode(0), "");
	EXPECT_EXIT(refused("Non matching sdk_version header 3.0 vs 5.0",
			    [&](vantrel **out) {
				    vantrel_config_v5_t r{};
				    wild(r);
				    r.sdk_version = {3, 0};
				    return VANTREL_API_87GHV3.create(r, out);
			    }),
		    ::testing::ExitedWithCode(0), "");
}

// A second create while a player runs is refused with 11 before anything of
// it is built: the running player's log still reaches the host, and the
// server clock offset it follows stays.
TEST_F(HostEntries, ASecondCreateLeavesTheRunningPlayerWhole)
{
	log_lines kept;
	vantrel *first = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record(), &first, keep_line, &kept), VANTREL_CREATE_OK);
	ASSERT_TRUE(kept.wait_for("Initializing corvo build"));
	const duration_ns offset = get_clock_offset();
	set_clock_offset(3600 * NS_PER_SEC);

	vantrel *second = reinterpret_cast<vantrel *>(this);
	vantrel_config_v5_t other = record();
	const std::string other_cache = (dir.path() / "other").string();
	other.diskcache_dir = other_cache.c_str();
	EXPECT_EQ(VANTREL_API_87GHV3.create(other, &second), VANTREL_CREATE_START_FAILED);
	EXPECT_EQ(second, nullptr);

	EXPECT_EQ(get_clock_offset(), 3600 * NS_PER_SEC);
	set_clock_offset(offset);
	// A refused entry logs through the first player's log module.
	EXPECT_EQ(VANTREL_API_87GHV3.get_auth_api()->initiate_pair_with_code(first, nullptr), 1);
	EXPECT_TRUE(kept.wait_for("vantrel_initiate_pair_with_code"));
	VANTREL_API_87GHV3.free(first);

	// Once the first is gone, a player may start again.
	vantrel *third = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create(other, &third), VANTREL_CREATE_OK);
	VANTREL_API_87GHV3.free(third);
}

// The log callback's thread frees the context: refused at once with a
// record, and the player plays on until the host frees it from elsewhere.
TEST_F(HostEntries, AFreeFromTheLogCallbackIsRefusedAtOnce)
{
	struct freeing_host {
		log_lines kept;
		std::atomic<vantrel *> context{nullptr};
		std::atomic<bool> armed{false};
		std::atomic<bool> returned{false};
	} host;
	const vantrel_log_callback callback = [](const char *line, void *user_data) {
		auto *h = static_cast<freeing_host *>(user_data);
		keep_line(line, &h->kept);
		if (std::string(line).find("vantrel_initiate_pair_with_code") != std::string::npos &&
		    h->armed.exchange(false)) {
			VANTREL_API_87GHV3.free(h->context.load());
			h->returned.store(true);
		}
	};
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record(), &context, callback, &host), VANTREL_CREATE_OK);
	host.context.store(context);
	host.armed.store(true);
	EXPECT_EQ(VANTREL_API_87GHV3.get_auth_api()->initiate_pair_with_code(context, nullptr), 1);
	EXPECT_TRUE(host.kept.wait_for("vantrel_free is refused"));
	EXPECT_TRUE(host.returned.load());
	EXPECT_EQ(VANTREL_API_87GHV3.has_exited(context), 0);
	EXPECT_EQ(VANTREL_API_87GHV3.is_running(context), 1);
	VANTREL_API_87GHV3.free(context);
}

// A host thread waits inside an entry that polls while another frees the
// context: free waits for it to leave, and it comes back with a failure.
// The pairing waits on a back end slow to answer it.
TEST_F(HostEntries, AFreeWaitsForAPairingStillInside)
{
	delay("auth", "/devices/pair");
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create(record(true), &context), VANTREL_CREATE_OK);
	std::atomic<int32_t> paired{-1};
	std::thread pairing([&] {
		vantrel_pair_result *result = VANTREL_API_87GHV3.get_auth_api()->pair(context, "999999");
		paired.store(result != nullptr ? result->paired : -2);
		VANTREL_API_87GHV3.get_auth_api()->free_pair_result(result);
	});
	EXPECT_TRUE(wait_until([] { return requested("auth", "/devices/pair"); }));
	VANTREL_API_87GHV3.free(context);
	pairing.join();
	EXPECT_EQ(paired.load(), 0);
}

// The same for a synchronous library fetch of a signed-in device, whose
// query the back end is slow to answer.
TEST_F(HostEntries, AFreeWaitsForALibraryFetchStillInside)
{
	delay("api", "/v2");
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create(record(), &context), VANTREL_CREATE_OK);
	const vantrel_auth_api *auth = VANTREL_API_87GHV3.get_auth_api();
	EXPECT_TRUE(wait_until([&] { return auth->is_paired(context) == 1; }));
	std::atomic<int32_t> fetched{-1};
	std::thread library([&] {
		vantrel_library_result *page = nullptr;
		fetched.store(VANTREL_API_87GHV3.get_library_api()->fetch_library_sync(context, 5, &page));
		VANTREL_API_87GHV3.get_library_api()->free_library(page);
	});
	const vantrel_library_api_v1 *api = VANTREL_API_87GHV3.get_library_api();
	EXPECT_TRUE(wait_until([&] { return api->get_library_status(context) == VANTREL_LIBRARY_PENDING; }));
	EXPECT_TRUE(wait_until([] { return requested("api", "/v2"); }));
	EXPECT_EQ(fetched.load(), -1) << "the fetch still waits";
	VANTREL_API_87GHV3.free(context);
	library.join();
	EXPECT_TRUE(fetched.load() == 0 || fetched.load() == 1) << fetched.load();
}

// A host call still inside the player when its thread ends records its
// failure as every entry does; the log module has gone with the player, yet
// the record reaches the host's log callback before free returns.
TEST_F(HostEntries, ARecordWrittenAfterThePlayerEndedReachesTheHostBeforeFreeReturns)
{
	log_lines kept;
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record(), &context, keep_line, &kept), VANTREL_CREATE_OK);
	std::atomic<bool> entered{false};
	std::thread host_call([&] {
		const context_entry entry(context);
		entered.store(true);
		std::unique_lock lock(context->state_mutex);
		ASSERT_TRUE(context->state_changed.wait_for(lock, std::chrono::seconds(60),
							    [&] { return context->thread_ended; }));
		lock.unlock();
		LT(context, QARN_RET(FAIL_SHUTTING_DOWN, "Answered after the player's end"), QARN_FFL);
	});
	EXPECT_TRUE(wait_until([&] { return entered.load(); }));
	VANTREL_API_87GHV3.free(context);
	host_call.join();
	EXPECT_TRUE(kept.has("Answered after the player's end"));
}

// A request that the back end takes and never answers, started just before
// free: the quit cancels it with FAIL_SHUTTING_DOWN rather than wait out its
// time-out, the host call waiting on it comes back, and free deletes the
// context. A pairing by code of a device without credentials, and a
// library fetch of a signed-in one.
TEST_F(HostEntries, AFreeCancelsARequestTheBackEndNeverAnswers)
{
	struct never_answered {
		const char *name;
		const char *service;
		const char *path;
		bool soft_pair;
		std::function<void(vantrel *)> call;
	};
	const never_answered cases[] = {
		{"pairing", "auth", "/devices/pair", true,
		 [](vantrel *context) {
			 VANTREL_API_87GHV3.get_auth_api()->free_pair_result(
				 VANTREL_API_87GHV3.get_auth_api()->pair(context, "999999"));
		 }},
		{"library fetch", "api", "/v2", false,
		 [](vantrel *context) {
			 vantrel_library_result *page = nullptr;
			 (void)VANTREL_API_87GHV3.get_library_api()->fetch_library_sync(context, 5, &page);
			 VANTREL_API_87GHV3.get_library_api()->free_library(page);
		 }},
	};
	// The request layer's own records, where the cancelling shows.
	write_development_file(*peer_, (dir.path() / "backend.json").string(),
			       {{"logfilter", {{"console", {{"http", "info"}, {"request", "info"}}}}}});
	for (const never_answered &c : cases) {
		SCOPED_TRACE(c.name);
		peer_->reset();
		peer_->script({{{"service", c.service}, {"path", c.path}, {"stall", true}, {"times", 0}}});
		log_lines kept;
		vantrel *context = nullptr;
		ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record(c.soft_pair), &context, keep_line, &kept),
			  VANTREL_CREATE_OK);
		if (!c.soft_pair) {
			EXPECT_TRUE(wait_until([&] { return VANTREL_API_87GHV3.get_auth_api()->is_paired(context) == 1; }));
		}
		std::atomic<bool> returned{false};
		std::thread host_call([&] {
			c.call(context);
			returned.store(true);
		});
		EXPECT_TRUE(wait_until([&] { return requested(c.service, c.path); }));
		testing::internal::CaptureStdout();
		VANTREL_API_87GHV3.free(context);
		const std::string said = testing::internal::GetCapturedStdout();
		host_call.join();
		EXPECT_TRUE(returned.load());
		EXPECT_EQ(said.find("its context is kept"), std::string::npos) << said;
		const std::string aborted = std::string(c.path) + "' aborted on request ([0: 'FAIL_SHUTTING_DOWN'";
		EXPECT_TRUE(kept.has(aborted)) << "the request was cancelled on the quit";
	}
}

// The zone hands its playback to the playback service, whose session plays
// the service's plan, and the service answers the last position report, the
// one request that outlives the quit, with its head at once and then a byte
// a second, minutes for the whole reply: each byte is activity, yet the
// report ends at its own short bound from the quit, and free deletes the
// context within seconds.
TEST_F(HostEntries, AFreeEndsWhileTheBackEndPacesTheLastPositionReport)
{
	json zone = demo_world()["zones"]["demo-zone"];
	zone["record"]["settings"] = {{"target_playback_plan_version", 1}};
	peer_->update({{"zones", {{"demo-zone", zone}}},
		       {"playback", playback_service_playing(plan_of(json::array({plan_item("item-a", "demo-a", 15000)})),
								  "demo-opening")}});
	write_development_file(*peer_, (dir.path() / "backend.json").string(),
			       {{"logfilter", {{"console", {{"playback-plan", "info"}}}}}});
	// Taken as a sound card takes it: the item still plays at the free.
	audio.realtime = 1;
	audio.buffer_ms = 250;
	log_lines kept;
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record(), &context, keep_line, &kept), VANTREL_CREATE_OK);
	EXPECT_TRUE(wait_until([] { return sent("vesk", "\"playbackId\":\"item-a\",\"start\""); }))
		<< "the plan's item plays";

	peer_->script({{{"service", "vesk"},
			{"request_json", {{"operationName", "ReportPlaybackPosition"}}},
			{"status", 200},
			{"json", {{"data", {{"reportPlaybackPosition", {{"status", "OK"}}}}}, {"padding", std::string(300, ' ')}}},
			{"chunk", 1},
			{"pause_ms", 1000},
			{"times", 0}}});
	testing::internal::CaptureStdout();
	VANTREL_API_87GHV3.free(context);
	const std::string said = testing::internal::GetCapturedStdout();
	EXPECT_EQ(said.find("its context is kept"), std::string::npos) << said;
	EXPECT_TRUE(sent("vesk", "\"operationName\":\"ReportPlaybackPosition\"")) << "the last position was reported";
	EXPECT_TRUE(kept.has("report_final_position_failed")) << "the report ended at its bound";
}

// Host threads pairing at once, another polling the outcome meanwhile: the
// pairings take turns, so one pairs the device and the others find it
// paired; every answer is whole.
TEST_F(HostEntries, HostThreadsPairingAtOnceTakeTurns)
{
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create(record(true), &context), VANTREL_CREATE_OK);
	const vantrel_auth_api *auth = VANTREL_API_87GHV3.get_auth_api();
	struct answer {
		int32_t paired = -1;
		std::string message;
		std::string device_id;
	};
	constexpr int PAIRING_THREADS = 3;
	std::vector<answer> answers(PAIRING_THREADS);
	std::atomic<bool> go{false};
	std::atomic<int32_t> pairing_left{PAIRING_THREADS};
	std::vector<std::thread> threads;
	for (answer &a : answers)
		threads.emplace_back([&] {
			while (!go.load())
				std::this_thread::yield();
			vantrel_pair_result *result = auth->pair(context, "246810");
			if (result != nullptr)
				a = {result->paired, result->message, result->device_id};
			auth->free_pair_result(result);
			pairing_left.fetch_sub(1);
		});
	std::atomic<int32_t> polls{0};
	threads.emplace_back([&] {
		while (!go.load())
			std::this_thread::yield();
		for (int i = 0; i < 200 && pairing_left.load() > 0; ++i, polls.fetch_add(1)) {
			vantrel_pair_result *result = auth->get_pair_result(context);
			if (result != nullptr) {
				EXPECT_TRUE(result->message != nullptr && result->device_id != nullptr);
			}
			auth->free_pair_result(result);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	});
	go.store(true);
	for (std::thread &t : threads)
		t.join();
	int successes = 0;
	for (const answer &a : answers) {
		SCOPED_TRACE(a.message);
		if (a.paired == 1) {
			++successes;
			EXPECT_EQ(a.device_id, "paired-demo-zone");
		} else {
			EXPECT_EQ(a.paired, 0);
			EXPECT_NE(a.message.find("Device already paired"), std::string::npos);
			EXPECT_EQ(a.device_id, "");
		}
	}
	EXPECT_EQ(successes, 1);
	EXPECT_GT(polls.load(), 0);
	EXPECT_EQ(auth->is_paired(context), 1);
	VANTREL_API_87GHV3.free(context);
}

// A start that fails after the pairing manager has posted its first job:
// the job runs once the manager has gone and must find nothing.
TEST_F(HostEntries, AFailedStartEndsWithoutTouchingWhatItDropped)
{
	write_text(dir.path() / "plain", "x");
	const std::string below_a_file = (dir.path() / "plain/cache").string();
	vantrel_config_v5_t r = record(true);
	r.diskcache_dir = below_a_file.c_str();
	vantrel *context = reinterpret_cast<vantrel *>(this);
	EXPECT_EQ(VANTREL_API_87GHV3.create(r, &context), VANTREL_CREATE_START_FAILED);
	EXPECT_EQ(context, nullptr);
}

// The records of a start that fails reach the host's log callback, down to
// the log module's own last one.
TEST_F(HostEntries, AFailedStartLeavesItsRecordsWithTheHost)
{
	write_development_file(*peer_, (dir.path() / "backend.json").string(),
			       {{"logfilter", {{"console", {{"corvo", "info"}}}}}});
	write_text(dir.path() / "plain", "x");
	const std::string below_a_file = (dir.path() / "plain/cache").string();
	vantrel_config_v5_t r = record();
	r.diskcache_dir = below_a_file.c_str();
	log_lines kept;
	vantrel *context = nullptr;
	EXPECT_EQ(VANTREL_API_87GHV3.create_with_log_callback(r, &context, keep_line, &kept),
		  VANTREL_CREATE_START_FAILED);
	for (const char *said : {"Failed creating cache directory", "Winding down a start that failed",
				 "Shutting down logging thread"})
		EXPECT_TRUE(kept.has(said)) << said;
}

} // namespace
} // namespace qarn::test
