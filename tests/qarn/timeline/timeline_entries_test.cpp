#include "qarn/timeline/timeline_entries.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/support/captured_log.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qarn;
using enum timeline_flag;

namespace {

constexpr time_point_ns t0 = 1'700'000'000 * NS_PER_SEC;
constexpr duration_ns minute = NS_PER_MINUTE;

qarn_timeline_entry entry_of(const std::string &track, time_point_ns start = 0, duration_ns duration = 0,
			     timeline_flag flags = None)
{
	qarn_timeline_entry entry(radio_entry);
	entry.track_id = qarn_track_id(track);
	entry.playback_start = start;
	entry.duration = duration;
	entry.flags = flags;
	return entry;
}

std::vector<std::string> tracks_of(const std::vector<qarn_timeline_entry> &entries)
{
	std::vector<std::string> out;
	for (const auto &e : entries)
		out.emplace_back(e.track_id.view());
	return out;
}

std::vector<std::string> tracks_of(const qarn_timeline_entries &window)
{
	std::vector<std::string> out;
	window.for_each([&out](const qarn_timeline_entry &e) { out.emplace_back(e.track_id.view()); });
	return out;
}

// A window that records what leaves its front.
struct recorded_window {
	explicit recorded_window(int32_t size)
		: window(size, "test", [this](std::vector<qarn_timeline_entry> gone) { dropped.push_back(tracks_of(gone)); })
	{
	}
	void append(std::initializer_list<const char *> tracks, timeline_flag flags = None)
	{
		for (const char *track : tracks)
			ASSERT_EQ(window.append_entry(entry_of(track, 0, 0, flags)), nullptr);
	}

	std::vector<std::vector<std::string>> dropped;
	qarn_timeline_entries window;
};

} // namespace

TEST(TimelineEntries, PositionsStartAt1000AndGrowOnlyAtTheEnd)
{
	qarn_timeline_entries window(10, "test");
	EXPECT_EQ(window.get_first_play_pos(), 1000);
	EXPECT_EQ(window.get_last_play_pos(), 1000);
	EXPECT_EQ(window.get_count(), 0);
	EXPECT_TRUE(window.is_addable(1000));
	EXPECT_FALSE(window.contains_play_pos(1000));

	ret_t ret = window.add_entry(entry_of("a"), 1001);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_BAD_INDEX);
	EXPECT_EQ(ret->get_message(), "play_pos 1001 is past the end of timeline, get_last_play_pos(): 1000");
	ret = window.add_entry(entry_of("a"), 999);
	EXPECT_EQ(ret->get_message(), "play_pos 999 does not exists");
	EXPECT_EQ(window.add_entry(entry_of("a"), 1000), nullptr);
	ret = window.add_entry(entry_of("b"), 1000);
	EXPECT_EQ(ret->get_message(), "play_pos 1000 is already populated");
	EXPECT_EQ(window.get(1000)->track_id.view(), "a");
	EXPECT_EQ(window.get(1001), nullptr);

	qarn_timeline_entries closed(0, "closed");
	ret = closed.append_entry(entry_of("a"));
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL_ADD);
	EXPECT_EQ(ret->get_message(), "Can't add entry to timeline with max_size <= 0");
}

TEST(TimelineEntries, AFullWindowHandsItsOldestEntryToTheCallback)
{
	recorded_window w(3);
	w.append({"a", "b", "c", "d"});
	EXPECT_EQ(w.window.get_first_play_pos(), 1001);
	EXPECT_EQ(w.window.get_count(), 3);
	EXPECT_EQ(tracks_of(w.window), (std::vector<std::string>{"b", "c", "d"}));
	EXPECT_EQ(w.dropped, (std::vector<std::vector<std::string>>{{"a"}}));

	// Round and round the slots: the order and the positions hold.
	for (int i = 0; i < 100; ++i)
		ASSERT_EQ(w.window.append_entry(entry_of("x" + std::to_string(i))), nullptr);
	EXPECT_EQ(tracks_of(w.window), (std::vector<std::string>{"x97", "x98", "x99"}));
	EXPECT_EQ(w.window.get(1103)->track_id.view(), "x99");
	EXPECT_EQ(w.window.get_iterator_from(1102)->track_id.view(), "x98");
	EXPECT_EQ(w.window.iterator_after(1101)->track_id.view(), "x98");
	EXPECT_EQ(w.window.iterator_after(5)->track_id.view(), "x97");
	EXPECT_EQ(w.dropped.size(), 101u);
}

