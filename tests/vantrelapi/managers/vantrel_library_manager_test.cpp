// The library browsing manager over the loopback back end's catalogue API:
// pages of the account's playlists and schedules in reply order, the paging
// state a fetch carries, its refusals, failures and resets, and the choice
// of a source through a sequencing service whose play-from is recorded.

#include "corvo-state/sequencing_service.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/graphql/graphql_context_of.h"
#include "tests/qarn/graphql/graphql_server_fixture.h"
#include "tests/support/captured_log.h"
#include "vantrelapi/managers/vantrel_library_manager.h"

#include <algorithm>
#include <future>

namespace qarn::test {
namespace {

using json = nlohmann::json;

struct play_from_call {
	std::string id;
	qarn_channel_type type;
	bool immediate;
};

class library_manager_test : public graphql_server_test {
protected:
	void add_modules(qarn_module_table &table) override
	{
		static const qarn_module_descriptor soundzone{"soundzone", MODULE_SOUNDZONE, make_fake_soundzone<>};
		qarn_register(table, soundzone);
	}

	void SetUp() override
	{
		graphql_server_test::SetUp();
		auto *zone = dynamic_cast<fake_soundzone *>(app->find<qarn_soundzone_interface>());
		ASSERT_NE(zone, nullptr);
		zone->account_id = "acc-1";
		zone->iso_country = "SE";
		corvo_state::sequencing_service_peers peers;
		peers.play_from = [this](const std::string &id, qarn_channel_type type, const qarn_playback_request &request,
					 time_point_ns) {
			calls.push_back({id, type, request.immediate});
			return ret_t{};
		};
		sequencing = std::make_shared<corvo_state::sequencing_service>(nullptr, peers);
		manager = std::make_unique<vantrel_library_manager>(
			app.get(), vantrel_library_manager_peers{zone, graphql_context_of(*app), nullptr}, sequencing);
	}

	void TearDown() override
	{
		manager.reset();
		sequencing.reset();
		graphql_server_test::TearDown();
	}

	// Starts a fetch and runs the loop until it has ended.
	library_status fetch(int32_t page_size)
	{
		const ret_t started = manager->fetch_library(page_size);
		EXPECT_FALSE(started) << ret_to_string(started);
		run_until([&] { return manager->get_status() != library_status::PENDING; });
		return manager->get_status();
	}

	// The page a finished fetch holds, now the test's.
	std::unique_ptr<vantrel_library_result> take()
	{
		vantrel_library_result *page = nullptr;
		const ret_t taken = manager->consume_library_result(&page);
		EXPECT_FALSE(taken) << ret_to_string(taken);
		EXPECT_EQ(manager->get_status(), library_status::IDLE);
		return std::unique_ptr<vantrel_library_result>(page);
	}

	// "id:type:image" of each item, in page order.
	static std::vector<std::string> items(const vantrel_library_result &page)
	{
		std::vector<std::string> out;
		for (const vantrel_music_source &item : page.items)
			out.push_back(item.id + ":" + std::to_string(item.type) + ":" + item.image_url);
		return out;
	}

	// The MusicLibrary variables the back end saw last.
	json variables() { return last_seen()["variables"]; }

	// Runs fn on a host thread while this thread runs the loop.
	template <class Fn>
	auto on_host(Fn fn)
	{
		auto done = std::async(std::launch::async, fn);
		run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
		return done.get();
	}

	static void reply_once(json music_library)
	{
		peer->script({{"service", "api"},
			      {"status", 200},
			      {"json", {{"data", {{"account", {{"musicLibrary", std::move(music_library)}}}}}}}});
	}

