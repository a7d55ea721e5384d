/*
 * Gives the scheduling tests collections, sources, channels and a channel store that run without
 * the real modules. A source picks the track at its play context's position, fills the timeline
 * entry from the collection and the track records, and steps the position on. The queue source
 * wraps such a source and counts its tracks down, while the channel is one itself, with the
 * channel interface added. Tests steer them through public fields and read the counters back.
 * Nothing here takes a lock, so a test must not change a field while another thread uses it.
 */
#pragma once

// A small collection for the scheduling tests: a list of track ids behind
// the interface the sources and the shuffle read.

#include "qarn/channel/channel_interface.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/collection/queue_source_interface.h"
#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/timeline/play_context.h"
#include "qarn/track/play_order.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track/track.h"
#include "qarn/track_db/prefetch_entry.h"
#include "util/string.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn::test {

// Entries, type, order and readiness may be changed by the test at will, while the id and its hash
// are fixed at construction.
class fake_collection final : public qarn_schedulable_collection_interface {
public:
	// hash_ is computed from the member id_, because the parameter has been moved from by then.
	// This needs id_ to stay declared before hash_, since members are initialised in the order of
	// declaration.
	explicit fake_collection(std::string id, std::vector<std::string> track_ids = {})
		: id_(std::move(id)), hash_(fnv1a_32_cstr(id_.c_str()))
	{
		for (const std::string &track : track_ids)
			entries.push_back({qarn_track_id(track), false});
	}

	const std::string &get_id() const override { return id_; }
	uint32_t get_id_hash() const override { return hash_; }
	std::string get_collection_type() const override { return type; }
	play_order_t get_play_order() const override { return order; }
	int32_t get_num_tracks() const override { return static_cast<int32_t>(entries.size()); }
	// With three entries, indexes 0 to 2 succeed, while -1 and 3 fail and leave out untouched. The
	// pointer handed out points into entries, so it is valid only until that vector is changed.
	ret_t get_track_entry(int32_t index, const collection_entry **out) const override
	{
		if (index < 0 || index >= get_num_tracks())
			return QARN_RET(FAIL_BAD_INDEX, "bad index %d", index);
		*out = &entries[static_cast<size_t>(index)];
		return {};
	}
	// An empty collection is never ready, whatever the flag says. fake_source relies on this
	// before it divides by the number of tracks.
	bool is_ready() const override { return ready && !entries.empty(); }

	std::vector<collection_entry> entries;
	std::string type = "playlist";
	play_order_t order = play_order_t::shuffled;
	bool ready = true;

private:
	std::string id_;
	uint32_t hash_;
};

// A source that plays its collection in list order from one play context,
// written as the real sources fill entries. tracks gives the records.
class fake_source : public qarn_schedulable_source_interface {
public:
	// The track map is kept as a plain pointer, so it must outlive the source.
	fake_source(std::string id, std::shared_ptr<fake_collection> collection,
		    const std::map<std::string, qarn_track> *tracks)
		: collection(std::move(collection)), id_(std::move(id)), tracks_(tracks)
	{
	}

