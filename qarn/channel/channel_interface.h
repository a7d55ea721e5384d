#pragma once

// What the channel store and the other modules may do with a channel without
// knowing its kind. A schedule channel and a collection channel implement it,
// each deriving first from the schedulable source the scheduler plays from;
// both are always owned by shared pointers. Application thread only.

#include "qarn/channel/channel_state.h"
#include "qarn/channel/channel_type.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace google::protobuf {
class Any;
}

namespace qarn {

class qarn_application;
class qarn_collection_interface;
struct qarn_event;
struct qarn_playback_request;

// When a channel's programme next starts and ends, seen from a time.
struct channel_start_end {
	time_point_ns start = 0;
	time_point_ns end = 0;
};

class qarn_channel_interface {
public:
	// get_collections filters; other bits are ignored.
	static constexpr int32_t COLLECTIONS_ACTIVE = 2;
	static constexpr int32_t COLLECTIONS_INACTIVE = 4;

	virtual ~qarn_channel_interface() = default;

	// Fixed at construction: the key the store keeps the channel under.
	virtual const std::string &get_id() const = 0;
	virtual std::string get_name() const = 0;
	// A new shuffle pass for every play context: position 0, no on-demand
	// play, new seed, change id + 1.
	virtual void reinit_play_contexts() = 0;
	virtual bool has_collection(const std::string &collection_id) const = 0;
	// Never changes after construction.
	virtual qarn_channel_type get_type() const = 0;
	virtual std::string get_image_url() const = 0;
	virtual channel_state get_channel_state_now(time_point_ns now) = 0;
	// Summed over the channel's collections.
	virtual int32_t count_offline_tracks() = 0;
	virtual int32_t count_tracks() = 0;
	// Drops the loaded programme; the store calls it right after unregister
	// when it empties itself.
	virtual void clear_content() = 0;
	// FAIL_BAD_DATA "failed to pack from data" / "failed to unpack data";
	// a refused unpack leaves the channel as it was.
	[[nodiscard]] virtual ret_t pack_data(google::protobuf::Any *out) = 0;
	[[nodiscard]] virtual ret_t unpack_data(const google::protobuf::Any &in) = 0;
	// Starts the channel's own periodic work, once, when it enters the store.
	virtual void doregister() = 0;
	// The counterpart of doregister: no periodic work afterwards; the ids of
	// the channel's collections go back to the collection registry.
	virtual void unregister() = 0;
	[[nodiscard]] virtual ret_t remove_downloads() = 0;
	// The store never purges a channel while it fetches.
	virtual bool is_fetching() = 0;
	// A failure stops the store's forwarding of the event.
	[[nodiscard]] virtual ret_t qarn_event_handler(qarn_application &app, const qarn_event &event) = 0;
	virtual int32_t count_active_slots(time_point_ns at) = 0;
	[[nodiscard]] virtual ret_t refresh() = 0;
	virtual void touch() = 0;
	virtual time_point_ns get_last_accessed() const = 0;
	// FAIL_UNAVAILABLE for a channel without a programme of times.
	[[nodiscard]] virtual ret_t get_next_start_end_time(time_point_ns from, channel_start_end *out) = 0;
	// Each collection once, filtered by COLLECTIONS_ACTIVE / _INACTIVE.
	virtual std::vector<std::shared_ptr<qarn_collection_interface>> get_collections(time_point_ns at,
											   int32_t flags) = 0;
	virtual std::shared_ptr<qarn_channel_interface> get_shared() = 0;
	virtual json_ptr get_json() = 0;
	virtual json_ptr get_summary_json() = 0;
	virtual std::string get_html(time_point_ns at) = 0;
	virtual bool has_no_update_tokens() const = 0;
	// release false: take one update token from each collection and keep
	// them, so the collections stay current; true: give them all back.
	virtual void set_update_tokens(bool release) = 0;
	virtual void request_playback(const qarn_playback_request &request) = 0;
};

} // namespace qarn