TEST(TimelineEntries, FrontAndEndMove)
{
	recorded_window w(10);
	w.append({"a", "b", "c"});
	w.window.set_first_play_pos(1005);
	EXPECT_EQ(w.window.get_count(), 0);
	EXPECT_EQ(w.window.get_first_play_pos(), 1005);
	EXPECT_EQ(w.dropped, (std::vector<std::vector<std::string>>{{"c", "b", "a"}}));
	EXPECT_NE(w.window.add_entry(entry_of("d"), 1003), nullptr);
	EXPECT_EQ(w.window.add_entry(entry_of("d"), 1005), nullptr);

	w.append({"e", "f"});
	EXPECT_EQ(w.window.set_last_play_pos(1008), nullptr);
	EXPECT_EQ(w.window.get_count(), 3);
	EXPECT_NE(w.window.set_last_play_pos(1009), nullptr);
	EXPECT_EQ(w.window.set_last_play_pos(1009)->get_message(),
		  "Can't set last_pos (1009) to a larger value than its current value (1008)");
	ASSERT_EQ(w.window.set_last_play_pos(1006), nullptr);
	EXPECT_EQ(tracks_of(w.window), std::vector<std::string>{"d"});
	ASSERT_EQ(w.window.set_last_play_pos(1004)->get_message(),
		  "Can not set last_pos (1004) to a smaller value then it start position (1005)");
	// Cut entries never reach the callback; the next append reuses a slot.
	EXPECT_EQ(w.dropped.size(), 1u);
	w.append({"g"});
	EXPECT_EQ(tracks_of(w.window), (std::vector<std::string>{"d", "g"}));

	w.window.pop_front();
	EXPECT_EQ(w.dropped.back(), std::vector<std::string>{"d"});
	w.window.clear();
	EXPECT_EQ(w.window.get_first_play_pos(), 1006);
	EXPECT_EQ(w.window.append_entry(entry_of("h")), nullptr);
	EXPECT_EQ(w.window.get(1006)->track_id.view(), "h");
	w.window.reset(10);
	EXPECT_EQ(w.window.get_first_play_pos(), 1000);
	EXPECT_EQ(w.window.get_count(), 0);
}

