#pragma once

#include "qarn/playback_event/playback_event.h"

#include <google/protobuf/repeated_ptr_field.h>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qarn {

// The playback events of one timeline entry, or the timeline's orphan
// events: owned, numbered as they arrive, at most MAX_EVENTS kept. Copies
// clone every event. No lock: its holder serialises access.
class qarn_playback_event_container {
public:
	using event_ptr = std::unique_ptr<qarn_playback_event>;
	using event_list = std::vector<event_ptr>;

	static constexpr size_t MAX_EVENTS = 100;

	qarn_playback_event_container() = default;
	qarn_playback_event_container(const qarn_playback_event_container &other);
	qarn_playback_event_container &operator=(const qarn_playback_event_container &other);
	qarn_playback_event_container(qarn_playback_event_container &&) noexcept = default;
	qarn_playback_event_container &operator=(qarn_playback_event_container &&) noexcept = default;

	// Gives the event the next id and appends it. Beyond MAX_EVENTS the
	// oldest events whose report is over (Scrobbled or Failed) are dropped
	// first; when only events still to be reported are left, the oldest of
	// them goes and counts as an overflow.
	void add(event_ptr event);
	uint64_t get_overflow_count() const noexcept { return overflow_count_; }

	bool empty() const noexcept { return events_.empty(); }
	// Oldest first.
	const event_list &events() const noexcept { return events_; }
	int32_t get_next_id() const noexcept { return next_id_; }

	// Clones of the events still Pending; its counter starts at 0.
	qarn_playback_event_container pending_events() const;
	std::vector<int32_t> ids() const;
	void set_scrobble_status(const std::vector<int32_t> &ids, scrobble_status_t status);

	// The JSON list the remote playback report sends, oldest first.
	nlohmann::json to_json() const;

	// One message per event, oldest first; the counter is not stored.
	void pack(google::protobuf::RepeatedPtrField<playback_event_data> &out) const;
	// Appends the events of the messages (skipping those of unknown kinds)
	// with their stored ids, and numbers new events above the highest.
	void unpack(const google::protobuf::RepeatedPtrField<playback_event_data> &in);

private:
	int32_t next_id_ = 0;
	uint64_t overflow_count_ = 0;
	// A vector rather than a queue: every timeline entry has a container,
	// most of them empty, and an empty vector costs no allocation.
	event_list events_;
};

} // namespace qarn
