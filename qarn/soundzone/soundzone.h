#pragma once

// Module "soundzone" (id 8): the device, account, location and sound zone
// records of the back end, kept across restarts, polled, applied to the
// configuration levels, the zone's channel and the time zone, and the
// device's own state (description, chosen channel, playback state, metrics)
// reported back.
// Threads: the application thread; the interface's getters from any thread.
// Locks: records_ is written under records_mutex_ (getters off the thread take it); no call out holds it.

#include "qarn/channel/channel_state.h"
#include "qarn/channel/playback_request.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/soundzone/device_metrics.h"
#include "qarn/soundzone/soundzone_records.h"

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace qarn {

class qarn_auth_interface;
enum class config_level : int32_t;
class qarn_channel_db_interface;
class qarn_cmd_interface;
class qarn_diskcache_interface;
class qarn_error_set_interface;
class qarn_playback_interface;
class qarn_playback_plan_interface;
class qarn_prefetch_interface;
class qarn_promise;
class qarn_request_manager_interface;
class qarn_scheduler_interface;
class qarn_session_interface;
class qarn_timeline_interface;
class qarn_timezone;
class qarn_track_db_interface;
struct qarn_request;

// The modules the sound zone reaches, taken in its qarn_init; any may be
// missing (null).
struct soundzone_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_timezone *timezone = nullptr;
	qarn_error_set_interface *errors = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_diskcache_interface *diskcache = nullptr;
	qarn_request_manager_interface *requests = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_channel_db_interface *channels = nullptr;
	qarn_scheduler_interface *scheduler = nullptr;
	qarn_prefetch_interface *prefetch = nullptr;
	qarn_playback_interface *playback = nullptr;
	qarn_task_manager_interface *tasks = nullptr;
	qarn_cmd_interface *cmds = nullptr;
	qarn_playback_plan_interface *plan = nullptr;
};

class qarn_soundzone final : public qarn_module_instance, public qarn_soundzone_interface {
public:
	static constexpr const char *POLL_SOUNDZONE = "soundzone::poll_soundzone";
	static constexpr const char *POLL_LOCATION = "soundzone::poll_location";
	static constexpr const char *POLL_ACCOUNT = "soundzone::poll_account";
	static constexpr const char *REQUEST_PLAYBACK_STATE = "soundzone::request_playback_state";
	static constexpr const char *POST_PLAYBACK_STATE = "soundzone::post_playback_state";
	static constexpr const char *PUT_DEVICE = "soundzone::put_device";
	static constexpr const char *PUT_SOUNDZONE = "soundzone::put_soundzone";
	static constexpr const char *POST_DEVICE_METRICS = "soundzone::post_device_metrics";

	qarn_soundzone();
	~qarn_soundzone() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	// The interface's getters: copies of the records' fields.
	std::string get_soundzone_id() override;
	std::string get_location_id() override;
	std::string get_account_id() override;
	std::string get_device_id() override;
	std::string get_time_zone_name() override;
	bool is_demo() override;
	int32_t get_tier() override;
	bool is_mixed_tiers() override;
	std::string get_soundzone_name() override;
	std::string get_remote_access_code() override;
	std::string get_account_name() override;
	std::string get_location_name() override;
	double get_location_latitude() override;
	double get_location_longitude() override;
	int32_t get_content_provider() override;
	std::string get_device_label() override;
	std::string get_device_description() override;
	std::string get_iso_country() override;
	std::string get_channel_id() override;
	int32_t get_channel_type() override;
	time_point_ns get_play_from_time() override;

	// Loading the back end's records (pushed: over the push channel).
	[[nodiscard]] ret_t load_soundzone_json(json_object *record, bool pushed) override;
	[[nodiscard]] ret_t load_location_json(json_object *record, bool pushed) override;
	[[nodiscard]] ret_t load_account_json(json_object *record, bool pushed) override;
	void load_device_json(json_object *record) override;
	void load_auth_json(json_object *reply) override;
	void reset() override;

