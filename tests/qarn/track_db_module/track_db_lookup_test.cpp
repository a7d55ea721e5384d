/*
 * Exercises the read side of the track database: lookup by id and by position, the playability and
 * offline-window rules, the choice of tracks due for an update, the JSON views, the statistics and
 * the reset. Records come in through the fixture's add, which also stores a full record and sorts
 * the index, or add_bare, which does neither. A ret_t is true on failure, hence ASSERT_FALSE
 * around calls that must succeed. Tests that change a setting also hand the module the
 * CONFIG_CHANGED event for its key before they check the effect.
 */
#include "tests/qarn/track_db_module/track_db_module_fixture.h"

#include "qarn/track/resource_parts.h"
#include "util/json.h"

#include <fmt/format.h>

#include <limits>

namespace qarn::test {
namespace {

using track_db_lookup_test = track_db_module_fixture;

TEST_F(track_db_lookup_test, an_empty_index_finds_nothing)
{
	// A non-null dummy address that is never dereferenced: the null check below then proves that a
	// failed get clears the caller's pointer instead of leaving it as it was.
	qarn_track *track = reinterpret_cast<qarn_track *>(1);
	const ret_t ret = db->get(qarn_track_id("t:none"), &track);
	ASSERT_TRUE(ret);
	EXPECT_EQ(ret->get_code(), FAIL_NOT_FOUND);
	EXPECT_EQ(ret->get_message(), "Track uri 't:none' was not found in track_db index");
	EXPECT_EQ(track, nullptr);
	EXPECT_EQ(db->get_track_by_index(0), nullptr);
	EXPECT_EQ(db->offline_duration_secs(), 0.0);
	const track_update_batch batch = db->select_tracks_for_update();
	EXPECT_TRUE(batch.ids.empty());
	EXPECT_FALSE(batch.more);
	json_ptr view = db->get_json();
	EXPECT_EQ(json_object_array_length(json_get_object(view.get(), "tracks")), 0u);
}

TEST_F(track_db_lookup_test, finds_records_in_the_sorted_part_and_the_unsorted_tail)
{
	// add sorts after each record, so these four stand as a, c, m, x whatever order they came in.
	for (const char *id : {"t:m", "t:c", "t:x", "t:a"})
		add(id);
	ASSERT_EQ(db->get_track_count(), 4);
	// Appended after the sort: in the tail.
	qarn_track *tail = nullptr;
	ASSERT_FALSE(db->get_or_add(qarn_track_id("t:b"), &tail));
	EXPECT_EQ(db->get_track_count(), 5);
	EXPECT_TRUE(db->is_ram_dirty());
	EXPECT_EQ(tail->flags, 0u);
	for (const char *id : {"t:a", "t:b", "t:c", "t:m", "t:x"}) {
		qarn_track *found = nullptr;
		EXPECT_FALSE(db->get(qarn_track_id(id), &found)) << id;
		ASSERT_NE(found, nullptr) << id;
		EXPECT_STREQ(found->id.c_str(), id);
	}
	// A second get_or_add finds the record, appends nothing.
	ASSERT_FALSE(db->get_or_add(qarn_track_id("t:b"), &tail));
	EXPECT_EQ(db->get_track_count(), 5);
	db->sort_index();
	// With the tail merged the order is a, b, c, m, x, which puts t:b at position 1.
	EXPECT_STREQ(db->get_track_by_index(1)->id.c_str(), "t:b");
}

TEST_F(track_db_lookup_test, a_kept_position_finds_the_record_after_the_records_moved)
{
	for (const char *id : {"t:m", "t:c", "t:x"})
		add(id);
	// -1 names no place, so the first get_at has to search by id; it writes the position it found
	// back for later calls.
	int32_t position = -1;
	qarn_track *found = nullptr;
	ASSERT_FALSE(db->get_at(qarn_track_id("t:x"), &position, &found));
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found, db->get_track_by_index(position));

	// Another record sorted in before it: the kept place names "t:m" now.
	qarn_track *added = nullptr;
	ASSERT_FALSE(db->get_or_add(qarn_track_id("t:a"), &added));
	db->sort_index();
	// The order was c, m, x, so the kept position is 2. With t:a in front t:x stands at 3, and
	// get_at must notice that the record at 2 has another id, search again and correct the
	// position.
	const int32_t stale = position;
	ASSERT_FALSE(db->get_at(qarn_track_id("t:x"), &position, &found));
	EXPECT_STREQ(found->id.c_str(), "t:x");
	EXPECT_EQ(found, db->get_track_by_index(position));
	EXPECT_NE(position, stale);

