#include "qarn/blocked_track/blocked_track.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/log/json_log.h"
#include "tests/qarn/blocked_track/blocked_track_fixture.h"
#include "tests/support/captured_log.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

using strings = std::vector<std::string>;

class BlockedTrackSync : public blocked_track_fixture {
protected:
	// A zone id of this test alone, for the back end's stored list.
	std::string own_zone() const
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		return std::string("zone ") + info->name() + "/" + std::to_string(peer->port("radio"));
	}

	// Sets the entries as a session file would restore them: no report asked.
	void restore(const std::vector<blocked_entry> &entries)
	{
		blocked_track_module_data data;
		for (const blocked_entry &entry : entries) {
			auto *e = data.add_entries();
			e->set_track_id(entry.track_id.c_str());
			e->set_flags(entry.flags);
			e->set_play_from(entry.play_from);
			for (const std::string &reason : entry.reasons)
				e->add_reasons(reason);
		}
		google::protobuf::Any any;
		ASSERT_FALSE(qarn_pack_from(any, data));
		ASSERT_FALSE(blocked->unpack_data(any));
	}

	static blocked_entry pending(const char *id, bool block = true)
	{
		return {qarn_track_id(id), (block ? uint64_t{ENTRY_BLOCKED} : 0) | ENTRY_PENDING_REPORT, {"r"}, "ch"};
	}
	static blocked_entry confirmed(const char *id) { return {qarn_track_id(id), ENTRY_BLOCKED, {}, ""}; }

	static strings targets(const std::vector<nlohmann::json> &requests)
	{
		strings out;
		for (const nlohmann::json &r : requests)
			out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
		return out;
	}
};

TEST_F(BlockedTrackSync, ABlockOnTheDeviceIsPostedAndTheEchoConfirmsIt)
{
	use_zone(own_zone());
	ASSERT_FALSE(blocked->block_track(qarn_track_id("t1"), {"loud"}, "ch-1"));
	EXPECT_EQ(set_view(), strings{"t1*"});
	run_asked_report();
	EXPECT_EQ(set_view(), strings{"t1"});
	EXPECT_EQ(blocked->get_entries().front().flags, uint64_t{ENTRY_BLOCKED});
	EXPECT_FALSE(device_error_set());

	const std::vector<nlohmann::json> requests = seen();
	ASSERT_EQ(requests.size(), 1u);
	// The zone id is one path segment, whatever it holds.
	EXPECT_EQ(targets(requests),
		  strings{"POST /sound_zones/zone%20ABlockOnTheDeviceIsPostedAndTheEchoConfirmsIt%2F" +
			  std::to_string(peer->port("radio")) + "/blocked_tracks"});
	EXPECT_EQ(requests[0]["auth"], "Bearer tok-player");
	EXPECT_EQ(requests[0]["body"], nlohmann::json::parse(R"([{"track_id": "t1", "blocked": true,
		"reasons": ["loud"], "play_from": {"id": "ch-1"}}])"));

	// The unblock goes the same way; the back end's list then holds it.
	ASSERT_FALSE(blocked->unblock_track(qarn_track_id("t1"), "ch-2"));
	run_asked_report();
	EXPECT_EQ(set_view(), strings{"t1!"});
	ASSERT_FALSE(run_task(qarn_blocked_track::FETCH_TASK));
	EXPECT_EQ(set_view(), strings{"t1!"});
	EXPECT_EQ(blocked->get_entries().front().play_from, "ch-2");
}

TEST_F(BlockedTrackSync, AReportWithNothingPendingSendsNothing)
{
	use_zone(own_zone());
	captured_log log;
	EXPECT_FALSE(run_task(qarn_blocked_track::REPORT_TASK));
	restore({confirmed("t1")});
	EXPECT_FALSE(run_task(qarn_blocked_track::REPORT_TASK));
	const strings infos = log.texts(LOG_BLOCKED_TRACK, log_severity::INFO);
	EXPECT_NE(std::find(infos.begin(), infos.end(), "No blocked tracks to report"), infos.end());
	EXPECT_NE(std::find(infos.begin(), infos.end(), "No pending blocked tracks to report"), infos.end());
	EXPECT_TRUE(seen().empty());
}

