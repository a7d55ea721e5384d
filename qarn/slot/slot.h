#pragma once

// One time slot of a schedule channel's week plan: when it is on the air (a
// recurrence rule in the zone's local time) and which collections it plays,
// with a play context per collection for the weighted shuffle. Application
// thread only.

#include "qarn/channel/channel_state.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/rrule.h"
#include "qarn/timeline/timeline_entry.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct json_object;

namespace qarn {

class qarn_application;
class qarn_collection_db_interface;
class qarn_collection_interface;
class qarn_timezone_interface;
class schedule_channel_data_slot_data;
struct collection_update_token;

// A collection of the slot that can be played from now, as a schedule
// channel hands it to the picking. play_context points into the slot: it
// is valid until the slot's collections change.
struct usable_collection {
	std::shared_ptr<qarn_collection_interface> collection;
	qarn_play_context *play_context = nullptr;
	qarn_rewind_context rewind;
};

class qarn_slot {
public:
	// The modules are looked up in the application's table.
	qarn_slot(qarn_application *app, std::string id);
	qarn_slot(qarn_collection_db_interface *collections, const qarn_timezone_interface *zone, std::string id);

	// One slot of the schedule JSON; older data than held is refused with
	// FAIL and changes nothing.
	[[nodiscard]] ret_t load_json(json_object *slot);
	// "rrule", "start" and "duration" (milliseconds) into the rule.
	[[nodiscard]] ret_t parse_rrule(json_object *slot);

	void pack_data(schedule_channel_data_slot_data &out) const;
	void unpack_data(const schedule_channel_data_slot_data &in);

	const std::string &get_id() const noexcept { return id_; }
	const qarn_rrule &get_rrule() const noexcept { return rrule_; }
	double get_updated_at() const noexcept { return updated_at_; }
	const std::vector<std::string> &get_collection_ids() const noexcept { return collection_ids_; }
	const std::vector<int32_t> &get_usable_indexes() const noexcept { return usable_collections_; }
	int32_t get_num_play_contexts() const noexcept { return static_cast<int32_t>(play_contexts_.size()); }
	bool has_collection(const std::string &collection_id) const;
	// index must be in range.
	const std::string &get_collection_id(int32_t index) const { return collection_ids_.at(static_cast<size_t>(index)); }
	bool try_get_collection(int32_t index, std::shared_ptr<qarn_collection_interface> &out) const;
	std::shared_ptr<qarn_collection_interface> get_collection(int32_t index) const;
	// Null, with a warning, outside the range.
	qarn_play_context *get_play_ctx(int32_t index);

	// Identifies (channel, slot, rule) across restarts and devices.
	uint32_t get_hash(const std::string &channel_id) const noexcept;
	// Identifies (slot, collection, index) seeded with the slot hash.
	uint32_t get_collection_hash(uint32_t seed, int32_t index) const;

	// Loads the collections it asks about: active_slot,
	// active_slot_has_no_playable_content, collection_empty or
	// collection_not_loaded.
	channel_state get_channel_state();
	bool is_active_at(time_point_ns t);
	void update_usable_collections();
	std::vector<usable_collection> get_usable_collections(const std::string &channel_id);
	qarn_play_context *find_play_ctx(const std::string &channel_id, uint32_t collection_hash);
	void reinit_play_contexts();
	void clear_ondemand();

	// release false: hold one update token per collection; true: give them back.
	void set_update_tokens(bool release);
	bool has_no_update_tokens() const noexcept { return update_tokens_.empty(); }

	json_ptr get_json();

	// The schedule channel's cyclic prefetch counter.
	int32_t prefetch_collection_index = 0;

private:
	qarn_collection_db_interface *collections_ = nullptr;
	const qarn_timezone_interface *zone_ = nullptr;
	std::string id_;
	double updated_at_ = 0;
	qarn_rrule rrule_;
	std::vector<std::string> collection_ids_;
	std::vector<int32_t> usable_collections_;
	std::vector<qarn_play_context> play_contexts_;
	std::vector<std::shared_ptr<collection_update_token>> update_tokens_;
};

} // namespace qarn