	const std::string &get_id() const override { return id_; }
	std::string get_name() const override { return "name of " + id_; }
	bool has_ondemand() const override { return ondemand_pending; }
	// Counts every call, even when nothing was pending.
	void clear_ondemand() override
	{
		ondemand_pending = false;
		++cleared;
	}
	// A rewind is honoured only if it was made for this collection and in the context's current
	// pass. Reinitialising the context changes change_id, so entries from before then get null.
	qarn_play_context *get_play_context_for_rewind(const qarn_rewind_context &rewind) override
	{
		if (rewind.change_id != context.change_id || rewind.collection_hash != collection->get_id_hash())
			return nullptr;
		return &context;
	}
	// Track, status and result are independent: an empty prefetch_track leaves the entry alone,
	// but the status is still raised and the result still returned, so a test can combine them
	// freely.
	ret_t get_track_to_prefetch(const std::string &playing, qarn_prefetch_entry *entry, int32_t *status,
				    play_mode_setting, time_point_ns now) override
	{
		prefetch_asked_playing = playing;
		raise_prefetch_status(status, prefetch_status);
		if (!prefetch_track.empty()) {
			entry->track_id = qarn_track_id(prefetch_track);
			entry->time = now;
		}
		return prefetch_result;
	}
	// Tries the answers in a fixed order: the test's own pick, then the forced failure, then
	// nothing when the collection isn't ready or the tracks have run out, and last the track in
	// list order. asked counts all these calls. The context's position moves only in the last
	// case, unless pick moves it.
	qarn_track_choice calculate_track_to_play_at(qarn_scheduling_session &session, time_point_ns start,
						     int32_t pos, play_mode_setting, int64_t,
						     qarn_timeline_entry &entry) override
	{
		++asked;
		if (pick)
			return pick(session, start, pos, entry);
		if (fail)
			return {qarn_track_choice::NOT_FOUND, QARN_RET(FAIL_NO_TRACK_FOUND, "nothing in %s", id_)};
		// Gives an answer without an error, unlike the forced failure above.
		if (!collection->is_ready() || exhausted_after == 0)
			return {};
		// Only positive counts go down, so -1 stays endless. With 2, two calls give a track and
		// the third gives none.
		if (exhausted_after > 0)
			--exhausted_after;
		session.tried_collections.insert(collection->get_id_hash());
		// The position keeps growing and only the index wraps: with three tracks, position 7 plays
		// index 1.
		const int32_t index = context.position % collection->get_num_tracks();
		// A track the database lost still has its id in the collection.
		qarn_track unknown;
		unknown.id = collection->entries[index].track_id;
		const auto known = tracks_->find(std::string(unknown.id.view()));
		// For an unknown track the entry gets a record with nothing but its id set.
		entry.set_track(known != tracks_->end() ? known->second : unknown, content_provider_id::NONE, bitrate_t::NA);
		entry.playback_start = start;
		entry.collection_id_hash = collection->get_id_hash();
		entry.collection_index = index;
		// Stores the position before the step below, so that a rewind can come back to this same
		// track.
		entry.rewind_ctx = {collection->get_id_hash(), 0, context.change_id, context.position};
		entry.ondemand = context.ondemand;
		// channel_id is a fixed array, so a long id is cut to leave room for the terminator, which
		// std::string::copy doesn't write.
		const size_t n = std::min(id_.size(), sizeof(entry.channel_id) - 1);
		id_.copy(entry.channel_id, n);
		entry.channel_id[n] = '\0';
		context.position += 1;
		return {qarn_track_choice::FOUND, {}};
	}
	ret_t prepare_schedule() override { return {}; }

	std::shared_ptr<fake_collection> collection;
	qarn_play_context context;
	// When set, the pick is this instead of list order: a test's real
	// selector over the collection and the context.
	std::function<qarn_track_choice(qarn_scheduling_session &, time_point_ns, int32_t, qarn_timeline_entry &)> pick;
	bool ondemand_pending = false;
	bool fail = false;
	// Tracks left to give; -1 for no end.
	int exhausted_after = -1;
	int asked = 0;
	int cleared = 0;
	// The prefetch answer: the track put in the entry (none when empty),
	// the status raised to and the result; and the playing id last given.
	std::string prefetch_track;
	int32_t prefetch_status = PREFETCH_STATUS_NONE;
	ret_t prefetch_result;
	std::string prefetch_asked_playing;

private:
	std::string id_;
	const std::map<std::string, qarn_track> *tracks_;
};

// Holds a fake_source and forwards to it, adding only what sets a queue apart: the origin of its
// entries and the number of tracks left.
class fake_queue_source final : public qarn_queue_source_interface {
public:
	fake_queue_source(std::shared_ptr<fake_collection> collection, const std::map<std::string, qarn_track> *tracks)
		: inner("queue", std::move(collection), tracks)
	{
	}
	const std::string &get_id() const override { return inner.get_id(); }
	std::string get_name() const override { return inner.get_name(); }
	// Stays false even if ondemand_pending is set on inner.
	bool has_ondemand() const override { return false; }
	void clear_ondemand() override { inner.clear_ondemand(); }
	qarn_play_context *get_play_context_for_rewind(const qarn_rewind_context &rewind) override
	{
		return inner.get_play_context_for_rewind(rewind);
	}
	ret_t get_track_to_prefetch(const std::string &id, qarn_prefetch_entry *entry, int32_t *status,
				    play_mode_setting mode, time_point_ns now) override
	{
		return inner.get_track_to_prefetch(id, entry, status, mode, now);
	}
	qarn_track_choice calculate_track_to_play_at(qarn_scheduling_session &session, time_point_ns start,
						     int32_t pos, play_mode_setting mode, int64_t unused,
						     qarn_timeline_entry &entry) override
	{
		// The origin is set after inner has filled the entry, so it replaces whatever was there.
		// queued is the test's own number and isn't tied to the list, which inner repeats from the
		// start; set it to suit the tracks the test expects to be taken.
		qarn_track_choice choice = inner.calculate_track_to_play_at(session, start, pos, mode, unused, entry);
		if (choice.found != qarn_track_choice::NOT_FOUND) {
			entry.origin = origin_manually_queued{};
			--queued;
		}
		return choice;
	}
	ret_t prepare_schedule() override { return {}; }
	int32_t get_num_queued_tracks() const override { return queued; }