// A change made while its report is under way is newer than the echo: it
// stays pending and goes out again.
TEST_F(BlockedTrackSync, AChangeDuringTheReportIsSentAgain)
{
	use_zone(own_zone());
	ASSERT_FALSE(blocked->block_track(qarn_track_id("t1"), {"old"}, "ch"));
	auto task = tm->get_concrete_task(qarn_blocked_track::REPORT_TASK);
	ASSERT_FALSE(tm->execute_task(*task, clock.wall));
	ASSERT_TRUE(task->is_running());
	EXPECT_TRUE(blocked->get_entries().front().has(ENTRY_PENDING_REPORT | ENTRY_REPORT_IN_FLIGHT));
	clock.advance(SEC);
	ASSERT_FALSE(blocked->block_track(qarn_track_id("t1"), {"new"}, "ch"));
	EXPECT_FALSE(blocked->get_entries().front().has(ENTRY_REPORT_IN_FLIGHT));

	EXPECT_TRUE(run_until([&] { return seen().size() == 2 && !task->is_running(); }));
	const std::vector<nlohmann::json> requests = seen();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0]["body"][0]["reasons"], nlohmann::json::parse(R"(["old"])"));
	EXPECT_EQ(requests[1]["body"][0]["reasons"], nlohmann::json::parse(R"(["new"])"));
	EXPECT_EQ(set_view(), strings{"t1"});
	EXPECT_EQ(blocked->get_entries().front().reasons, strings{"new"});
}

TEST_F(BlockedTrackSync, EntriesTheEchoLeavesOutStayPending)
{
	use_zone("silent");
	restore({pending("a"), confirmed("b"), pending("c", false)});
	EXPECT_FALSE(run_task(qarn_blocked_track::REPORT_TASK));
	EXPECT_EQ(set_view(), (strings{"a*", "b", "c!*"}));
	EXPECT_TRUE(blocked->get_entries().front().has(ENTRY_REPORT_IN_FLIGHT));
	EXPECT_FALSE(run_task(qarn_blocked_track::REPORT_TASK));
	const std::vector<nlohmann::json> requests = seen();
	ASSERT_EQ(requests.size(), 2u);
	for (const nlohmann::json &r : requests) {
		ASSERT_EQ(r["body"].size(), 2u);
		EXPECT_EQ(r["body"][0]["track_id"], "a");
		EXPECT_EQ(r["body"][1]["track_id"], "c");
		EXPECT_EQ(r["body"][1]["blocked"], false);
	}
}

// Each failure keeps the marks, so the entries go out again; the network's
// and the server's failures raise no device error, a reply the device cannot
// read does.
TEST_F(BlockedTrackSync, AFailedReportKeepsTheEntriesPending)
{
	struct row {
		const char *zone;
		const char *token;
		ret_code_t code;
		const char *message;
		bool device_error;
		size_t requests;
	};
	const row rows[] = {
		{"down", "tok", T_FAIL_SERVER_ERROR, nullptr, false, 1},
		{"broken", "tok", FAIL_REQUEST, nullptr, true, 1},
		{"notarray", "tok", FAIL_BAD_DATA, "Json object was not an array: '{ \"track_id\": \"t\" }", true, 1},
		{"badelement", "tok", FAIL_BAD_DATA, "No track_id found", true, 1},
		{"", "tok", FAIL_UNAVAILABLE, "No soundzone id, can't report blocked tracks", false, 0},
		{"any", "", FAIL_AUTH, "Cannot report blocked tracks since no qarn auth available", false, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.zone);
		use_zone(r.zone);
		app->find<fake_auth>()->token = r.token;
		restore({pending("a"), pending("b", false)});
		const size_t before = seen().size();
		const ret_t result = run_task(qarn_blocked_track::REPORT_TASK);
		ASSERT_EQ(ret_code(result), r.code) << ret_to_string(result);
		if (r.message != nullptr) {
			EXPECT_EQ(result->get_message(), r.message);
		}
		EXPECT_EQ(device_error_set(), r.device_error);
		EXPECT_EQ(seen().size() - before, r.requests);
		EXPECT_EQ(set_view(), (strings{"a*", "b!*"}));
	}
}

// The reply goes into the failure, and so into every record of it, cut like
// any log text.
TEST_F(BlockedTrackSync, AHugeObjectWhereTheListBelongsMakesAShortFailure)
{
	use_zone("hugeobject");
	for (const char *task : {qarn_blocked_track::REPORT_TASK, qarn_blocked_track::FETCH_TASK}) {
		SCOPED_TRACE(task);
		restore({pending("a")});
		captured_log log;
		const ret_t result = run_task(task);
		ASSERT_EQ(ret_code(result), FAIL_BAD_DATA) << ret_to_string(result).substr(0, 200);
		EXPECT_LT(ret_to_string(result).size(), 2 * LOG_TEXT_MAX_BYTES);
		for (const captured_log::record &record : log.records())
			EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
	}
}

