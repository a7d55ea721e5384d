#pragma once

// A collection channel: one playlist or station played as a channel of its
// own. Its id is the collection's; it keeps one play context, holds the
// collection's update token while it is the zone's channel, stops offering
// downloads once its burst allotment of cached audio is reached, and keeps a
// play-from request until the next schedule applies it. The collection is
// never held: every operation asks the registry for it. Application thread.

#include "qarn/channel/channel_interface.h"
#include "qarn/channel/playback_request.h"
#include "qarn/timeline/play_context.h"
#include "qarn/timeline/schedulable_source.h"

#include <memory>
#include <optional>
#include <string>

namespace qarn {

class qarn_collection;
struct channel_peers;
struct collection_update_token;

class qarn_channel_collection final : public qarn_schedulable_source,
				      public qarn_channel_interface,
				      public std::enable_shared_from_this<qarn_channel_collection> {
public:
	// peers outlives the channel: the channel store's.
	qarn_channel_collection(const channel_peers &peers, std::string id);
	~qarn_channel_collection() override;

	// Schedulable source.
	const std::string &get_id() const override { return id; }
	std::string get_name() const override;
	bool has_ondemand() const override;
	void clear_ondemand() override { play_context.set_ondemand(ONDEMAND_NONE); }
	qarn_play_context *get_play_context_for_rewind(const qarn_rewind_context &rewind) override;
	ret_t get_track_to_prefetch(const std::string &playing_track_id, qarn_prefetch_entry *entry, int32_t *status,
				    play_mode_setting mode, time_point_ns now) override;
	qarn_track_choice calculate_track_to_play_at(qarn_scheduling_session &session, time_point_ns start_time,
						     int32_t play_pos, play_mode_setting mode, int64_t unused,
						     qarn_timeline_entry &entry) override;
	ret_t prepare_schedule() override;

	// Channel.
	void reinit_play_contexts() override { play_context.reinit(); }
	bool has_collection(const std::string &collection_id) const override { return collection_id == id; }
	qarn_channel_type get_type() const override { return qarn_channel_type::COLLECTION; }
	std::string get_image_url() const override;
	channel_state get_channel_state_now(time_point_ns now) override;
	int32_t count_offline_tracks() override;
	int32_t count_tracks() override;
	void clear_content() override {}
	ret_t pack_data(google::protobuf::Any *out) override;
	ret_t unpack_data(const google::protobuf::Any &in) override;
	void doregister() override;
	void unregister() override;
	ret_t remove_downloads() override;
	bool is_fetching() override;
	ret_t qarn_event_handler(qarn_application &app, const qarn_event &event) override;
	int32_t count_active_slots(time_point_ns) override { return 1; }
	ret_t refresh() override { return {}; }
	void touch() override { time_last_accessed = qarn_now(); }
	time_point_ns get_last_accessed() const override { return time_last_accessed; }
	ret_t get_next_start_end_time(time_point_ns from, channel_start_end *out) override;
	std::vector<std::shared_ptr<qarn_collection_interface>> get_collections(time_point_ns at,
										   int32_t flags) override;
	std::shared_ptr<qarn_channel_interface> get_shared() override { return shared_from_this(); }
	json_ptr get_json() override;
	json_ptr get_summary_json() override;
	std::string get_html(time_point_ns) override { return "N/A"; }
	bool has_no_update_tokens() const override { return update_token == nullptr; }
	void set_update_tokens(bool release) override;
	void request_playback(const qarn_playback_request &request) override { pending_request = request; }

	// Turns the pending play-from request into the play context's position
	// and on-demand type; FAIL_NOT_READY keeps it pending until the
	// collection has caught up.
	[[nodiscard]] ret_t check_and_apply_play_from_track(qarn_collection_interface &collection);

	const qarn_play_context &get_play_context() const noexcept { return play_context; }
	const std::optional<qarn_playback_request> &get_pending_request() const noexcept { return pending_request; }
	int32_t get_channel_change_burst_seconds() const noexcept { return channel_change_burst_seconds; }

private:
	std::shared_ptr<qarn_collection> collection() const;
	void read_burst_seconds();
	// Sets the context, forgets the request.
	ret_t apply(int32_t position, int32_t ondemand);
	// Plays the collection from its start (linear) or on (other orders).
	ret_t apply_play_collection(qarn_collection_interface &collection);
	ret_t fall_back(qarn_collection_interface &collection, const std::string &track_id);

	const channel_peers *peers;
	const std::string id;
	time_point_ns time_last_accessed = 0;
	qarn_play_context play_context;
	int32_t channel_change_burst_seconds = 0;
	std::optional<qarn_playback_request> pending_request;
	std::shared_ptr<collection_update_token> update_token;
};

} // namespace qarn