	// Plays from a channel: the request goes to the channel where it
	// matters, the channel is assigned, and with immediate the future is
	// made again and playback resumes. Choosing the assigned channel succeeds.
	[[nodiscard]] ret_t set_play_from(const std::string &id, qarn_channel_type type,
					  const qarn_playback_request &request, time_point_ns time);
	// Assigns the channel to the zone and has the back end told:
	// FAIL_ALREADY_SET when it is assigned already.
	[[nodiscard]] ret_t assign_channel(const std::string &id, qarn_channel_type type, time_point_ns time);
	[[nodiscard]] ret_t assign_play_from(const std::string &id, int32_t channel_type, time_point_ns time) override
	{
		return assign_channel(id, static_cast<qarn_channel_type>(channel_type), time);
	}
	void set_content_provider_id(content_provider_id value);
	// Follows the scheduler's channel state; SLOT_STATE_CHANGED on a change.
	void update_channel_state();
	// The zone's time zone into the time-zone module: FAIL_MISS_DATA while
	// the zone has none.
	[[nodiscard]] ret_t update_location_data();
	// The three polls, all after one random delay of up to an hour.
	[[nodiscard]] ret_t schedule_extra_poll_check();

	// The task bodies: each hangs its request under promise.
	[[nodiscard]] ret_t request_soundzone(qarn_promise *promise);
	[[nodiscard]] ret_t request_location(qarn_promise *promise);
	[[nodiscard]] ret_t request_account(qarn_promise *promise);
	[[nodiscard]] ret_t put_device(qarn_promise *promise);
	[[nodiscard]] ret_t put_soundzone(qarn_promise *promise);
	[[nodiscard]] ret_t request_playback_state(qarn_promise *promise);
	[[nodiscard]] ret_t post_playback_state(qarn_promise *promise);
	[[nodiscard]] ret_t post_device_metrics(qarn_promise *promise);

	// What the reports send.
	void get_device_json(json_object *out) override;
	json_ptr get_playback_state_json();
	device_metrics get_current_metrics();
	// Applies the back end's playback state (null: nothing to apply).
	[[nodiscard]] ret_t load_playback_state(json_object *state);

	soundzone_records get_records() const;
	channel_state get_channel_state() const noexcept { return channel_state_; }
	bool has_requested_playback_state() const noexcept { return has_requested_playback_state_; }

private:
	template <typename F>
	void write(F &&change)
	{
		const std::lock_guard lock(records_mutex_);
		change(records_);
	}
	template <typename F>
	auto read(F &&field) const
	{
		const std::lock_guard lock(records_mutex_);
		return field(records_);
	}

	void register_commands();
	void register_tasks();
	[[nodiscard]] ret_t run_soon(const char *task, qarn_ffl ffl);
	// For what a peer's message sets off (run_paced, unless failed).
	[[nodiscard]] ret_t run_paced(const char *task, duration_ns delay, qarn_ffl ffl);
	[[nodiscard]] ret_t run_now_if_failed(std::initializer_list<const char *> tasks, qarn_ffl ffl);
	[[nodiscard]] ret_t on_prefetch_failed(const qarn_event &event);
	[[nodiscard]] ret_t on_config_changed(const std::string &key);

	// The zone loader's steps.
	// A record of another zone that names this device: the device was
	// paired anew, and the new zone's records are taken.
	void take_new_pairing(json_object *record, const char *received_id);
	void apply_zone_settings(json_object *record);
	[[nodiscard]] ret_t apply_zone_channel(json_object *record);
	[[nodiscard]] ret_t announce_channel_change(const std::string &previous);
	// The settings of a record (with its feature flags) through the remote
	// allow-list: the object its configuration level becomes.
	// A refused member keeps what the level the record replaces held.
	json_ptr remote_level(json_object *record, bool with_flags, const char *source, config_level level);

	// The common start of the three GETs.
	[[nodiscard]] ret_t can_request() const;
	[[nodiscard]] ret_t can_report(const char *not_paired, const char *no_token, bool needs_device) const;
	[[nodiscard]] ret_t perform(qarn_promise *parent, std::shared_ptr<qarn_request> request,
				    std::function<ret_t(const ret_t &, qarn_request &)> done);
	[[nodiscard]] ret_t put_soundzone_done(const ret_t &result, qarn_request &request);
	[[nodiscard]] ret_t request_playback_state_done(const ret_t &result, qarn_request &request);

	soundzone_peers peers_;
	mutable std::mutex records_mutex_;
	soundzone_records records_;
	channel_state channel_state_ = channel_state::unknown;
	bool has_requested_playback_state_ = false;
	// The zone poll's run that the push channel's last forced poll left:
	// until it has run another one brings nothing forward.
	time_point_ns forced_poll_at_ = 0;
	// Wall time of the last metrics run; 0 while none ran.
	time_point_ns last_metrics_run_ = 0;
	std::array<qarn_task_def, 8> tasks_;
};

extern const qarn_module_descriptor soundzone_module_descriptor;

} // namespace qarn
