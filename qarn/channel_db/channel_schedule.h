#pragma once

// A schedule channel: a week of slots, each a recurring window naming the
// collections to play while it is open, as the back end last delivered it.
// It fetches its schedule itself (a periodic task running the "Schedule"
// query), keeps the play positions of every slot collection across updates
// and restarts, and as a schedulable source picks the open slot's track and
// the next track to download. Application thread only.

#include "qarn/channel/channel_interface.h"
#include "qarn/channel/playback_request.h"
#include "qarn/channel_db/schedule_slot.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/timeline/schedulable_source.h"

#include <memory>
#include <string>
#include <vector>

namespace qarn {

struct channel_peers;

class qarn_channel_schedule final : public qarn_schedulable_source,
				    public qarn_channel_interface,
				    public std::enable_shared_from_this<qarn_channel_schedule> {
public:
	// peers outlives the channel: the channel store's.
	qarn_channel_schedule(const channel_peers &peers, std::string id);
	~qarn_channel_schedule() override;

	// Schedulable source.
	const std::string &get_id() const override { return id; }
	std::string get_name() const override { return name; }
	bool has_ondemand() const override { return false; }
	void clear_ondemand() override;
	qarn_play_context *get_play_context_for_rewind(const qarn_rewind_context &rewind) override;
	ret_t get_track_to_prefetch(const std::string &playing_track_id, qarn_prefetch_entry *entry, int32_t *status,
				    play_mode_setting mode, time_point_ns now) override;
	qarn_track_choice calculate_track_to_play_at(qarn_scheduling_session &session, time_point_ns start_time,
						     int32_t play_pos, play_mode_setting mode, int64_t unused,
						     qarn_timeline_entry &entry) override;
	ret_t prepare_schedule() override { return {}; }

	// Channel.
	void reinit_play_contexts() override;
	bool has_collection(const std::string &collection_id) const override;
	qarn_channel_type get_type() const override { return qarn_channel_type::SCHEDULE; }
	std::string get_image_url() const override { return image_url; }
	channel_state get_channel_state_now(time_point_ns now) override;
	int32_t count_offline_tracks() override;
	int32_t count_tracks() override;
	void clear_content() override { slots.clear(); }
	ret_t pack_data(google::protobuf::Any *out) override;
	ret_t unpack_data(const google::protobuf::Any &in) override;
	void doregister() override;
	void unregister() override;
	ret_t remove_downloads() override;
	bool is_fetching() override;
	ret_t qarn_event_handler(qarn_application &app, const qarn_event &event) override;
	int32_t count_active_slots(time_point_ns at) override;
	ret_t refresh() override;
	void touch() override { time_last_accessed = qarn_now(); }
	time_point_ns get_last_accessed() const override { return time_last_accessed; }
	ret_t get_next_start_end_time(time_point_ns from, channel_start_end *out) override;
	std::vector<std::shared_ptr<qarn_collection_interface>> get_collections(time_point_ns at,
										   int32_t flags) override;
	std::shared_ptr<qarn_channel_interface> get_shared() override { return shared_from_this(); }
	json_ptr get_json() override;
	json_ptr get_summary_json() override;
	std::string get_html(time_point_ns at) override;
	bool has_no_update_tokens() const override;
	void set_update_tokens(bool release) override;
	void request_playback(const qarn_playback_request &request) override;

	// Applies a Schedule reply's data object, received at now.
	[[nodiscard]] ret_t load_json(json_object *data, time_point_ns now);
	[[nodiscard]] ret_t load_slots_json(json_object *slots_array);
	// The first slot in slot order that is open and has something to play.
	[[nodiscard]] ret_t choose_active_slot_to_play(int32_t play_pos, time_point_ns at, qarn_slot **out);
	qarn_track_choice calculate_track_to_play_from_slot(play_mode_setting mode, qarn_slot &slot,
							    qarn_scheduling_session &session,
							    time_point_ns start_time, int32_t play_pos,
							    qarn_timeline_entry &entry);
	// The fetch task's body: starts one Schedule query.
	[[nodiscard]] ret_t request_schedule(qarn_promise *promise);

	const std::string &get_fetch_task_name() const noexcept { return fetch_task.name; }
	size_t num_slots() const noexcept { return slots.size(); }
	qarn_slot *slot_at(size_t index) { return index < slots.size() ? slots[index].get() : nullptr; }
	qarn_slot *slot_by_hash(uint32_t hash);
	bool are_slots_loaded() const noexcept { return slots_loaded; }
	time_point_ns get_channel_updated_at() const noexcept { return channel_updated_at; }
	time_point_ns get_time_last_fetched() const noexcept { return time_last_fetched; }
	bool is_immediate_pending() const noexcept { return immediate_pending; }

private:
	// Each collection object once, from the slots the flags keep.
	std::vector<std::shared_ptr<qarn_collection_interface>> distinct_collections(time_point_ns at, int32_t flags);
	const qarn_timezone_interface &zone() const;

	const channel_peers *peers;
	const std::string id;
	std::string name;
	std::string image_url;
	time_point_ns time_last_accessed = 0;
	time_point_ns time_last_fetched = 0;
	time_point_ns channel_updated_at = 0;
	// A reply without an update time is refused as older once; the next one
	// without is taken, so a back end that stopped sending the time does not
	// freeze the programme for good.
	bool refused_without_update_time = false;
	std::vector<std::unique_ptr<qarn_slot>> slots;
	bool slots_loaded = false;
	uint32_t prefetch_slot_index = 0;
	bool immediate_pending = false;
	qarn_task_def fetch_task;
};

} // namespace qarn