// Every field of a page and of its items with a type the list never has,
// out of range or missing; and a page of thousands of long ids. The fetch
// takes what reads, refuses the rest, and every record stays short.
TEST_F(BlockedTrackSync, MistypedFieldsAndAHugePageMakeBoundedRecords)
{
	using json = nlohmann::json;
	const json odd_values[] = {nullptr,         1e308,          -1e308, -1, "9223372036854775808",
				   json::array(),   json::object(), true,   "x"};
	json items = json::array();
	for (const json &odd : odd_values) {
		items.push_back({{"track_id", odd}, {"blocked", true}});
		items.push_back({{"track_id", "odd"}, {"blocked", odd}, {"reasons", odd}, {"play_from", odd}});
		items.push_back(odd);
	}
	for (int i = 0; i < 3000; ++i)
		items.push_back(item(std::to_string(i) + std::string(100, 'i')));
	for (const json &odd : odd_values) {
		SCOPED_TRACE(odd.dump());
		use_zone("fieldtypes");
		peer->script({{"service", "radio"},
			      {"path", "/sound_zones/fieldtypes/blocked_tracks"},
			      {"method", "GET"},
			      {"status", 200},
			      {"json", {{"items", items}, {"page", odd}, {"pages", odd}}},
			      {"times", 0}});
		const size_t before = seen().size();
		captured_log log;
		const ret_t result = run_task(qarn_blocked_track::FETCH_TASK);
		EXPECT_TRUE(ret_code(result) == T_OK || ret_code(result) == FAIL_BAD_DATA) << ret_to_string(result);
		EXPECT_EQ(seen().size() - before, 1u);
		EXPECT_LT(ret_to_string(result).size(), 2 * LOG_TEXT_MAX_BYTES);
		for (const captured_log::record &record : log.records())
			EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 200);
		if (!result) {
			EXPECT_TRUE(blocked->is_blocked(qarn_track_id("0" + std::string(100, 'i'))));
		}
	}
}

TEST_F(BlockedTrackSync, AFetchCollectsEveryPageAndTakesThemOverAtOnce)
{
	use_zone("paged-3");
	EXPECT_FALSE(run_task(qarn_blocked_track::FETCH_TASK));
	EXPECT_EQ(targets(seen()), (strings{"GET /sound_zones/paged-3/blocked_tracks?page=1&per_page=50",
					    "GET /sound_zones/paged-3/blocked_tracks?page=2&per_page=50",
					    "GET /sound_zones/paged-3/blocked_tracks?page=3&per_page=50"}));
	EXPECT_EQ(seen()[0]["auth"], "Bearer tok-player");
	EXPECT_EQ(set_view(), (strings{"p1a", "p1b", "p2a", "p2b!", "p3a", "p3b"}));
	EXPECT_EQ(blocked->get_entries().front().reasons, strings{"r-p1a"});
	EXPECT_EQ(blocked->get_entries().front().play_from, "bk");
	// One notice for the whole list, no event per track.
	EXPECT_EQ(events, strings{"BLOCKED_TRACKS_UPDATED"});
}

TEST_F(BlockedTrackSync, PagingEndsWhereTheReplyDoesNotContinueTheRequestedPage)
{
	const std::pair<const char *, strings> rows[] = {
		{"wrongpage", {"w1"}},
		{"nopages", {"only"}},
		{"skipitems", {"good1", "good2"}},
	};
	for (const auto &[zone_id, expected] : rows) {
		SCOPED_TRACE(zone_id);
		use_zone(zone_id);
		const size_t before = seen().size();
		EXPECT_FALSE(run_task(qarn_blocked_track::FETCH_TASK));
		EXPECT_EQ(seen().size() - before, 1u);
		EXPECT_EQ(set_view(), expected);
	}
}

TEST_F(BlockedTrackSync, AFetchKeepsPendingLocalChangesAheadOfTheList)
{
	restore({confirmed("gone"), pending("p2a", false), pending("local"), confirmed("p1a")});
	use_zone("paged-3");
	EXPECT_FALSE(run_task(qarn_blocked_track::FETCH_TASK));
	EXPECT_EQ(set_view(), (strings{"p2a!*", "local*", "p1a", "p1b", "p2b!", "p3a", "p3b"}));
	EXPECT_FALSE(blocked->is_blocked(qarn_track_id("gone")));
	EXPECT_FALSE(blocked->is_blocked(qarn_track_id("p2a")));
}