// An entry moved before others, in a window that has wrapped: those
// between follow it, the places keep their rewind contexts and are timed
// again from the first place's start, each entry its own length.
TEST(TimelineEntries, AnEntryMovedBeforeOthersTakesTheFirstPlaceAndItsStart)
{
	qarn_timeline_entries window(4, "test");
	ASSERT_EQ(window.append_entry(entry_of("gone", t0 - minute, minute)), nullptr);
	const duration_ns lengths[] = {2 * minute, 3 * minute, minute, 4 * minute};
	time_point_ns start = t0;
	for (int i = 0; i < 4; ++i) {
		qarn_timeline_entry e = entry_of(std::string(1, static_cast<char>('a' + i)), start, lengths[i]);
		e.rewind_ctx.position = 10 + i;
		start += lengths[i];
		// The oldest leaves: the slots wrap.
		ASSERT_EQ(window.append_entry(e), nullptr);
	}
	ASSERT_EQ(window.get_first_play_pos(), 1001);

	ASSERT_EQ(window.move_entry_before(1003, 1001), nullptr);
	EXPECT_EQ(tracks_of(window), (std::vector<std::string>{"c", "a", "b", "d"}));
	const time_point_ns starts[] = {t0, t0 + minute, t0 + 3 * minute, t0 + 6 * minute};
	for (int32_t i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(window.get(1001 + i)->playback_start, starts[i]);
		EXPECT_EQ(window.get(1001 + i)->rewind_ctx.position, 10 + i);
	}

	// Positions that do not fit change nothing.
	for (const auto &[from, pos] : {std::pair{1002, 1002}, {1001, 1002}, {1005, 1001}, {1002, 1000}}) {
		SCOPED_TRACE(from);
		EXPECT_EQ(ret_code(window.move_entry_before(from, pos)), FAIL_BAD_INDEX);
	}
	EXPECT_EQ(tracks_of(window), (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST(TimelineEntries, AReusedSlotTakesTheAddressesOfItsNewEntry)
{
	struct slot_case {
		const char *was;
		const char *now;
	};
	const slot_case cases[] = {
		{"https://cdn.example/old.ogg", nullptr},
		{"https://cdn.example/old.ogg", "https://cdn.example/new.ogg"},
		{nullptr, "https://cdn.example/new.ogg"},
	};
	for (const slot_case &c : cases) {
		SCOPED_TRACE(std::string(c.was ? c.was : "none") + " -> " + (c.now ? c.now : "none"));
		qarn_timeline_entries window(4, "test");
		qarn_timeline_entry before = entry_of("a");
		if (c.was)
			before.audio_url = http::url(c.was);
		ASSERT_EQ(window.append_entry(before), nullptr);
		// The cut entry's slot stays, with its addresses, for the next one.
		ASSERT_EQ(window.set_last_play_pos(1000), nullptr);
		qarn_timeline_entry after = entry_of("b");
		if (c.now)
			after.audio_url = std::optional<http::url>(http::url(c.now));
		ASSERT_EQ(window.append_entry(after), nullptr);

		const qarn_timeline_entry &held = *window.get(1000);
		ASSERT_EQ(held.audio_url.has_value(), c.now != nullptr);
		EXPECT_FALSE(held.image_url);
		if (c.now) {
			EXPECT_EQ(held.audio_url->to_string(), c.now);
			// A copy of its own: the caller's entry changing leaves the slot's alone.
			after.audio_url = http::url("https://cdn.example/other.ogg");
			EXPECT_EQ(window.get(1000)->audio_url->to_string(), c.now);
		}
		const std::optional<http::url> read = held.audio_url;
		EXPECT_EQ(read.has_value(), c.now != nullptr);
	}
}

TEST(TimelineEntries, TrimmingLetsPendingScrobblesGoToTheCallback)
{
	for (const bool pending : {false, true}) {
		recorded_window w(5);
		w.append({"a"}, pending ? ScrobblePending : None);
		w.append({"b", "c", "d", "e"});
		test::captured_log logs;
		EXPECT_TRUE(w.window.resize_if_needed(3));
		EXPECT_FALSE(w.window.resize_if_needed(3));
		EXPECT_EQ(tracks_of(w.window), (std::vector<std::string>{"c", "d", "e"}));
		EXPECT_EQ(w.window.get_first_play_pos(), 1002);
		EXPECT_EQ(w.dropped, (std::vector<std::vector<std::string>>{{"b", "a"}}));
		const auto severity = pending ? log_severity::WARN : log_severity::INFO;
		EXPECT_EQ(logs.texts(LOG_TIMELINE, severity),
			  std::vector<std::string>{pending ? "Trimming 2 entries (1 unscrobbled)"
							   : "Trimming 2 entries (0 unscrobbled)"});
		// Still a full window of three afterwards.
		w.append({"f"});
		EXPECT_EQ(tracks_of(w.window), (std::vector<std::string>{"d", "e", "f"}));
	}

	qarn_timeline_entries window(2, "test");
	test::captured_log logs;
	EXPECT_FALSE(window.resize_if_needed(-1));
	EXPECT_EQ(window.get_max_size(), 2);
	EXPECT_EQ(logs.texts(LOG_CORVO, log_severity::ERROR),
		  std::vector<std::string>{"Can't set size to a negative value, new_size: -1"});
}

TEST(TimelineEntries, FlagEntrySaysWhetherAnythingChanged)
{
	qarn_timeline_entries window(5, "test");
	ASSERT_EQ(window.append_entry(entry_of("t1", 0, 0, Started)), nullptr);
	test::captured_log logs;
	auto [changed, ret] = window.flag_entry(1000, Started, None);
	EXPECT_FALSE(changed);
	EXPECT_EQ(ret, nullptr);
	std::tie(changed, ret) = window.flag_entry(1000, Played, Skip);
	EXPECT_TRUE(changed);
	EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::INFO),
		  (std::vector<std::string>{"Track: 't1' timeline_index: 1000 was already flagged (Started)",
					    "Track: 't1' timeline_index: 1000 was already unflagged (Skip)"}));
	std::tie(changed, ret) = window.flag_entry(1001, Played, None);
	EXPECT_FALSE(changed);
	EXPECT_EQ(ret->get_code(), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(ret->get_message(), "bad timeline_index: 1001");
}

TEST(TimelineEntries, CurrentUpcomingAndConsumedEntries)
{
	qarn_timeline_entries window(10, "test");
	window.append_entry(entry_of("a", 0, 0, Started | Stopped));
	window.append_entry(entry_of("b", 0, 0, Started));
	window.append_entry(entry_of("c"));
	window.append_entry(entry_of("d", 0, 0, SkippedByUser));
	window.append_entry(entry_of("e"));
	const timeline_entry_at current = window.find_current_entry();
	EXPECT_EQ(current.pos, 1001);
	EXPECT_EQ(window.get_last_consumed_play_pos(), 1003);
	EXPECT_EQ(window.get_first_unconsumed_play_pos(), 1004);
	EXPECT_EQ(window.get_last_consumed_entry()->track_id.view(), "d");
	std::vector<std::string> upcoming;
	for (qarn_timeline_entry *e : window.get_upcoming_entries())
		upcoming.emplace_back(e->track_id.view());
	EXPECT_EQ(upcoming, (std::vector<std::string>{"c", "d", "e"}));

	qarn_timeline_entries stopped(10, "test");
	stopped.append_entry(entry_of("a", 0, 0, Started));
	stopped.append_entry(entry_of("b", 0, 0, Stopped));
	stopped.append_entry(entry_of("c"));
	EXPECT_FALSE(stopped.find_current_entry());
	EXPECT_EQ(stopped.find_current_entry().pos, -1);
	EXPECT_EQ(stopped.get_upcoming_entries().size(), 1u);

	qarn_timeline_entries fresh(10, "test");
	fresh.append_entry(entry_of("a"));
	EXPECT_EQ(fresh.get_last_consumed_play_pos(), -1);
	EXPECT_EQ(fresh.get_first_unconsumed_play_pos(), 1000);
	EXPECT_EQ(fresh.get_upcoming_entries().size(), 1u);
}

// Back to back, and with a crossfade: each entry starts 10 s before the one
// before it ends.
TEST(TimelineEntries, PlayTimeSearches)
{
	for (const duration_ns overlap : {duration_ns{0}, 10 * NS_PER_SEC}) {
		SCOPED_TRACE(overlap);
		qarn_timeline_entries window(10, "test");
		const duration_ns length = 3 * minute;
		for (int i = 0; i < 4; ++i)
			window.append_entry(entry_of(std::string(1, static_cast<char>('a' + i)),
						     t0 + i * (length - overlap), length));
		const auto at = [&](time_point_ns t, bool upcoming) { return window.find_entry_to_play_at(t, upcoming).pos; };

		EXPECT_EQ(at(t0 - minute, true), 1000);
		EXPECT_EQ(at(t0 - minute, false), -1);
		EXPECT_EQ(at(t0, false), 1000);
		// Inside an overlap the entry that started first still plays.
		EXPECT_EQ(at(t0 + length - 5 * NS_PER_SEC, false), 1000);
		EXPECT_EQ(at(t0 + length + 5 * NS_PER_SEC, false), 1001);
		EXPECT_EQ(at(t0 + 10 * length, true), -1);

		EXPECT_EQ(window.find_next_entry_to_play_at(t0 - minute).pos, 1000);
		EXPECT_EQ(window.find_next_entry_to_play_at(t0 + minute).pos, 1000);

		// Entries that cannot play are passed over.
		window.flag_entry(1001, SkippedByUser, None);
		EXPECT_EQ(at(t0 + length + 20 * NS_PER_SEC, false), -1);
		EXPECT_EQ(at(t0 + length + 20 * NS_PER_SEC, true), 1002);
		// The search starts at the last consumed entry.
		window.flag_entry(1002, Started, None);
		EXPECT_EQ(at(t0 - minute, true), 1002);
		// The next entry to start does not count when it follows a pause.
		window.flag_entry(1002, Stopped, None);
		const time_point_ns before_last = window.get(1003)->playback_start - 1;
		EXPECT_EQ(window.find_next_entry_to_play_at(before_last).pos, 1003);
		window.get(1003)->set_flags(AfterPause);
		EXPECT_EQ(window.find_next_entry_to_play_at(before_last).pos, -1);
	}
}

TEST(TimelineEntries, Duplications)
{
	qarn_timeline_entries window(10, "test");
	for (const char *track : {"a", "a", "b", "a", "c", "b"})
		window.append_entry(entry_of(track));
	using pairs = std::vector<std::pair<int32_t, int32_t>>;
	EXPECT_EQ(window.find_duplications(0), (pairs{{1000, 1001}}));
	EXPECT_EQ(window.find_duplications(1), (pairs{{1000, 1001}, {1001, 1003}}));
	EXPECT_EQ(window.find_duplications(3), (pairs{{1000, 1001}, {1000, 1003}, {1001, 1003}, {1002, 1005}}));
	test::captured_log logs;
	EXPECT_TRUE(window.find_duplications(-1).empty());
	EXPECT_EQ(logs.texts(LOG_CORVO, log_severity::ERROR).size(), 1u);

	EXPECT_EQ(window.get_track_ids().size(), 3u);
	EXPECT_EQ(window.get_track_ids().begin()->view(), "a");
	EXPECT_TRUE(window.remove_entry(entry_of("b")));
	EXPECT_EQ(tracks_of(window), (std::vector<std::string>{"a", "a", "a", "c", "b"}));
	EXPECT_FALSE(window.remove_entry(entry_of("z")));
}

TEST(TimelineEntries, StoredFormAndView)
{
	qarn_timeline_entries window(10, "test");
	window.reset(10);
	window.set_first_play_pos(1020);
	window.append_entry(entry_of("a", t0, minute, Started));
	window.append_entry(entry_of("b", t0 + minute, minute));
	google::protobuf::RepeatedPtrField<timeline_entry_data> stored;
	ASSERT_EQ(window.pack_data(stored), nullptr);

	qarn_timeline_entries restored(1, "restored");
	ASSERT_EQ(restored.unpack_data(stored, 1020), nullptr);
	// The capacity is the owner's to set again.
	EXPECT_EQ(restored.get_count(), 2);
	EXPECT_EQ(restored.get_max_size(), 1);
	EXPECT_TRUE(*restored.get(1021) == *window.get(1021));

	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	const qarn_timezone utc;
	json_ptr view = restored.get_json(utc, nullptr);
	EXPECT_EQ(json_get_int(view.get(), "first_play_pos", 0), 1020);
	EXPECT_EQ(json_get_int(view.get(), "last_play_pos", 0), 1022);
	EXPECT_EQ(json_get_int(view.get(), "count", 0), 2);
	json_object *entries = json_get_object(view.get(), "entries");
	ASSERT_EQ(json_object_array_length(entries), 2u);
	EXPECT_EQ(json_get_string(json_object_array_get_idx(entries, 1), "track_id"), "b");
}

// A session file's first position is taken only where the window's
// positions stay in range: near INT32_MAX they would overflow at once, below
// 0 they meet the -1 that means none.
TEST(TimelineEntries, ARestoredWindowWithADamagedFirstPositionStartsAfresh)
{
	google::protobuf::RepeatedPtrField<timeline_entry_data> stored;
	for (const char *track : {"a", "b", "c"})
		entry_of(track).pack_data(*stored.Add());
	struct position_case {
		int32_t stored;
		int32_t first;
	};
	for (const position_case c : {position_case{INT32_MAX - 1, 1000}, {INT32_MAX, 1000}, {-5, 1000},
				      {INT32_MIN, 1000}, {qarn_timeline_entries::MAX_PLAY_POS - 2, 1000},
				      {qarn_timeline_entries::MAX_PLAY_POS - 3, qarn_timeline_entries::MAX_PLAY_POS - 3},
				      {0, 0}, {4711, 4711}}) {
		SCOPED_TRACE(c.stored);
		qarn_timeline_entries window(5, "restored");
		test::captured_log logs;
		ASSERT_EQ(window.unpack_data(stored, c.stored), nullptr);
		EXPECT_EQ(window.get_first_play_pos(), c.first);
		EXPECT_EQ(window.get_last_play_pos(), c.first + 3);
		EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::WARN).size(), c.first == c.stored ? 0u : 1u);
		EXPECT_EQ(tracks_of(window), (std::vector<std::string>{"a", "b", "c"})) << "the entries are kept";
		ASSERT_NE(window.get(c.first + 2), nullptr);
		EXPECT_EQ(window.get(c.first + 2)->track_id.view(), "c");
	}
	// Positions end well before they could overflow.
	qarn_timeline_entries window(5, "restored");
	ASSERT_EQ(window.unpack_data(stored, qarn_timeline_entries::MAX_PLAY_POS - 3), nullptr);
	EXPECT_EQ(ret_code(window.append_entry(entry_of("d"))), FAIL_ADD);
	EXPECT_EQ(window.get_count(), 3);
}

