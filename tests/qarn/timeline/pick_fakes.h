#pragma once

// The track database and scheduler as the picks of a source ask them: the
// test says which tracks are known, have a full record, are playable and
// may be scheduled.

#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_entries.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include <map>
#include <set>
#include <string>

namespace qarn::test {

class pick_track_db final : public qarn_track_db_interface {
public:
	pick_track_db() : qarn_track_db_interface(MODULE_TRACK_DB, "track_db") {}

	// A known track with its full record stored.
	qarn_track &add(const std::string &id, uint64_t flags = 0)
	{
		qarn_track &track = tracks[id];
		track.id = qarn_track_id(id);
		track.flags = flags;
		track.duration_ms = 180000;
		track.disk_offset = 4096;
		return track;
	}

	ret_t get(const qarn_track_id &id, qarn_track **out) override
	{
		const auto found = tracks.find(std::string(id.view()));
		*out = found != tracks.end() ? &found->second : nullptr;
		if (*out == nullptr)
			return QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		return {};
	}
	json_ptr track_to_json(const qarn_track *track, int32_t) override
	{
		json_ptr view = json_make_object();
		json_add_cstr(view.get(), "id", track->id.c_str());
		return view;
	}
	ret_t set_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t, int32_t, int32_t,
			  content_type_t) override
	{
		return {};
	}
	ret_t clear_offline(const qarn_track_id &, const qarn_track_full_resource_key &, int32_t) override { return {}; }
	double offline_duration_secs() override { return 0.0; }
	ret_t get_track_flags(const qarn_track_id &id, uint64_t *flags) override
	{
		qarn_track *track = nullptr;
		if (ret_t ret = get(id, &track))
			return ret;
		*flags = track->flags;
		return {};
	}
	ret_t change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl) override
	{
		qarn_track *track = nullptr;
		if (ret_t ret = get(id, &track))
			return ret;
		track->flags = (track->flags | set) & ~clear;
		return {};
	}
	ret_t load_track_full(qarn_track *track, qarn_track_full &) override
	{
		if (track->disk_offset == 0)
			return QARN_RET(FAIL_NOT_FOUND, "Track was not found on disk");
		return {};
	}
	bool is_read_only() override { return read_only; }
	int32_t get_track_count() override { return static_cast<int32_t>(tracks.size()); }
	qarn_track *get_track_by_index(int32_t) override { return nullptr; }
	playability get_playability(const qarn_track &track) override
	{
		const auto found = verdicts.find(std::string(track.id.view()));
		return found == verdicts.end() ? playability::PLAYABLE : found->second;
	}

	std::map<std::string, qarn_track> tracks;
	std::map<std::string, qarn::playability> verdicts;
	bool read_only = false;
};

class pick_scheduler final : public qarn_scheduler_interface {
public:
	pick_scheduler() : qarn_scheduler_interface(MODULE_SCHEDULER, "scheduler") {}
	std::string get_last_result_text() override { return {}; }
	int32_t get_num_rewinds() override { return 0; }
	channel_state get_channel_state_now() override { return channel_state::unknown; }
	std::string get_channel_id() override { return {}; }
	ret_t abort_and_reschedule(qarn_ffl) override { return {}; }
	bool is_schedulable(const qarn_track &track) override { return !blocked.contains(std::string(track.id.view())); }
	void set_schedule_step_delay(duration_ns) override {}
	void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator>) override {}
	qarn_timeline_entries &get_future() override { return future; }
	bool is_future_ready() override { return true; }
	bool is_future_applicable(int32_t) override { return false; }
	ret_t request_new_future(qarn_ffl, double) override
	{
		++reschedules;
		return {};
	}

	std::set<std::string> blocked;
	int reschedules = 0;
	qarn_timeline_entries future{0, "future_timeline"};
};

} // namespace qarn::test