TEST_F(BlockedTrackSync, AFailedFetchTakesNothingOver)
{
	struct row {
		const char *zone;
		ret_code_t code;
		bool device_error;
		size_t requests;
	};
	const row rows[] = {
		{"down", T_FAIL_SERVER_ERROR, false, 1},
		{"broken", FAIL_REQUEST, true, 1},
		{"notarray", FAIL_BAD_DATA, true, 1},
		{"failpage2", T_FAIL_SERVER_ERROR, false, 2},
		// A list no zone has ends the fetch at its first page.
		{"endless", FAIL_BAD_DATA, true, 1},
		{"", FAIL_UNAVAILABLE, false, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.zone);
		restore({confirmed("kept"), pending("mine")});
		use_zone(r.zone);
		const size_t before = seen().size();
		events.clear();
		const ret_t result = run_task(qarn_blocked_track::FETCH_TASK);
		ASSERT_EQ(ret_code(result), r.code) << ret_to_string(result);
		EXPECT_EQ(device_error_set(), r.device_error);
		EXPECT_EQ(seen().size() - before, r.requests);
		EXPECT_EQ(set_view(), (strings{"kept", "mine*"}));
		EXPECT_TRUE(events.empty());
	}
	app->find<fake_auth>()->token.reset();
	const ret_t result = run_task(qarn_blocked_track::FETCH_TASK);
	ASSERT_EQ(ret_code(result), FAIL_AUTH);
	EXPECT_EQ(result->get_message(), "Cannot fetch blocked tracks since no qarn auth available");
}

TEST_F(BlockedTrackSync, AFetchThatWouldHoldMoreEntriesThanAnyZoneFails)
{
	restore({confirmed("kept")});
	use_zone("paged-3");
	std::vector<blocked_entry> collected(qarn_blocked_track::MAX_ENTRIES - 1);
	bool done = false;
	ret_t result;
	auto *root = new qarn_root_promise(
		[&](qarn_root_promise *, const ret_t &r) {
			done = true;
			result = r;
		},
		QARN_FFL);
	root->resolve(blocked->fetch_blocked_tracks(root, 1, std::move(collected)));
	EXPECT_TRUE(run_until([&] { return done; }));
	EXPECT_EQ(ret_code(result), FAIL_BAD_DATA) << ret_to_string(result);
	EXPECT_EQ(set_view(), strings{"kept"});
	EXPECT_EQ(seen().size(), 1u);
}

// The token goes to the back end only over TLS, also when the host program
// names a plain address at start.
TEST_F(BlockedTrackSync, NoRequestToABackEndInTheClear)
{
	app->get_config().set_string(config_level::ARGUMENT, "http://localhost:" + std::to_string(peer->port("radio")),
				     "radio_host", nullptr);
	use_zone(own_zone());
	restore({pending("a")});
	for (const char *task : {qarn_blocked_track::REPORT_TASK, qarn_blocked_track::FETCH_TASK}) {
		const ret_t result = run_task(task);
		EXPECT_EQ(ret_code(result), FAIL_PARAM) << ret_to_string(result);
	}
	EXPECT_TRUE(seen().empty());
	EXPECT_EQ(set_view(), strings{"a*"});
	EXPECT_FALSE(blocked->get_entries().front().has(ENTRY_REPORT_IN_FLIGHT));
}

// The marks outlive a restart: the change goes out with the first report
// after it, and the back end's list is fetched on a schedule of its own.
TEST_F(BlockedTrackSync, PendingChangesAreReportedAfterARestart)
{
	use_zone("silent");
	ASSERT_FALSE(blocked->block_track(qarn_track_id("t1"), {"r"}, "ch"));
	run_asked_report();
	EXPECT_EQ(set_view(), strings{"t1*"});
	restart();
	EXPECT_EQ(set_view(), strings{"t1*"});
	use_zone(own_zone());
	EXPECT_FALSE(run_task(qarn_blocked_track::REPORT_TASK));
	EXPECT_EQ(set_view(), strings{"t1"});
	ASSERT_EQ(seen().size(), 1u);
	EXPECT_EQ(seen()[0]["body"][0]["track_id"], "t1");
}

TEST_F(BlockedTrackSync, TheTasksAreScheduledAtStart)
{
	restart();
	auto report = tm->get_concrete_task(qarn_blocked_track::REPORT_TASK);
	auto fetch = tm->get_concrete_task(qarn_blocked_track::FETCH_TASK);
	ASSERT_TRUE(report && fetch);
	EXPECT_EQ(report->def.period, 900 * SEC);
	EXPECT_EQ(fetch->def.period, 86400 * SEC);
	EXPECT_EQ(report->def.retry, 15 * SEC);
	EXPECT_EQ(fetch->def.error_code, BLOCKED_TRACK_ERROR);
	EXPECT_EQ(report->def.ignored_codes.size(), 14u);
}

} // namespace
} // namespace qarn::test
