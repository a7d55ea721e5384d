#pragma once

// The replies the module owes the playback service: the replyTo text of the
// latest update of each kind, sent back once with the report or playback
// event that answers it. A newer update replaces an older reply.
// Threads: set on the application thread; the item-start, pause and resume
// replies are taken on the playback thread too, so every field is read and
// written under the record's one mutex.

#include "util/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qarn {

struct item_started_reply {
	std::string item_id;
	std::string reply_to;
};

struct playback_position_reply {
	duration_ns from_position = 0;
	duration_ns to_position = 0;
	std::string reply_to;
};

struct volume_reply {
	int32_t target_volume = 0;
	std::string reply_to;
};

struct plan_reply_to_fields {
	std::optional<std::string> report_session_changed;
	std::optional<item_started_reply> report_item_started;
	std::optional<std::string> query_me;
	std::optional<playback_position_reply> report_playback_position;
	std::optional<std::string> report_paused;
	std::optional<std::string> report_resumed;
	std::optional<volume_reply> report_volume;
};

class plan_reply_to {
public:
	// Runs fn on the fields under the lock and returns what it returns; fn
	// calls out to nothing.
	template <typename Fn>
	auto with(Fn &&fn)
	{
		const std::lock_guard lock(mutex_);
		return fn(fields_);
	}
	plan_reply_to_fields snapshot() const
	{
		const std::lock_guard lock(mutex_);
		return fields_;
	}

private:
	mutable std::mutex mutex_;
	plan_reply_to_fields fields_;
};

// The seven keys, each null when nothing is owed; positions as ISO 8601
// durations.
void to_json(nlohmann::json &out, const plan_reply_to_fields &fields);

} // namespace qarn