	// A place past the end, or an id the database does not know.
	position = 99;
	ASSERT_FALSE(db->get_at(qarn_track_id("t:c"), &position, &found));
	EXPECT_STREQ(db->get_track_by_index(position)->id.c_str(), "t:c");
	const ret_t missing = db->get_at(qarn_track_id("t:none"), &position, &found);
	ASSERT_TRUE(missing);
	EXPECT_EQ(missing->get_message(), "Track uri 't:none' was not found in track_db index");
	// A failed lookup resets both outputs, so the caller keeps neither an old record nor an old
	// place.
	EXPECT_EQ(found, nullptr);
	EXPECT_EQ(position, -1);
}

TEST_F(track_db_lookup_test, playability_takes_the_first_reason)
{
	std::set<std::string> blocked{"t:blocked", "t:both"};
	// The fourth callback answers whether an id is blocked; the first three stay empty.
	db->set_neighbours({{}, {}, {}, [&](const qarn_track_id &id) { return blocked.contains(std::string(id.view())); }});
	add("t:ok");
	add("t:explicit", track_flag::EXPLICIT);
	add("t:blocked");
	add("t:both", track_flag::EXPLICIT | track_flag::UNAVAILABLE);
	add("t:unlicensed", track_flag::UNLICENSED);
	// With the filter on, t:both is explicit, unavailable and blocked at once and must report the
	// legal reason, so that one wins over the other two. The two t:explicit rows show that the
	// flag counts only while the filter is on.
	const struct {
		const char *id;
		bool filter;
		playability expected;
	} rows[] = {
		{"t:ok", true, playability::PLAYABLE},
		{"t:explicit", false, playability::PLAYABLE},
		{"t:explicit", true, playability::NOT_PLAYABLE_EXPLICIT},
		{"t:blocked", false, playability::NOT_PLAYABLE_BLOCKED},
		{"t:both", true, playability::NOT_PLAYABLE_LEGAL_ALIGNMENT},
		{"t:unlicensed", false, playability::NOT_PLAYABLE_LEGAL_ALIGNMENT},
	};
	for (const auto &row : rows) {
		app->get_config().set_bool(config_level::ARGUMENT, row.filter, "filter_explicit", nullptr);
		// Calling the handler directly puts the new filter value in force before the next line,
		// with no turn of the loop in between.
		ASSERT_FALSE(db->qarn_event_handler(app.get(), {CONFIG_CHANGED, 0, QARN_FFL,
								qarn_event_config_key{"filter_explicit"}}));
		EXPECT_EQ(db->get_playability(*find(row.id)), row.expected) << row.id << " filter " << row.filter;
	}
	EXPECT_EQ(playability_names().name_of(playability::NOT_PLAYABLE_BLOCKED), "NOT_PLAYABLE_BLOCKED");
}

// The window is added to a sync time: one longer than a century (a local
// level takes any number) falls back to the built-in window.
TEST_F(track_db_lookup_test, an_offline_window_beyond_a_century_takes_the_built_in_one)
{
	// Thirty days of 86400 seconds.
	const duration_ns builtin = 2592000 * SEC;
	// A century of 365-day years has 3153600000 seconds, so the first value is one too many. In
	// nanoseconds the second still fits an int64 (8.0e18 of about 9.22e18) but leaves little room
	// for the sync time it is added to, and the third overflows in the conversion itself.
	for (const int64_t setting : {int64_t{3153600001}, int64_t{8000000000}, std::numeric_limits<int64_t>::max()}) {
		app->get_config().set_int64(config_level::ARGUMENT, setting, "track_db_max_allowed_offline_secs", nullptr);
		ASSERT_FALSE(db->qarn_event_handler(app.get(), {CONFIG_CHANGED, 0, QARN_FFL,
								qarn_event_config_key{"track_db_max_allowed_offline_secs"}}));
		qarn_track track;
		// A minute inside the window, not right at its end: the check reads the clock later than
		// this line does and must still find the track aligned.
		track.time_synced = qarn_now() - builtin + 60 * SEC;
		EXPECT_TRUE(db->is_legally_aligned(track)) << setting;
		track.time_synced = qarn_now() - builtin - 1;
		EXPECT_FALSE(db->is_legally_aligned(track)) << setting;
	}
}

TEST_F(track_db_lookup_test, legal_alignment_ends_with_the_offline_window)
{
	qarn_track track;
	const duration_ns window = 2592000 * SEC;
	// A track that was given no sync time counts as aligned.
	EXPECT_TRUE(db->is_legally_aligned(track));
	track.time_synced = qarn_now() - window + 60 * SEC;
	EXPECT_TRUE(db->is_legally_aligned(track));
	track.time_synced = qarn_now() - window - 1;
	EXPECT_FALSE(db->is_legally_aligned(track));
	// A pick reads the clock once and hands it in: the window ends at that time.
	track.time_synced = 1000 * SEC;
	// The end belongs to the window: a track synced at 1000 s is playable at exactly 1000 s plus
	// the window, and no longer one nanosecond later.
	EXPECT_EQ(db->get_playability_at(track, 1000 * SEC + window), playability::PLAYABLE);
	EXPECT_EQ(db->get_playability_at(track, 1000 * SEC + window + 1), playability::NOT_PLAYABLE_LEGAL_ALIGNMENT);

	track.time_played = 1000 * SEC;
	// Here the end is excluded, unlike in the alignment check: one nanosecond before it the play
	// still counts, at the end itself it does not.
	EXPECT_TRUE(db->was_played_within_offline_window(track, 1000 * SEC + window - 1));
	EXPECT_FALSE(db->was_played_within_offline_window(track, 1000 * SEC + window));
	track.time_played = 0;
	EXPECT_FALSE(db->was_played_within_offline_window(track, qarn_now()));
}

TEST_F(track_db_lookup_test, update_batches_hold_at_most_a_hundred)
{
	const time_point_ns now = qarn_now();
	// Group sizes and the batch they must give. 99 boost-due and 20 full-due tracks fill it with
	// one full-due track, and more stays false although 19 are left. Exactly 100 dirty tracks set
	// more although none is left over. Fresh tracks are not picked.
	const struct {
		int sync_dirty;
		int boost_due;
		int full_due;
		int fresh;
		size_t ids;
		bool more;
		const char *first_full_due;
	} rows[] = {
		{150, 0, 0, 0, 100, true, nullptr},
		{0, 99, 20, 0, 100, false, "f:000"},
		{0, 0, 3, 5, 3, false, "f:000"},
		{100, 0, 0, 0, 100, true, nullptr},
	};
	for (const auto &row : rows) {
		// Each row starts from an empty index, or the records of the row before would be counted
		// too.
		ASSERT_FALSE(db->qarn_reset(app.get()));
		auto put = [&](const std::string &prefix, int n, uint64_t flags, time_point_ns synced) {
			// Three digits keep the order by id the same as the order by number, so f:000 is the
			// first of its group.
			for (int i = 0; i < n; ++i)
				add_bare(fmt::format("{}:{:03}", prefix, i), flags)->time_synced = synced;
		};
		put("d", row.sync_dirty, track_flag::SYNC_DIRTY, now);
		// One second more than seven days since the last sync; the next group gets one second more
		// than a day.
		put("b", row.boost_due, 0, now - 604801 * SEC);
		put("f", row.full_due, 0, now - 86401 * SEC);
		put("n", row.fresh, 0, now);
		db->sort_index();
		const track_update_batch batch = db->select_tracks_for_update();
		EXPECT_EQ(batch.ids.size(), row.ids);
		EXPECT_EQ(batch.more, row.more);
		if (row.first_full_due != nullptr) {
			// Boost-due tracks come before full-due ones, so the first full-due id follows right
			// behind them: index 99 in the second row, index 0 in the third.
			EXPECT_EQ(batch.ids[static_cast<size_t>(row.boost_due)].view(), row.first_full_due);
		}
	}
}

TEST_F(track_db_lookup_test, views_show_records_and_their_stored_parts)
{
	add("t:1", track_flag::OFFLINE, 2500);
	add_bare("t:2");
	const qarn_track_full_resource_key key(resource_type::AUDIO_DATA, content_provider_id::VADURID, bitrate_t::HIGH,
					       "ck");
	// Makes this key the flagged one before a part is stored under it.
	ASSERT_FALSE(db->update_offline_flags(key, false));
	// Stores part 1 of 3 of a resource with total size 4000. Parts count from zero, so the view
	// shows it as the second entry.
	ASSERT_FALSE(db->set_offline(qarn_track_id("t:1"), key, 1, 3, 4000, content_type_t::OGG_VORBIS));
	// Valid positions run from 0 to the count minus one; the values just outside either end give
	// null.
	EXPECT_EQ(db->track_to_json(nullptr, db->get_track_count()), nullptr);
	EXPECT_EQ(db->track_to_json(nullptr, -1), nullptr);

	json_ptr one = db->track_to_json(nullptr, 0);
	ASSERT_TRUE(one);
	EXPECT_EQ(json_get_int(one.get(), "track_index", -1), 0);
	EXPECT_EQ(json_get_string(one.get(), "id"), "t:1");
	EXPECT_EQ(json_get_int(one.get(), "duration_ms", 0), 2500);
	json_object *full = json_get_object(one.get(), "full");
	ASSERT_NE(full, nullptr);
	EXPECT_EQ(json_get_string(full, "title"), "title of t:1");
	json_object *resource = json_object_array_get_idx(json_get_object(full, "resources"), 0);
	ASSERT_NE(resource, nullptr);
	EXPECT_EQ(json_get_string(resource, "bitrate"), "high");
	EXPECT_EQ(json_get_int(resource, "total_parts", 0), 3);
	EXPECT_EQ(json_get_int(resource, "total_size", 0), 4000);
	json_object *part1 = json_object_array_get_idx(json_get_object(resource, "parts"), 1);
	EXPECT_TRUE(json_get_bool(part1, "offline", false));

	// No full record: no "full", and no "track_index" for a given record.
	json_ptr two = db->track_to_json(find("t:2"), 99);
	EXPECT_EQ(json_get_object(two.get(), "full"), nullptr);
	EXPECT_EQ(json_get_object(two.get(), "track_index"), nullptr);

	json_ptr view = db->get_json();
	// Both header versions are pinned, so changing either one in the module means changing it here
	// too.
	EXPECT_EQ(json_get_int(view.get(), "track_db_header_current_version", 0), 34);
	EXPECT_EQ(json_get_int(view.get(), "track_index_header_current_version", 0), 30);
	EXPECT_EQ(json_get_int(json_get_object(view.get(), "track_db"), "db_size", 0), 2);
	EXPECT_EQ(json_object_array_length(json_get_object(view.get(), "tracks")), 2u);
	EXPECT_TRUE(json_get_bool(view.get(), "track_db_is_open", false));
}

TEST_F(track_db_lookup_test, statistics_and_offline_duration_count_the_flags)
{
	add("t:1", track_flag::OFFLINE | track_flag::OLD_CHANNEL, 1500);
	add("t:2", track_flag::OFFLINE | track_flag::PREFETCHED, 2500);
	add("t:3", track_flag::OLD_CHANNEL | track_flag::PERMA_FAIL, 9000);
	// These counts are handed in from outside, not derived from the three records, which is why 7
	// can come back below.
	db->set_content_type_counts({{content_type_t::OGG_VORBIS, 7}});
	const track_db_statistics stats = db->get_statistics();
	EXPECT_EQ(stats.db_size, 3);
	EXPECT_EQ(stats.offline, 2);
	EXPECT_EQ(stats.prefetched, 1);
	EXPECT_EQ(stats.old_channel, 2);
	EXPECT_EQ(stats.old_channel_offline, 1);
	EXPECT_EQ(stats.perma_fail, 1);
	EXPECT_EQ(stats.content_type_counts.at(content_type_t::OGG_VORBIS), 7u);
	// Only offline tracks add up: 1500 ms + 2500 ms = 4.0 s. The 9000 ms of t:3 stay out.
	EXPECT_DOUBLE_EQ(db->offline_duration_secs(), 4.0);
	EXPECT_GE(db->get_memory_usage(), 3 * sizeof(qarn_track));
}

TEST_F(track_db_lookup_test, reset_empties_keys_and_index_but_not_the_files)
{
	add("t:1");
	ASSERT_FALSE(db->writeback_index(nullptr));
	ASSERT_FALSE(db->qarn_reset(app.get()));
	EXPECT_EQ(db->get_track_count(), 0);
	// The out pointer may be null when only the result matters.
	EXPECT_TRUE(db->get(qarn_track_id("t:1"), nullptr));
	EXPECT_EQ(db->get_flagged_resource_key().get_eid(), content_provider_id::NONE);
	EXPECT_TRUE(db->is_open());
}

} // namespace
} // namespace qarn::test