// The playback thread only tries the timeline lock; while the application
// thread holds it, the try fails after its time and logs so.
TEST(TimelineEntries, RecursiveTimedLockFromTwoThreads)
{
	qarn_timeline_entries window(5, "timeline");
	test::captured_log logs;
	std::atomic<int> stage{0};
	std::atomic<bool> first_try{true};
	std::atomic<bool> second_try{false};
	std::thread playback([&] {
		while (stage.load() != 1)
			std::this_thread::yield();
		first_try = window.try_lock_for(QARN_FFL, 10 * NS_PER_MS);
		stage = 2;
		while (stage.load() != 3)
			std::this_thread::yield();
		second_try = window.try_lock_for(QARN_FFL, 10 * NS_PER_MS);
		if (second_try)
			window.unlock(QARN_FFL);
	});

	{
		const timeline_lock_scope scope = window.get_lock_scope(QARN_FFL);
		// The holder may take it again.
		ASSERT_TRUE(window.try_lock(QARN_FFL));
		window.unlock(QARN_FFL);
		stage = 1;
		while (stage.load() != 2)
			std::this_thread::yield();
	}
	stage = 3;
	playback.join();
	EXPECT_FALSE(first_try);
	EXPECT_TRUE(second_try);

	size_t failed = 0;
	size_t held = 0;
	for (const std::string &text : logs.texts(LOG_TIMELINE, log_severity::DEBUG)) {
		failed += text.rfind("- timeline try lock for: still unlocked at ", 0) == 0;
		held += text.rfind("+ timeline try lock for: now locked at ", 0) == 0;
	}
	EXPECT_EQ(failed, 1u);
	EXPECT_EQ(held, 1u);
	EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::DEBUG).front().rfind("timeline scoped lock at ", 0), 0u);
}
