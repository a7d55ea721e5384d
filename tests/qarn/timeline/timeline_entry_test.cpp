/*
 * Tests a timeline entry as a plain value, with no application, lock or storage around it. The
 * cases cover the flag set and its renderings, the end time's arithmetic, what set_track resets,
 * when an entry counts as pending for scrobbling, and what equality leaves out. The shuffle score
 * that an entry carries is tested last, by its mean and its text.
 */
#include "qarn/timeline/timeline_entry.h"

#include "qarn/track/play_order.h"
#include "qarn/track/track.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace qarn;
using enum timeline_flag;

TEST(TimelineFlags, RenderingsFollowTheTableNotTheBits)
{
	// Named in another order than the one shown, so the output order can only come from the table.
	const timeline_flag set = Cached | Played | Started;
	EXPECT_EQ(timeline_flags_to_string(set), "Started Played Cached");
	EXPECT_EQ(timeline_flags_to_html(set), "<span class='label'>Started</span><span class='label'>Played</span>"
					       "<span class='label'>Cached</span>");
	EXPECT_EQ(json_to_string(timeline_flags_to_json(set)), R"([ "Started", "Played", "Cached" ])");

	// Unnamed bits are carried, never shown.
	const auto unnamed = static_cast<timeline_flag>(uint64_t{1} | uint64_t{1} << 36 | uint64_t{1} << 63);
	for (timeline_flag flags : {None, unnamed}) {
		EXPECT_EQ(timeline_flags_to_string(flags), "");
		EXPECT_EQ(timeline_flags_to_html(flags), "");
		EXPECT_EQ(json_to_string(timeline_flags_to_json(flags)), "[ ]");
	}
	EXPECT_EQ(timeline_flag_names().entries.size(), 35u);
	// The lookup is for a single flag; a combination has no name of its own even when each of its
	// bits has one.
	EXPECT_EQ(timeline_flag_names().name_of(Started | Stopped), "Unknown");
	// Spelling out the two masks by name makes a flag that is added to or dropped from either of
	// them show up here.
	EXPECT_EQ(timeline_flags_to_string(consumed_flags),
		  "Started Played Stopped SkippedByUser SkippedByChannel SkippedByQueue Pending TransitionStarted "
		  "Quit SkippedByBlock");
	EXPECT_EQ(timeline_flags_to_string(failed_flags),
		  "HttpFail FailNotifyQueue DecoderOpenFail DecoderFail EncryptionFail DiskcacheFail UnknownFail "
		  "BadTrack");
}

TEST(TimelineFlags, SetAndClearSayWhetherAnythingChanged)
{
	qarn_timeline_entry entry;
	EXPECT_FALSE(entry.set_flags(None));
	EXPECT_TRUE(entry.set_flags(Started | Cached));
	EXPECT_FALSE(entry.set_flags(Started));
	// One new bit is enough: Started was set already, Played was not. clear_flags follows the same
	// rule below, where Stopped is not set but Cached is.
	EXPECT_TRUE(entry.set_flags(Started | Played));
	EXPECT_FALSE(entry.clear_flags(Stopped | Skip));
	EXPECT_TRUE(entry.clear_flags(Stopped | Cached));
	EXPECT_EQ(entry.get_flags(), Started | Played);

	// The empty set separates the three questions: "all of these" holds for no flags, "one of
	// these" does not, and "none of these" does.
	EXPECT_TRUE(entry.has_flags(None));
	EXPECT_FALSE(entry.has_any_flags(None));
	EXPECT_TRUE(entry.has_no_flags(None));
	EXPECT_FALSE(entry.has_flags(Started | Stopped));
	EXPECT_TRUE(entry.has_any_flags(Started | Stopped));
	entry.reset_flags();
	EXPECT_EQ(entry.get_flags(), None);
}