	fake_source inner;
	int32_t queued = 0;
};

// A collection channel in miniature: one fake source as its programme.
class fake_channel final : public fake_source, public qarn_channel_interface {
public:
	using fake_source::fake_source;

	const std::string &get_id() const override { return fake_source::get_id(); }
	std::string get_name() const override { return fake_source::get_name(); }
	// Also makes the rewinds of earlier entries stale, as their change_id no longer matches.
	void reinit_play_contexts() override { context.reinit(); }
	bool has_collection(const std::string &id) const override { return id == collection->get_id(); }
	qarn_channel_type get_type() const override { return type; }
	std::string get_image_url() const override { return {}; }
	channel_state get_channel_state_now(time_point_ns) override { return state; }
	int32_t count_offline_tracks() override { return 0; }
	int32_t count_tracks() override { return collection->get_num_tracks(); }
	void clear_content() override {}
	ret_t pack_data(google::protobuf::Any *) override { return {}; }
	ret_t unpack_data(const google::protobuf::Any &) override { return {}; }
	void doregister() override {}
	void unregister() override {}
	ret_t remove_downloads() override { return {}; }
	bool is_fetching() override { return false; }
	ret_t qarn_event_handler(qarn_application &, const qarn_event &) override { return {}; }
	int32_t count_active_slots(time_point_ns) override { return 1; }
	ret_t refresh() override { return {}; }
	void touch() override {}
	time_point_ns get_last_accessed() const override { return 0; }
	// Fails and leaves out untouched until the test sets next_start_end.
	ret_t get_next_start_end_time(time_point_ns, channel_start_end *out) override
	{
		if (!next_start_end)
			return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
		*out = *next_start_end;
		return {};
	}
	std::vector<std::shared_ptr<qarn_collection_interface>> get_collections(time_point_ns, int32_t) override
	{
		return {};
	}
	std::shared_ptr<qarn_channel_interface> get_shared() override { return nullptr; }
	json_ptr get_json() override { return {}; }
	json_ptr get_summary_json() override { return {}; }
	std::string get_html(time_point_ns) override { return "N/A"; }
	bool has_no_update_tokens() const override { return !tokens_held; }
	// The argument is the reverse of the field: true releases the tokens, false takes them. A new
	// channel holds none.
	void set_update_tokens(bool release) override { tokens_held = !release; }
	void request_playback(const qarn_playback_request &) override {}

	channel_state state = channel_state::active_slot;
	bool tokens_held = false;
	// A schedule's test sets both: the type it reports and its next slot.
	qarn_channel_type type = qarn_channel_type::COLLECTION;
	std::optional<channel_start_end> next_start_end;
};

// Finds only what the test has put into its fields; channels are shared with the caller, while the
// queue source stays owned by the store.
class fake_channel_store final : public qarn_channel_store_interface {
public:
	// Creates nothing: an unknown id gives null here too, so a test must add its channels first.
	std::shared_ptr<qarn_channel_interface> get_or_create(const std::string &id, qarn_channel_type) override
	{
		return get_channel(id);
	}
	std::shared_ptr<qarn_channel_interface> get_channel(const std::string &id) override
	{
		const auto found = channels.find(id);
		return found == channels.end() ? nullptr : found->second;
	}
	// Null until the test sets a queue.
	qarn_queue_source_interface *get_queue_source() override { return queue.get(); }
	std::vector<std::string> get_recent_channel_ids() override { return recent; }

	std::map<std::string, std::shared_ptr<fake_channel>> channels;
	std::unique_ptr<fake_queue_source> queue;
	std::vector<std::string> recent;
};

} // namespace qarn::test
