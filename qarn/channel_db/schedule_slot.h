#pragma once

// One slot of a schedule channel: a recurring window (its recurrence rule)
// and the collections it plays while open, with one play context per
// collection that follows the collection by id. It is filled from the
// schedule JSON, persisted in its channel's data and hashed, so timeline
// entries find their way back to it. Application thread only.

#include "qarn/channel/channel_state.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/rrule.h"
#include "qarn/timeline/schedulable_source.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <json-c/json_object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qarn {

class qarn_collection;
class qarn_timezone_interface;
struct channel_peers;
struct collection_update_token;

// schedule_channel_data.slot_data
class schedule_channel_data_slot_data;

class qarn_slot {
public:
	// peers outlives the slot: the channel store's.
	qarn_slot(const channel_peers &peers, std::string id);
	~qarn_slot();

	// Reads the rule, then, unless the element is older than what the slot
	// holds, the collections and the update time.
	[[nodiscard]] ret_t load_json(json_object *slot);
	[[nodiscard]] ret_t parse_rrule(json_object *slot);

	// An on-demand type outside 1..3 is written and read as none.
	void pack_data(schedule_channel_data_slot_data &out) const;
	// A stored rule no slot can have (a start outside the clock) refuses the
	// slot (FAIL_BAD_DATA): the schedule's next fetch brings it back. An
	// update time 64-bit nanoseconds cannot hold reads as never.
	[[nodiscard]] ret_t unpack_data(const schedule_channel_data_slot_data &in);

	const std::string &get_id() const noexcept { return id; }
	const qarn_rrule &get_rrule() const noexcept { return rrule; }
	double get_updated_at() const noexcept { return updated_at; }
	const std::vector<std::string> &get_collection_ids() const noexcept { return collection_ids; }
	int32_t num_collections() const noexcept { return static_cast<int32_t>(collection_ids.size()); }
	bool has_collection(const std::string &collection_id) const;

	// The collection at the index from the registry; false (null) outside
	// the list.
	bool try_get_collection(int32_t index, std::shared_ptr<qarn_collection> &out) const;
	std::shared_ptr<qarn_collection> get_collection(int32_t index) const;
	// Null, and a WARN record, outside the contexts.
	qarn_play_context *get_play_ctx(int32_t index);

	// FNV-1a over the channel id (to its first zero byte), the rule and the
	// slot id.
	uint32_t get_hash(const std::string &channel_id) const;
	// Continued from seed over the collection id at the index (when there is
	// one) and the index in decimal.
	uint32_t get_collection_hash(uint32_t seed, int32_t index) const;

	// active_slot, active_slot_has_no_playable_content, collection_empty or
	// collection_not_loaded; asks every collection before the first playable
	// one to load. The collection that answered last is asked first, so a
	// slot that plays answers in one look-up however many it holds.
	channel_state get_channel_state() const;
	// The window holds the time and there is something to play.
	bool is_active_at(time_point_ns t) const;
	bool window_contains(time_point_ns t) const;
	rrule_window get_window(time_point_ns t) const;
	const qarn_timezone_interface &zone() const;

	void update_usable_collections();
	// One pick per usable collection, in index order; its play context
	// pointer is valid until the contexts are resized.
	std::vector<qarn_collection_pick_context> get_usable_collections(const std::string &channel_id);
	qarn_play_context *find_play_ctx(const std::string &channel_id, uint32_t collection_hash);
	// The collection at the index, asked to load, when it has tracks to
	// play; null otherwise.
	std::shared_ptr<qarn_collection> get_usable_collection(int32_t index);
	qarn_collection_pick_context make_pick(const std::string &channel_id, int32_t index,
					       std::shared_ptr<qarn_collection> collection);
	// The indices whose collection hash is the one given, in index order:
	// through an index built once per channel and collection list.
	const std::vector<int32_t> &find_collection_hash(const std::string &channel_id, uint32_t collection_hash);

	// The registry look-ups of the slot's collections so far: what its walks
	// cost.
	uint64_t get_collection_lookups() const noexcept { return collection_lookups; }

	void reinit_play_contexts();
	void clear_ondemand();
	void set_update_tokens(bool release);
	bool has_no_update_tokens() const noexcept { return update_tokens.empty(); }

	json_ptr get_json() const;

	// Which collection the prefetch of the channel tries next; only grows.
	uint32_t prefetch_collection_index = 0;

private:
	const channel_peers *peers;
	std::string id;
	double updated_at = 0;
	qarn_rrule rrule;
	std::vector<std::string> collection_ids;
	std::vector<int32_t> usable_collections;
	std::vector<qarn_play_context> play_contexts;
	std::vector<std::shared_ptr<collection_update_token>> update_tokens;
	// The last collection get_channel_state found playable; a hint only.
	mutable int32_t playable_hint = -1;
	mutable uint64_t collection_lookups = 0;
	// Collection hash to indices, for the slot hash it was built with.
	std::unordered_map<uint32_t, std::vector<int32_t>> hash_index;
	uint32_t hash_index_seed = 0;
	bool hash_index_valid = false;
};

} // namespace qarn
