#include "qarn/playback_plan/plan_entry_decorator.h"

#include "qarn/track/track_flags.h"
#include "tests/qarn/track_db/memory_track_db.h"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::test;

namespace {

qarn_timeline_entry plan_entry(const char *track, const char *collection)
{
	qarn_timeline_entry entry;
	entry.track_id = qarn_track_id(track);
	qarn_cpy_real(entry.collection_id, collection, sizeof entry.collection_id, QARN_FFL);
	entry.set_flags(timeline_flag::Cached);
	return entry;
}

TEST(PlanEntryDecorator, WritesWhatThePlanDoesNotCarry)
{
	memory_track_db track_db;
	track_db.add("cached", track_flag::OFFLINE);
	track_db.add("streamed");
	const qarn_jwt_token token;
	const struct {
		const char *name;
		std::optional<plan_playing_from> source;
		const char *track;
		const char *collection_id;
		const char *channel_id;
		qarn_channel_type channel_type;
		bool cached;
	} cases[] = {
		{"playlist", plan_playlist_source{"pl-1"}, "cached", "pl-1", "pl-1", qarn_channel_type::COLLECTION, true},
		{"schedule keeps the origin's playlist", plan_schedule_source{"sc-1"}, "streamed", "origin-pl", "sc-1",
		 qarn_channel_type::SCHEDULE, false},
		{"no source leaves the channel", std::nullopt, "unknown", "origin-pl", "", qarn_channel_type::NONE, false},
		{"a source too long for its field leaves it empty", plan_playlist_source{std::string(300, 'x')}, "cached",
		 "", "", qarn_channel_type::COLLECTION, true},
	};
	for (const auto &c : cases) {
		const qarn_playback_plan_entry_decorator decorator(&track_db, bitrate_t::HIGH, 3, token, c.source);
		qarn_timeline_entry entry = plan_entry(c.track, "origin-pl");
		decorator.decorate_entry(entry);
		EXPECT_EQ(entry.bitrate, bitrate_t::HIGH) << c.name;
		EXPECT_EQ(entry.play_order, 3) << c.name;
		EXPECT_STREQ(entry.collection_id, c.collection_id) << c.name;
		EXPECT_STREQ(entry.channel_id, c.channel_id) << c.name;
		EXPECT_EQ(entry.channel_type, c.channel_type) << c.name;
		EXPECT_EQ(entry.has_flags(timeline_flag::Cached), c.cached) << c.name;
	}
}

TEST(PlanEntryDecorator, TokenOnlyIntoPlanEntries)
{
	const qarn_jwt_token token("eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJjbGllbnQiLCJ0eXAiOiJwbGF5YmFjayJ9.c2ln");
	const qarn_playback_plan_entry_decorator decorator(nullptr, bitrate_t::NA, -1, token, std::nullopt);
	qarn_timeline_entry entry;
	decorator.decorate_entry(entry);
	ASSERT_TRUE(qarn_timeline_entry_data_vesk_accessor::has_vesk_data(entry));
	EXPECT_EQ(qarn_timeline_entry_data_vesk_accessor::get_vesk_data(entry)->token, token.token);
	EXPECT_FALSE(entry.has_flags(timeline_flag::Cached)) << "without a database nothing is cached";

	qarn_timeline_entry local(config_dependent_data(radio_data("scrobble-1")));
	decorator.decorate_entry(local);
	EXPECT_EQ(std::get<radio_data>(local.config_data), "scrobble-1") << "a scheduler entry keeps its own datum";
	EXPECT_EQ(local.play_order, -1);
}

TEST(PlanEntryDecorator, FallbackMarksEveryEntry)
{
	qarn_timeline_entries entries(4, "future");
	for (int i = 0; i < 3; ++i)
		ASSERT_FALSE(entries.append_entry(qarn_timeline_entry(radio_entry)));
	const std::unique_ptr<qarn_timeline_entry_decorator> fallback = make_fallback_decorator();
	decorate_entries(fallback.get(), entries);
	for (const qarn_timeline_entry &entry : entries)
		EXPECT_TRUE(entry.has_flags(timeline_flag::Fallback));
	decorate_entries(nullptr, entries);
}

} // namespace
