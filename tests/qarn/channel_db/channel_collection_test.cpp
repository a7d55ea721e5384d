/*
 * Tests a channel that plays a single collection, from a request to play through to the track it
 * schedules or offers for download. request_playback() stores what was asked, prepare_schedule()
 * turns it into a position in the play context, and calculate_track_to_play_at() picks from there,
 * once per scheduling session. The request marks the following picks until clear_ondemand() ends
 * it. The play context, with its position, seed and change_id, is the state these steps share, and
 * several tests set its position directly to start from a known place.
 */
#include "qarn/channel_db/channel_collection.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/channel/playback_request.h"
#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/track_db/prefetch_entry.h"
#include "tests/qarn/channel_db/schedule_fixture.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <numeric>
#include <optional>

namespace qarn::test {
namespace {

class ChannelCollection : public schedule_fixture {
protected:
	// Makes a new channel object at each call, even for an id used before. PersistsItsPlayContext
	// relies on this to load saved data into a channel that has not played.
	std::shared_ptr<qarn_channel_collection> channel(const std::string &id)
	{
		return std::make_shared<qarn_channel_collection>(store->get_peers(), id);
	}
	// Without an index the request names no track at all and track_id is ignored, which asks for
	// the collection itself. An index of -1 is different: the track is present and the channel has
	// to work out that it names none.
	static qarn_playback_request request(std::optional<int32_t> index, const std::string &track_id,
					     std::optional<std::string> snapshot)
	{
		qarn_playback_request r;
		if (index)
			r.track = qarn_playback_request::track_ref{*index, track_id};
		r.snapshot = std::move(snapshot);
		return r;
	}
	qarn_track_choice pick_at_collection(qarn_channel_collection &ch, qarn_scheduling_session &session,
					     qarn_timeline_entry *entry_out = nullptr,
					     play_mode_setting mode = PLAY_MODE_AUTO)
	{
		// Each pick starts from a fresh copy of radio_entry. What entry_out held before is
		// overwritten and not read, so flags of an earlier pick cannot show up in a later one.
		qarn_timeline_entry entry(radio_entry);
		qarn_track_choice choice = ch.calculate_track_to_play_at(session, MONDAY, 0, mode, 0, entry);
		if (entry_out != nullptr)
			*entry_out = entry;
		return choice;
	}
	// The track each of n passes schedules from the channel.
	std::vector<std::string> picks(qarn_channel_collection &ch, int n, play_mode_setting mode = PLAY_MODE_AUTO)
	{
		std::vector<std::string> out;
		for (int i = 0; i < n; ++i) {
			// A new session for each pick, because a channel gives one track per session and finds
			// nothing when asked again in the same one.
			qarn_scheduling_session session = pass();
			qarn_timeline_entry entry(radio_entry);
			const qarn_track_choice choice = pick_at_collection(ch, session, &entry, mode);
			EXPECT_EQ(choice.found, qarn_track_choice::FOUND) << ret_to_string(choice.result);
			out.emplace_back(entry.track_id.view());
		}
		return out;
	}
};

// The tracks of each collection here are "<id>-t0" ... "<id>-t9", snapshot
// "snap-1".
TEST_F(ChannelCollection, PlayFromAChosenTrack)
{
	// One request and the state expected after prepare_schedule(). reinit says whether change_id
	// goes up by one, failed_event whether PLAYBACK_FAILED_TRACK is sent, and a null log means the
	// logs are not checked.
	struct row {
		const char *what;
		qarn_playback_request req;
		bool in_sync;
		play_order_t order;
		ret_code_t code;
		int32_t position;
		int32_t ondemand;
		bool reinit;
		bool failed_event;
		const char *log;
	};
	const auto r = [](std::optional<int32_t> i, const std::string &t, std::optional<std::string> s) {
		return request(i, t, std::move(s));
	};
	// Where index and id disagree, the id wins: index 5 with t2 from "snap-0" ends at position 2.
	// An id that cannot be found waits while the collection is out of sync. Once in sync it is
	// reported as failed and the collection plays instead, from 0 when linear and from where it
	// stood when shuffled.
	const row rows[] = {
		{"index and id agree", r(5, "t5", "snap-1"), true, play_order_t::shuffled, T_OK, 5, ONDEMAND_PLAY_FROM,
		 true, false, nullptr},
		{"id elsewhere, same snapshot", r(5, "t9", "snap-1"), true, play_order_t::shuffled, T_OK, 9,
		 ONDEMAND_PLAY_FROM, true, false, "Potential Critical Content Service Inconsistency"},
		{"older snapshot, id found", r(5, "t2", "snap-0"), true, play_order_t::shuffled, T_OK, 2,
		 ONDEMAND_PLAY_FROM, true, false, "find track_id with new index:2 instead of the given index:5"},
		{"older snapshot, id missing, not in sync", r(5, "gone", "snap-0"), false, play_order_t::shuffled,
		 FAIL_NOT_READY, 7, ONDEMAND_NONE, false, false, nullptr},
		{"older snapshot, id missing, shuffled", r(5, "gone", "snap-0"), true, play_order_t::shuffled, T_OK, 7,
		 ONDEMAND_PLAY_FROM_ANY, false, true, "could not find track_id:"},
		{"older snapshot, id missing, linear", r(5, "gone", "snap-0"), true, play_order_t::linear, T_OK, 0,
		 ONDEMAND_PLAY_FROM_ANY, true, true, nullptr},
		{"no id", r(3, "", "elsewhere"), true, play_order_t::shuffled, T_OK, 3, ONDEMAND_PLAY_FROM, true, false,
		 nullptr},
		{"index -1 plays the collection", r(-1, "t1", "snap-1"), true, play_order_t::shuffled, T_OK, 7,
		 ONDEMAND_PLAY_FROM_ANY, false, false, nullptr},
		{"no track, linear", r(std::nullopt, "", std::nullopt), true, play_order_t::linear, T_OK, 0,
		 ONDEMAND_PLAY_FROM_ANY, true, false, nullptr},
		{"index past the list, not in sync", r(12, "t12", "snap-2"), false, play_order_t::shuffled,
		 FAIL_NOT_READY, 7, ONDEMAND_NONE, false, false, nullptr},
	};
	int n = 0;
	// Taken by value because the track id is rewritten below.
	for (row row : rows) {
		captured_log logs;
		const std::string id = "pl" + std::to_string(n++);
		playable(id, 10, row.order);
		auto c = collections->get_collection(id);
		// The rows use short ids, while the collection's tracks carry its own id in front: "t9"
		// becomes "pl1-t9" in the second row. An empty id stays empty, or the "no id" row would
		// ask for a track that does not exist.
		if (row.req.track && !row.req.track->track_id.empty())
			row.req.track->track_id = id + "-" + row.req.track->track_id;
		// Puts the collection out of sync after playable() has loaded it, so its tracks are there
		// but cannot be relied on to be current.
		if (!row.in_sync)
			c->mark_bad();
		auto ch = channel(id);
		// No row asks for position 7, so a 7 afterwards means prepare_schedule() left the position
		// alone.
		const_cast<qarn_play_context &>(ch->get_play_context()).position = 7;
		const int32_t change = ch->get_play_context().change_id;
		ch->request_playback(row.req);
		EXPECT_TRUE(ch->has_ondemand()) << row.what;
		events.clear();
		const ret_t got = ch->prepare_schedule();
		drain();
		EXPECT_EQ(ret_code(got), row.code) << row.what;
		// A request that had to wait is kept, so that a later prepare_schedule() can try it again;
		// one that was carried out is gone.
		EXPECT_EQ(ch->get_pending_request().has_value(), row.code != T_OK) << row.what;
		EXPECT_EQ(ch->get_play_context().position, row.position) << row.what;
		EXPECT_EQ(ch->get_play_context().ondemand, row.ondemand) << row.what;
		// Rows that move to a chosen track or restart from the top raise change_id by one. Those
		// that play on from position 7 keep it.
		EXPECT_EQ(ch->get_play_context().change_id, change + (row.reinit ? 1 : 0)) << row.what;
		EXPECT_EQ(count_events(PLAYBACK_FAILED_TRACK), row.failed_event ? 1u : 0u) << row.what;
		if (row.log != nullptr) {
			EXPECT_EQ(count_containing(logs, row.log), 1u) << row.what;
		}
	}
}

TEST_F(ChannelCollection, PlayingACollectionNotLoadedYetWaits)
{
	// Creates the collection without loading it, which is what sets it apart from the empty one
	// below.
	collections->get_or_create("unloaded");
	auto ch = channel("unloaded");
	ch->request_playback(request(std::nullopt, "", std::nullopt));
	const ret_t got = ch->prepare_schedule();
	EXPECT_EQ(ret_code(got), FAIL_NOT_READY);
	EXPECT_EQ(got->get_message(), "collection has not loaded when on-demand play from current plax_ctx");
	// Waiting must not lose the request, as it can be met once the collection has loaded.
	EXPECT_TRUE(ch->get_pending_request());
	EXPECT_EQ(ch->get_channel_state_now(0), channel_state::collection_not_loaded);
	// Loaded with no tracks: the channel has to report this as empty, not as still loading.
	playable("empty", 0);
	EXPECT_EQ(channel("empty")->get_channel_state_now(0), channel_state::collection_empty);
	playable("full");
	EXPECT_EQ(channel("full")->get_channel_state_now(0), channel_state::active_slot);
}

TEST_F(ChannelCollection, AskedOncePerPassAndRewoundUntilReinitialised)
{
	playable("pl");
	auto ch = channel("pl");
	// This one session serves both picks, which makes them the same pass.
	qarn_scheduling_session session = pass();
	qarn_timeline_entry entry(radio_entry);
	EXPECT_EQ(pick_at_collection(*ch, session, &entry).found, qarn_track_choice::FOUND);
	const int32_t position = ch->get_play_context().position;
	// The same pass asks it again: nothing more, the context untouched.
	const qarn_track_choice again = pick_at_collection(*ch, session);
	// A channel already asked in this pass answers NOT_FOUND with no error, and its position does
	// not move. Otherwise being asked twice would skip a track.
	EXPECT_EQ(again.found, qarn_track_choice::NOT_FOUND);
	EXPECT_FALSE(again.result);
	EXPECT_EQ(ch->get_play_context().position, position);
	// A collection channel has no schedule slot, so the slot hash is 0 and the collection's hash
	// is what identifies the source.
	EXPECT_EQ(entry.rewind_ctx.slot_hash, 0u);
	EXPECT_EQ(entry.rewind_ctx.collection_hash, collections->get_collection("pl")->get_id_hash());

	// To find the context again, a rewind has to carry the hash of this collection and the
	// change_id the context has now.
	qarn_rewind_context rewind;
	rewind.collection_hash = collections->get_collection("pl")->get_id_hash();
	rewind.change_id = ch->get_play_context().change_id;
	EXPECT_NE(ch->get_play_context_for_rewind(rewind), nullptr);
	ch->reinit_play_contexts();
	// The same rewind context now finds nothing: it belongs to an order of play that no longer
	// exists, where its position would mean another track.
	EXPECT_EQ(ch->get_play_context_for_rewind(rewind), nullptr);
}

TEST_F(ChannelCollection, BurstAllotmentAndEvents)
{
	playable("pl");
	auto ch = channel("pl");
	EXPECT_EQ(ch->get_channel_change_burst_seconds(), 21600);
	// Writing the setting is not enough. The channel goes on using 21600 until it gets a
	// CONFIG_CHANGED event that names this very key; the event for another key just below leaves
	// the old value in place.
	app->get_config().set_int(config_level::RUNTIME, 0, "prefetch", "collection", "channel_change_burst_seconds",
				  nullptr);
	qarn_event other;
	other.type = CONFIG_CHANGED;
	other.data = qarn_event_config_key{"prefetch.collection.other"};
	ASSERT_FALSE(ch->qarn_event_handler(*app, other));
	EXPECT_EQ(ch->get_channel_change_burst_seconds(), 21600);
	qarn_event burst = other;
	burst.data = qarn_event_config_key{"prefetch.collection.channel_change_burst_seconds"};
	ASSERT_FALSE(ch->qarn_event_handler(*app, burst));
	EXPECT_EQ(ch->get_channel_change_burst_seconds(), 0);

	qarn_event header;
	header.type = L_COLLECTION_HEADER_LOADED;
	// For this event type the track field carries the id of a collection. Of the two events sent,
	// "another" is ignored and "pl" asks for an update, hence the count of 1.
	header.data = qarn_event_track{"another"};
	events.clear();
	ASSERT_FALSE(ch->qarn_event_handler(*app, header));
	header.data = qarn_event_track{"pl"};
	ASSERT_FALSE(ch->qarn_event_handler(*app, header));
	drain();
	EXPECT_EQ(count_events(L_UPDATE_CHANNEL), 1u);

	json_ptr view = ch->get_json();
	EXPECT_STREQ(json_get_cstr(view.get(), "type"), "collection");
	EXPECT_EQ(json_get_int(view.get(), "total_tracks", -1), 3);
	EXPECT_EQ(json_get_double(view.get(), "allotment_percent", -1), 0.0);
	EXPECT_EQ(ch->get_html(0), "N/A");
	// A collection has no timetable: it counts as one active slot, and asking when the next slot
	// starts or ends is answered with FAIL_UNAVAILABLE.
	EXPECT_EQ(ch->count_active_slots(0), 1);
	EXPECT_EQ(ret_code(ch->get_next_start_end_time(0, nullptr)), FAIL_UNAVAILABLE);
	// The collection is returned even when the inactive ones are asked for.
	EXPECT_EQ(ch->get_collections(0, qarn_channel_interface::COLLECTIONS_INACTIVE).size(), 1u);
	EXPECT_FALSE(ch->refresh());
	ch->set_update_tokens(false);
	EXPECT_FALSE(ch->has_no_update_tokens());
	ch->set_update_tokens(true);
	EXPECT_TRUE(ch->has_no_update_tokens());
}

TEST_F(ChannelCollection, PersistsItsPlayContext)
{
	auto ch = channel("pl");
	// Gives the channel an access time, so the comparison after loading has something to compare.
	ch->touch();
	// Position 6 and ONDEMAND_PLAY_FROM_ANY both have to come back from the saved data, together
	// with the change_id.
	const_cast<qarn_play_context &>(ch->get_play_context()).reinit_with(6, ONDEMAND_PLAY_FROM_ANY);
	google::protobuf::Any any;
	ASSERT_FALSE(ch->pack_data(&any));
	auto back = channel("pl");
	ASSERT_FALSE(back->unpack_data(any));
	EXPECT_EQ(back->get_last_accessed(), ch->get_last_accessed());
	EXPECT_EQ(back->get_play_context().position, 6);
	EXPECT_EQ(back->get_play_context().ondemand, ONDEMAND_PLAY_FROM_ANY);
	EXPECT_EQ(back->get_play_context().change_id, ch->get_play_context().change_id);

	collection_channel_data odd;
	// 7 stands for a value the channel does not know. Loading still succeeds and falls back to
	// ONDEMAND_NONE, so one odd field does not cost the rest of the data.
	odd.mutable_play_context()->set_ondemand(static_cast<OndemandTrackType>(7));
	ASSERT_FALSE(qarn_pack_from(any, odd));
	ASSERT_FALSE(back->unpack_data(any));
	EXPECT_EQ(back->get_play_context().ondemand, ONDEMAND_NONE);

	// Data of another channel type is refused as a whole.
	ASSERT_FALSE(qarn_pack_from(any, schedule_channel_data()));
	EXPECT_EQ(back->unpack_data(any)->get_message(), "failed to unpack data");
}

// Real tracks from a real collection, in the order the collection or the
// zone's play mode asks for: linear from the top and round again, shuffled
// in a different order that the seed and position repeat exactly.
TEST_F(ChannelCollection, PicksTracksInTheEffectiveOrder)
{
	// effective is the order that should result: PLAY_MODE_AUTO leaves the choice to the
	// collection, and the other two modes override it in either direction.
	struct row {
		play_order_t order;
		play_mode_setting mode;
		play_order_t effective;
	};
	const row rows[] = {
		{play_order_t::linear, PLAY_MODE_AUTO, play_order_t::linear},
		{play_order_t::shuffled, PLAY_MODE_AUTO, play_order_t::shuffled},
		{play_order_t::shuffled, PLAY_MODE_LINEAR, play_order_t::linear},
		{play_order_t::linear, PLAY_MODE_SHUFFLE, play_order_t::shuffled},
	};
	std::vector<std::string> in_list;
	int n = 0;
	for (const row &r : rows) {
		const std::string id = "order" + std::to_string(n++);
		playable(id, 10, r.order);
		auto ch = channel(id);
		in_list.clear();
		// Twelve picks from ten tracks, to go past the end: i = 10 gives t0 again and i = 11 gives
		// t1.
		for (int i = 0; i < 12; ++i)
			in_list.push_back(id + "-t" + std::to_string(i % 10));

		qarn_scheduling_session session = pass();
		qarn_timeline_entry first(radio_entry);
		ASSERT_EQ(pick_at_collection(*ch, session, &first, r.mode).found, qarn_track_choice::FOUND);
		EXPECT_STREQ(first.collection_id, id.c_str());
		EXPECT_EQ(first.channel_type, qarn_channel_type::COLLECTION);
		ASSERT_TRUE(first.origin.has_value());
		EXPECT_EQ(*first.origin, playback_item_origin(origin_playlist{id}));
		EXPECT_EQ(first.play_order, static_cast<int32_t>(r.effective));
		// The entry holds the position its track was picked at, not the one the channel has moved
		// on to.
		EXPECT_EQ(first.rewind_ctx.position, 0);
		EXPECT_FALSE(first.has_flags(timeline_flag::Immediate));

		auto &context = const_cast<qarn_play_context &>(ch->get_play_context());
		// The first pick has moved the channel on. Going back to 0 makes the twelve picks start
		// with that same track, which is checked below.
		context.position = 0;
		const std::vector<std::string> played = picks(*ch, 12, r.mode);
		// The position keeps counting past the end of the list: it is 12 after twelve picks, not
		// 2, and the wrap happens when a track is looked up.
		EXPECT_EQ(ch->get_play_context().position, 12);
		EXPECT_EQ(played.front(), std::string(first.track_id.view()));
		if (r.effective == play_order_t::linear) {
			EXPECT_EQ(played, in_list) << id;
			continue;
		}
		// Shuffled picks are not compared with a fixed list. They have to differ from the list
		// order and come from this collection.
		EXPECT_NE(played, in_list) << id;
		for (const std::string &t : played)
			EXPECT_EQ(t.rfind(id + "-t", 0), 0u) << t;
		// Only the position is set back. The seed stays as it was, so the same twelve tracks must
		// come in the same order.
		context.position = 0;
		EXPECT_EQ(picks(*ch, 12, r.mode), played) << id;
	}
}

// The zone asks to play from a track: the next pick is that track, flagged
// to play at once; once the scheduler has cleared the request the
// collection goes on in its own order.
TEST_F(ChannelCollection, PlaysTheChosenTrackNext)
{
	// expected leaves out the collection's prefix, which is added when the pick is compared.
	struct row {
		const char *what;
		qarn_playback_request req;
		const char *expected;
	};
	const row rows[] = {
		{"index and id agree", request(5, "t5", "snap-1"), "t5"},
		{"id moved, older snapshot", request(5, "t2", "snap-0"), "t2"},
		{"id elsewhere, same snapshot", request(5, "t9", "snap-1"), "t9"},
		{"no id", request(3, "", std::nullopt), "t3"},
	};
	int n = 0;
	for (row r : rows) {
		const std::string id = "from" + std::to_string(n++);
		playable(id, 10, play_order_t::shuffled);
		if (r.req.track && !r.req.track->track_id.empty())
			r.req.track->track_id = id + "-" + r.req.track->track_id;
		auto ch = channel(id);
		ch->request_playback(r.req);
		// The request takes effect here, before the pick: this is the step that moves the play
		// context to the chosen track.
		ASSERT_FALSE(ch->prepare_schedule()) << r.what;

		qarn_scheduling_session session = pass();
		qarn_timeline_entry entry(radio_entry);
		ASSERT_EQ(pick_at_collection(*ch, session, &entry).found, qarn_track_choice::FOUND) << r.what;
		EXPECT_EQ(entry.track_id.view(), id + "-" + r.expected) << r.what;
		EXPECT_TRUE(entry.has_flags(timeline_flag::Immediate)) << r.what;
		EXPECT_EQ(entry.ondemand, ONDEMAND_PLAY_FROM) << r.what;
		// While the request stands the entry is marked linear although the collection is shuffled,
		// since the chosen index counts in list order.
		EXPECT_EQ(entry.play_order, static_cast<int32_t>(play_order_t::linear)) << r.what;

		// Done by hand here, as no scheduler runs in this test. Until then the channel still
		// counts as playing on demand.
		ch->clear_ondemand();
		EXPECT_FALSE(ch->has_ondemand()) << r.what;
		// The old session has already asked this channel and would get nothing more from it.
		session = pass();
		ASSERT_EQ(pick_at_collection(*ch, session, &entry).found, qarn_track_choice::FOUND) << r.what;
		EXPECT_FALSE(entry.has_flags(timeline_flag::Immediate)) << r.what;
		EXPECT_EQ(entry.play_order, static_cast<int32_t>(play_order_t::shuffled)) << r.what;
	}
}

// Downloads follow the list for a linear collection and the play context's
// seeded order for a shuffled one, passing over the track that plays.
TEST_F(ChannelCollection, PrefetchesInListOrSeededOrder)
{
	for (const play_order_t order : {play_order_t::linear, play_order_t::shuffled}) {
		const std::string id = order == play_order_t::linear ? "pre-lin" : "pre-shuf";
		playable(id, 20, order);
		auto ch = channel(id);
		// The order in which tracks should be offered, as indexes into the list: 0 to 19 when
		// linear, and otherwise the permutation that the channel's own seed gives.
		std::vector<int32_t> expected(20);
		std::iota(expected.begin(), expected.end(), 0);
		if (order == play_order_t::shuffled)
			expected = seeded_permutation(20, static_cast<uint32_t>(ch->get_play_context().rand_seed));
		const auto name = [&](int32_t i) { return id + "-t" + std::to_string(i); };

		qarn_prefetch_entry entry;
		int32_t status = 0;
		// The first track in that order is named as playing, so the second must be offered. In the
		// linear case t0 plays and t1 is fetched.
		ASSERT_FALSE(ch->get_track_to_prefetch(name(expected[0]), &entry, &status, PLAY_MODE_AUTO, qarn_now()));
		EXPECT_EQ(entry.track_id.view(), name(expected[1])) << id;
		EXPECT_EQ(status, PREFETCH_STATUS_PREPARED);
	}
}

// A collection channel stops offering downloads once its burst allotment of
// cached audio is used up, or when nothing uncached is left.
TEST_F(ChannelCollection, PrefetchStopsAtTheAllotmentOrWhenAllIsCached)
{
	// cached is how many tracks from the top are already on the device, and named whether a track
	// should be offered at all.
	struct row {
		const char *what;
		int cached;
		bool no_allotment;
		int32_t status;
		bool named;
		const char *log;
	};
	const row rows[] = {
		{"room left", 1, false, PREFETCH_STATUS_PREPARED, true, nullptr},
		{"allotment 0, one cached", 1, true, PREFETCH_STATUS_ALLOTMENT_FILLED, false, "Allotment reached"},
		{"all cached", 3, false, PREFETCH_STATUS_NO_MORE_ENTRIES, false,
		 "No tracks left in this collection to prefetch"},
	};
	int n = 0;
	for (const row &r : rows) {
		captured_log logs;
		const std::string id = "burst" + std::to_string(n++);
		for (int i = 0; i < r.cached; ++i)
			tracks->add(id + "-t" + std::to_string(i), "etag", track_flag::OFFLINE);
		playable(id, 3);
		// Set in each row, so the 0 of the second does not carry over to the third, and before the
		// channel is made, since an existing one takes a new value on a CONFIG_CHANGED event.
		app->get_config().set_int(config_level::RUNTIME, r.no_allotment ? 0 : 21600, "prefetch", "collection",
					  "channel_change_burst_seconds", nullptr);
		auto ch = channel(id);
		qarn_prefetch_entry entry;
		int32_t status = 0;
		// Having nothing to offer is not an error. The call succeeds in all three rows, and the
		// status tells them apart.
		ASSERT_FALSE(ch->get_track_to_prefetch("", &entry, &status, PLAY_MODE_LINEAR, qarn_now())) << r.what;
		EXPECT_EQ(status, r.status) << r.what;
		// With one track cached, t0 is passed over and t1 offered. When no track is offered the
		// entry's id stays empty.
		EXPECT_EQ(entry.track_id.view(), r.named ? id + "-t" + std::to_string(r.cached) : "") << r.what;
		if (r.log != nullptr) {
			EXPECT_EQ(count_containing(logs, r.log), 1u) << r.what;
		}
	}
}

} // namespace
} // namespace qarn::test