	std::vector<play_from_call> calls;
	std::shared_ptr<corvo_state::sequencing_service> sequencing;
	std::unique_ptr<vantrel_library_manager> manager;
};

bool has_text(captured_log &log, log_severity severity, const std::string &text)
{
	const std::vector<std::string> texts = log.texts(LOG_SDK, severity);
	return std::any_of(texts.begin(), texts.end(),
			   [&](const std::string &t) { return t.find(text) != std::string::npos; });
}

TEST_F(library_manager_test, PagesFollowTheListsThatHaveMoreUntilNoneHas)
{
	ASSERT_EQ(fetch(2), library_status::DONE);
	EXPECT_EQ(variables(), (json{{"accountId", "acc-1"},
				     {"includePlaylists", true},
				     {"playlistsFirst", 2},
				     {"includeSchedules", true},
				     {"schedulesFirst", 2},
				     {"market", "SE"}}));
	auto first = take();
	ASSERT_TRUE(first);
	// Playlists first, then schedules; a missing teaser is an empty text.
	EXPECT_EQ(items(*first), (std::vector<std::string>{"pl-1:0:https://img.test/pl-1.jpg", "pl-2:0:",
							    "sch-1:1:", "sch-2:1:"}));
	EXPECT_EQ(first->items[0].name, "Morning");
	EXPECT_TRUE(first->has_more);

	// Only the playlists had a next page: the schedules are not asked for.
	ASSERT_EQ(fetch(2), library_status::DONE);
	EXPECT_TRUE(variables().contains("playlistsAfter"));
	EXPECT_EQ(variables()["includeSchedules"], false);
	auto second = take();
	ASSERT_TRUE(second);
	EXPECT_EQ(items(*second), (std::vector<std::string>{"pl-3:0:https://img.test/pl-3.jpg"}));
	EXPECT_FALSE(second->has_more);

	// Neither has more: an empty last page.
	ASSERT_EQ(fetch(2), library_status::DONE);
	EXPECT_EQ(variables()["includePlaylists"], false);
	EXPECT_EQ(variables()["includeSchedules"], false);
	auto last = take();
	ASSERT_TRUE(last);
	EXPECT_TRUE(last->items.empty());
	EXPECT_FALSE(last->has_more);

	// A reset after a page was taken starts at the first pages again.
	manager->reset();
	ASSERT_EQ(fetch(1), library_status::DONE);
	EXPECT_FALSE(variables().contains("playlistsAfter"));
	EXPECT_FALSE(variables().contains("schedulesAfter"));
	EXPECT_EQ(variables()["includeSchedules"], true);
	EXPECT_EQ(items(*take()), (std::vector<std::string>{"pl-1:0:https://img.test/pl-1.jpg", "sch-1:1:"}));
}

TEST_F(library_manager_test, RefusalsChangeNothing)
{
	// Nothing finished yet; a null out pointer is refused without a look.
	vantrel_library_result *page = reinterpret_cast<vantrel_library_result *>(this);
	ret_t taken = manager->consume_library_result(&page);
	EXPECT_EQ(ret_code(taken), FAIL);
	EXPECT_EQ(taken->get_message(), "No completed request available, current status: 0");
	EXPECT_EQ(page, nullptr);
	EXPECT_EQ(ret_code(manager->consume_library_result(nullptr)), FAIL_PARAM);

	ASSERT_FALSE(manager->fetch_library(2));
	const ret_t twice = manager->fetch_library(2);
	EXPECT_EQ(ret_code(twice), FAIL_BEING_FETCHED);
	EXPECT_EQ(twice->get_message(), "An operation is pending, call to fetch library ignored");
	taken = manager->consume_library_result(&page);
	EXPECT_EQ(taken->get_message(), "No completed request available, current status: 1");
	run_until([&] { return manager->get_status() != library_status::PENDING; });
	ASSERT_EQ(manager->get_status(), library_status::DONE);
	const size_t sent = seen().size();
	EXPECT_EQ(sent, 1u);

	const ret_t waiting = manager->fetch_library(2);
	EXPECT_EQ(ret_code(waiting), FAIL);
	EXPECT_EQ(waiting->get_message(),
		  "A result is pending, call consume_library_result() before starting a new fetch");
	EXPECT_EQ(ret_code(manager->consume_library_result(nullptr)), FAIL_PARAM);
	EXPECT_EQ(manager->get_status(), library_status::DONE);
	auto kept = take();
	ASSERT_TRUE(kept);
	EXPECT_EQ(kept->items.size(), 4u);
	// The page is handed over once.
	taken = manager->consume_library_result(&page);
	EXPECT_EQ(taken->get_message(), "No completed request available, current status: 0");
	EXPECT_EQ(seen().size(), sent);
}

TEST_F(library_manager_test, AFailedFetchIsConsumedOnceAndTheSamePageIsAskedAgain)
{
	ASSERT_EQ(fetch(2), library_status::DONE);
	take();
	const json asked = [&] {
		fault("http-500");
		EXPECT_EQ(fetch(2), library_status::FAILED);
		return variables();
	}();
	vantrel_library_result *page = nullptr;
	const ret_t failed = manager->consume_library_result(&page);
	EXPECT_EQ(ret_code(failed), FAIL);
	EXPECT_EQ(failed->get_message(), "Library fetch failed");
	EXPECT_EQ(page, nullptr);
	EXPECT_EQ(manager->get_status(), library_status::IDLE);

	ASSERT_EQ(fetch(2), library_status::DONE);
	EXPECT_EQ(variables(), asked);
	EXPECT_EQ(items(*take()), (std::vector<std::string>{"pl-3:0:https://img.test/pl-3.jpg"}));
}

TEST_F(library_manager_test, AResetMakesTheRunningFetchsReplyStaleWhateverItIs)
{
	captured_log log;
	// The data reply of a fetch a reset forgot is dropped.
	ASSERT_FALSE(manager->fetch_library(2));
	manager->reset();
	EXPECT_EQ(manager->get_status(), library_status::IDLE);
	run_until([&] { return has_text(log, log_severity::INFO, "stale post id"); });
	EXPECT_TRUE(has_text(log, log_severity::INFO,
			     "Received library fetch result for stale post id, ignore on_response callback"));
	EXPECT_EQ(manager->get_status(), library_status::IDLE);

	// Nor does its failure, arriving after the reply of the fetch that
	// followed the reset, mark that one failed and drop its page.
	log.clear();
	peer->script({{"service", "api"},
		      {"request_json", {{"variables", {{"playlistsFirst", 7}}}}},
		      {"status", 500},
		      {"body", "oops"},
		      {"delay_ms", 500}});
	ASSERT_FALSE(manager->fetch_library(7));
	manager->reset();
	ASSERT_FALSE(manager->fetch_library(2));
	run_until([&] {
		return has_text(log, log_severity::INFO, "stale post id") && manager->get_status() != library_status::PENDING;
	});
	EXPECT_TRUE(has_text(log, log_severity::WARN, "Fetch_library failed"));
	EXPECT_TRUE(has_text(log, log_severity::INFO, "Received library fetch failure for stale post id"));
	ASSERT_EQ(manager->get_status(), library_status::DONE);
	auto page = take();
	ASSERT_TRUE(page);
	EXPECT_EQ(page->items.size(), 4u);
}

TEST_F(library_manager_test, NullNodesAreSkippedAndAMissingCursorAsksForTheFirstPageAgain)
{
	const json playlist = {{"id", "p-x"},
			       {"name", "Plain"},
			       {"presentAs", "playlist"},
			       {"snapshot", "s"},
			       {"presets", {{"playbackMode", "linear"}}},
			       {"display", nullptr},
			       {"trackStatistics", nullptr}};
	reply_once({{"playlists",
		     {{"pageInfo", {{"hasNextPage", true}, {"endCursor", nullptr}}},
		      {"edges", {{{"node", nullptr}}, {{"node", playlist}}}}}}});
	ASSERT_EQ(fetch(3), library_status::DONE);
	auto page = take();
	ASSERT_TRUE(page);
	EXPECT_EQ(items(*page), (std::vector<std::string>{"p-x:0:"}));
	// The schedules were asked for and not answered: still to come.
	EXPECT_TRUE(page->has_more);

	ASSERT_EQ(fetch(3), library_status::DONE);
	EXPECT_FALSE(variables().contains("playlistsAfter"));
	EXPECT_EQ(variables()["includePlaylists"], true);
	EXPECT_EQ(variables()["includeSchedules"], true);
	EXPECT_EQ(take()->items.size(), 5u);
}

TEST_F(library_manager_test, ANegativePageSizeAsksForNeitherListAndKeepsThePaging)
{
	ASSERT_EQ(fetch(-1), library_status::DONE);
	EXPECT_EQ(variables()["includePlaylists"], false);
	EXPECT_EQ(variables()["includeSchedules"], false);
	auto empty = take();
	EXPECT_TRUE(empty->items.empty());
	EXPECT_TRUE(empty->has_more);

	ASSERT_EQ(fetch(2), library_status::DONE);
	EXPECT_EQ(take()->items.size(), 4u);
}

TEST_F(library_manager_test, APlayFromMapsTheTypeAndRefusesWhatItCannotSend)
{
	struct row {
		const char *id;
		int32_t type;
		bool immediate;
		ret_code_t code;
		const char *text;
	};
	const row rows[] = {
		{"sch-1", 1, true, T_OK, ""},
		{"pl-2", 0, false, T_OK, ""},
		{"pl-2", 2, false, FAIL, "Unknown source type"},
		{"pl-2", -1, false, FAIL, "Unknown source type"},
		{nullptr, 0, false, FAIL_PARAM, "No source id"},
		{"", 0, false, FAIL, "playback source id not set"},
	};
	for (const row &r : rows) {
		const ret_t chosen = on_host([&] { return manager->set_play_from(r.id, r.type, r.immediate); });
		EXPECT_EQ(ret_code(chosen), r.code) << r.type;
		if (chosen) {
			EXPECT_EQ(chosen->get_message(), r.text);
		}
	}
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].id, "sch-1");
	EXPECT_EQ(calls[0].type, qarn_channel_type::SCHEDULE);
	EXPECT_TRUE(calls[0].immediate);
	EXPECT_EQ(calls[1].id, "pl-2");
	EXPECT_EQ(calls[1].type, qarn_channel_type::COLLECTION);
	EXPECT_FALSE(calls[1].immediate);

	// On the application thread the wait could never end: refused at once.
	EXPECT_EQ(ret_code(manager->set_play_from("pl-1", 0, false)), FAIL_UNSUPPORTED);
	EXPECT_EQ(calls.size(), 2u);
}

} // namespace
} // namespace qarn::test