TEST(TimelineEntry, EndTimeNeverComesBeforeTheStart)
{
	qarn_timeline_entry entry;
	entry.playback_start = 1000 * NS_PER_SEC;
	entry.duration = 180 * NS_PER_SEC;
	entry.start_offset = 30 * NS_PER_SEC;
	// Start plus what is left after the offset: 1000 + 180 - 30 = 1150 seconds.
	EXPECT_EQ(entry.get_end_time(), 1150 * NS_PER_SEC);
	entry.start_offset = 200 * NS_PER_SEC;
	// An offset of 200 lies beyond the duration of 180. The plain sum would be 980, before the
	// start, so the result stays at 1000.
	EXPECT_EQ(entry.get_end_time(), 1000 * NS_PER_SEC);
	// Stored values may be anything; the sum saturates.
	entry.duration = std::numeric_limits<int64_t>::max();
	// The largest duration minus the smallest offset already overflows 64 bits, before the start
	// is added.
	entry.start_offset = std::numeric_limits<int64_t>::min();
	EXPECT_EQ(entry.get_end_time(), std::numeric_limits<int64_t>::max());
	EXPECT_DOUBLE_EQ(qarn_timeline_entry().get_duration_seconds(), 0);
}

TEST(TimelineEntry, SetTrackKeepsOnlyWhatDoesNotDependOnTheTrack)
{
	// Each field gets a value other than its default first, so that both a reset and a kept value
	// can be told apart below.
	qarn_timeline_entry entry(radio_entry);
	entry.set_flags(Started | Skip);
	entry.title = "kept";
	entry.gain = 0.5f;
	entry.origin = origin_playlist{"p1"};
	entry.collection_index = 7;
	entry.player_version = "1-2-3";
	std::strcpy(entry.channel_id, "chan");

	qarn_track track;
	track.id = qarn_track_id("catalogue:track:1");
	track.num_artists = 2;
	track.artist_hashes[0] = 11;
	track.artist_hashes[1] = 12;
	track.album_hash = 99;
	track.duration_ms = 185'500;
	entry.set_track(track, content_provider_id::KELVANE, bitrate_t::HIGH);

	EXPECT_EQ(entry.track_id, track.id);
	// The list has five places however many artists the track has; those after the track's two
	// hold zero.
	EXPECT_EQ(entry.artist_hashes.size(), 5u);
	EXPECT_EQ(entry.artist_hashes[1], 12u);
	EXPECT_EQ(entry.artist_hashes[4], 0u);
	EXPECT_EQ(entry.album_hash, 99u);
	EXPECT_EQ(entry.duration, 185'500 * NS_PER_MS);
	EXPECT_EQ(entry.play_order, static_cast<int32_t>(play_order_t::unknown));
	EXPECT_EQ(entry.collection_index, 0);
	EXPECT_STREQ(entry.channel_id, "");
	EXPECT_EQ(entry.player_version, "");
	EXPECT_EQ(entry.content_provider, content_provider_id::KELVANE);
	EXPECT_EQ(entry.bitrate, bitrate_t::HIGH);
	EXPECT_EQ(entry.get_flags(), None);
	EXPECT_EQ(entry.title, "kept");
	EXPECT_EQ(entry.gain, 0.5f);
	EXPECT_TRUE(entry.origin.has_value());
	EXPECT_TRUE(qarn_timeline_entry_data_radio_accessor::has_radio_data(entry));

	// An offline track makes the entry Cached. The Started set just before is dropped, as the
	// flags are built anew and not added to.
	track.flags = track_flag::OFFLINE;
	entry.set_flags(Started);
	entry.set_track(track, content_provider_id::KELVANE, bitrate_t::HIGH);
	EXPECT_EQ(entry.get_flags(), Cached);
}

TEST(TimelineEntry, OnlyVeskEntriesWithPendingEventsBecomeScrobblePending)
{
	qarn_timeline_entry radio(radio_entry);
	radio.playback_events.add(std::make_unique<qarn_playback_event_start>(1, 0, std::nullopt));
	radio.update_scrobble_pending();
	EXPECT_FALSE(radio.has_flags(ScrobblePending));

	// An entry built without a kind is a vesk entry, as the accessors at the end confirm.
	qarn_timeline_entry vesk;
	vesk.update_scrobble_pending();
	EXPECT_FALSE(vesk.has_flags(ScrobblePending));
	vesk.playback_events.add(std::make_unique<qarn_playback_event_start>(1, 0, std::nullopt));
	// The first event of a container has the id 0. Once it is reported nothing is pending, until
	// the stop event below joins it.
	vesk.playback_events.set_scrobble_status({0}, scrobble_status_t::Scrobbled);
	vesk.update_scrobble_pending();
	EXPECT_FALSE(vesk.has_flags(ScrobblePending));
	vesk.playback_events.add(std::make_unique<qarn_playback_event_stop>(2, 0, 3, std::nullopt));
	vesk.update_scrobble_pending();
	EXPECT_TRUE(vesk.has_flags(ScrobblePending));
	EXPECT_EQ(qarn_timeline_entry_data_vesk_accessor::get_vesk_data(vesk)->token, "");
	EXPECT_EQ(qarn_timeline_entry_data_radio_accessor::get_radio_data(vesk), nullptr);
	EXPECT_FALSE(qarn_timeline_entry_data_vesk_accessor::copy_vesk_data(radio).has_value());
}

TEST(TimelineEntry, EqualityComparesWhereAndHowATrackWasScheduled)
{
	// Each comparison starts from a fresh entry, so that a single difference decides it.
	const auto make = [] {
		qarn_timeline_entry entry(radio_entry);
		entry.track_id = qarn_track_id("t1");
		std::strcpy(entry.collection_id, "c1");
		entry.artist_hashes = {1, 2};
		entry.playback_start = 42;
		entry.score.random = 0.25;
		entry.flags = Started;
		return entry;
	};
	qarn_timeline_entry a = make();
	qarn_timeline_entry b = make();
	// Title, playback events and configuration data take no part in the comparison.
	b.title = "other";
	b.playback_events.add(std::make_unique<qarn_playback_event_start>(1, 0, std::nullopt));
	b.config_data = vesk_data();
	EXPECT_TRUE(a == b);

	std::strcpy(b.collection_id, "c2");
	EXPECT_FALSE(a == b);
	b = make();
	b.artist_hashes.push_back(3);
	EXPECT_FALSE(a == b);
	b = make();
	b.score.excluded = true;
	EXPECT_FALSE(a == b);

	// A score holding a term that is not a number equals nothing, itself included.
	a.score.offline = std::nan("");
	// A copy with the same NaN: the inequality comes from the NaN's own rule and not from a
	// differing field.
	const qarn_timeline_entry copy = a;
	EXPECT_FALSE(a == copy);
}

TEST(ShuffleScore, MeanAndText)
{
	qarn_shuffle_score score;
	EXPECT_EQ(score.to_string(), "excluded: false track_age: 0.0000 artist_age: 0.0000 album_age: 0.0000 "
				     "offline: 0.0000 random: 0.0000 timeline_sep: 0.0000 collect_sep: 0.0000 "
				     "prefetch_bnp: 0.0000");
	score = {1, 0.5, 0.5, 1, 0.25, 0.75, 1, 1, true};
	// The mean of the eight terms: (1 + 0.5 + 0.5 + 1 + 0.25 + 0.75 + 1 + 1) / 8 = 0.75. The
	// excluded mark does not enter it, though the text puts it first.
	EXPECT_DOUBLE_EQ(score.get_score(), 0.75);
	EXPECT_EQ(score.to_string(), "excluded: true track_age: 1.0000 artist_age: 0.5000 album_age: 0.5000 "
				     "offline: 1.0000 random: 0.2500 timeline_sep: 0.7500 collect_sep: 1.0000 "
				     "prefetch_bnp: 1.0000");
}
