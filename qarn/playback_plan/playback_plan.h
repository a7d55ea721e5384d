#pragma once

// Module "playback_plan" (id 37): while "target_playback_plan_version" hands
// playback to the remote playback-control service, registers the device as
// its playback client, keeps the live connection and its six subscriptions,
// follows the zone's playback session and plan, and supplies the timeline's
// future from the plan in place of the scheduler (which stays its fallback).
// Threads: application loop only, but for the future provider, which the
// playback thread uses (the future under its own lock, the selector through
// its atomic copy), and take_*_reply_to, which take under the replies' lock.

#include "qarn/collection_db/collection_peers.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/module.h"
#include "qarn/playback_api/client_info.h"
#include "qarn/playback_api/control_client.h"
#include "qarn/playback_api/peer_refusal_count.h"
#include "qarn/playback_api/playback_client.h"
#include "qarn/playback_messages/playback_replies.h"
#include "qarn/playback_plan/plan_entry_decorator.h"
#include "qarn/playback_plan/plan_future_generator.h"
#include "qarn/playback_plan/plan_reply_to.h"
#include "qarn/playback_plan/playback_plan_link.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/timeline/future_provider.h"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

class qarn_auth_interface;
class qarn_cmd_interface;
class qarn_fetch_track_interface;
class qarn_playback_interface;
class qarn_scrobbler_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timeline_interface;
class qarn_timezone_interface;
class qarn_track_db_interface;

// The modules the plan works with, taken at start-up.
struct playback_plan_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_task_manager_interface *tasks = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_timezone_interface *timezone = nullptr;
	qarn_playback_interface *playback = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_future_provider *fallback = nullptr;
	qarn_scrobbler_interface *scrobbler = nullptr;
	// The catalogue fetches of the plan's tracks.
	collection_peers fetches;
};

// Which provider answers the future-provider operations.
struct future_provider_init {};
struct future_provider_active {};
struct future_provider_fallback {};
using qarn_future_provider_state = std::variant<future_provider_init, future_provider_active, future_provider_fallback>;

enum class vesk_connection_state : int32_t {
	NOT_USED = 0,
	DISCONNECTED = 1,
	CONNECTING = 2,
	CONNECTED_INACTIVE_CLIENT = 3,
	// Connected while the zone's playback is being moved to this client.
	CONNECTED_TRANSFERRING = 4,
	CONNECTED_ACTIVE_CLIENT = 5,
};
const char *vesk_connection_state_name(vesk_connection_state state) noexcept;

class qarn_playback_plan final : public qarn_module_instance,
				 public qarn_playback_plan_interface,
				 public qarn_future_provider {
public:
	static constexpr size_t STARTED_IDS_KEPT = 20;
	// How long the zone may stay silent while connected with a plan that
	// yields nothing before the scheduler plays.
	static constexpr duration_ns EMPTY_FUTURE_WAIT = 10 * NS_PER_SEC;
	// Agreed with the playback service: which kind of player registers.
	static constexpr const char *CHALLENGE_CACHING = "5b0f7c1e-3a9d-4e62-8c47-1d2e9f6a0b38";
	static constexpr const char *CHALLENGE_STREAMING = "c29e4a70-8f15-4b3d-9e06-7a4d2b1c5f93";

	qarn_playback_plan();
	~qarn_playback_plan() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	// The module's interface.
	[[nodiscard]] ret_t queue_tracks(const std::vector<std::string> &track_ids, bool immediate) override;
	[[nodiscard]] ret_t clear_queue() override;
	[[nodiscard]] ret_t set_queue(const std::vector<std::string> &track_ids, bool immediate) override;
	[[nodiscard]] ret_t set_play_from(const std::string &id, int32_t channel_type,
					  const qarn_playback_request &request) override;
	std::optional<std::vector<play_mode_setting>> get_available_play_modes() override;
	qarn_future_provider &get_future_provider() noexcept override { return *this; }
	std::optional<std::string> get_playback_session_id() const override { return playback_session_id_; }
	plan_session_mark get_playback_session_mark() const override { return {playback_session_id_, sessions_taken_}; }
	void reset() override;
	std::optional<qarn_jwt_token> get_playback_credentials() const override;
	[[nodiscard]] ret_t post_playback_plan(const playback_plan &plan, time_point_ns fetched_at,
					       const plan_session_mark &sent_under, qarn_ffl ffl) override;
	std::optional<std::string> take_item_started_reply_to(const qarn_timeline_entry &entry) override;
	std::optional<std::string> take_paused_reply_to() override;
	std::optional<std::string> take_resumed_reply_to() override;

	// The future provider.
	void set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator> decorator) override;
	qarn_timeline_entries &get_future() override;
	bool is_future_ready() override;
	bool is_future_applicable(int32_t play_pos) override;
	[[nodiscard]] ret_t request_new_future(qarn_ffl place, double delay_seconds) override;

	// Applies the plan (absent: drops the held one) and, with an item, plays
	// that item next. The rejection of the acceptance rule, else success.
	// status_said_last: no paused update came since the plan was asked for,
	// so its status may align the player.
	[[nodiscard]] ret_t post_playback_plan(std::optional<fetched_playback_plan> plan,
					       std::optional<playback_item> transition_to, bool status_said_last = true);
	void populate_future(const std::optional<playback_item> &item);
	[[nodiscard]] ret_t skip_to_previous();
	[[nodiscard]] ret_t prepare_to_play_from(const std::string &id, qarn_channel_type type,
						 std::optional<qarn_playback_request::track_ref> target,
						 std::optional<std::string> snapshot);
	vesk_connection_state get_vesk_state();
	const qarn_jwt_token &get_playback_token() const noexcept { return playback_token_; }
	const std::optional<fetched_playback_plan> &get_fetched_plan() const noexcept { return fetched_playback_plan_; }
	const qarn_future_provider_state &get_selector_state() const noexcept { return selector_; }
	const std::deque<std::string> &get_started_item_ids() const noexcept { return started_item_ids_; }
	bool is_enabled() const noexcept { return enabled_; }
	// The task definitions, as qarn_init registers them.
	const std::vector<qarn_task_def> &get_task_defs() const noexcept { return tasks_; }
	// Replaces the playback client (tests hand in their own); the previous
	// one is destroyed.
	void set_playback_client(std::unique_ptr<qarn_playback_client> client);
	void set_control_client(std::unique_ptr<qarn_control_client> client);

	// The update handlers of the six subscriptions.
	void on_session_change_update(session_updated_response update);
	void on_playback_plan_update(playback_plan_response update);
	void on_paused_update(paused_update_response update);
	void on_volume_update(volume_update_response update);
	void on_transition_update(transition_update_response update);
	void on_playback_position_update(playback_position_update_response update);
	// paused_heard_at_ask: the paused updates heard as the session was asked
	// for; absent for a session not asked for by this module.
	void handle_playback_session(std::optional<playback_session> session,
				     std::optional<uint64_t> paused_heard_at_ask = std::nullopt);

private:
	using task_body = void (qarn_playback_plan::*)(qarn_promise *);
	qarn_task_def make_task(const char *name, duration_ns period, duration_ns retry, task_body body);
	void register_commands(qarn_cmd_interface *cmds);
	void set_enabled(bool enable);
	void update_entry_decorator();
	bool should_report_final_position();
	void record_started_item(const std::optional<std::string> &item_id);
	[[nodiscard]] ret_t on_config_changed(const std::string &key);
	[[nodiscard]] ret_t on_enabled_event(const qarn_event &event);
	void on_shutdown_initialized();
	bool uses_fallback() const;
	// Application thread; the playback thread reads only the atomic copy.
	void set_selector(qarn_future_provider_state state);
	void redecorate_future();
	// The future stays empty while the plan is in charge: the scheduler
	// takes over after EMPTY_FUTURE_WAIT while connected (from the first
	// plan on), at once when a plan played and the connection is gone.
	void on_future_empty();
	void fall_back_on_empty_future(qarn_promise *promise);
	void fire(int32_t type);

	// The playback token and the live connection.
	void acquire_playback_token(qarn_promise *promise);
	void connect_to_vesk_ws(qarn_promise *promise);
	void transfer_playback(qarn_promise *promise);
	void populate_client_info();
	void on_vesk_connected(qarn_promise *attempt, const std::shared_ptr<bool> &settled);
	void on_vesk_closed(qarn_promise *attempt, const std::shared_ptr<bool> &settled, const ret_t &reason);
	void subscribe_all();
	void on_unsubscribe(const char *record, const ret_t &reason);

	// The session and the updates.
	void query_me(qarn_promise *promise);
	void report_session_change(qarn_promise *promise);
	void fetch_track_metadata(qarn_promise *promise);
	void apply_session_settings(const playback_session &session);

	// The reports.
	void report_volume(int32_t volume);
	void report_play_mode(play_mode_setting setting);
	void report_playback_position(duration_ns from, duration_ns to);
	void report_final_position(duration_ns position);
	// The plan of a reply to a request sent under sent_under.
	void post_reply_plan(const playback_plan &plan, const std::optional<playback_item> &transition_to,
			     const plan_session_mark &sent_under);
	// A reply carries no session: one to a request sent under a session
	// that is no longer in force (a transfer came between) is not the
	// current session's, and would be measured against its versions.
	bool is_reply_of_current_session(const plan_session_mark &sent_under, const char *reply);
	// The session in force from now on; a new one counts as taken over.
	void take_session(const std::optional<std::string> &id);
	// AddToQueue or SetQueue, with the names of its records.
	struct queue_edit {
		const char *request_record;
		const char *answer_record;
		const char *failure_record;
		void (qarn_playback_client::*send)(const std::vector<std::string> &, bool,
						   playback_on_reply<play_from_response>, playback_on_error, qarn_jwt_token,
						   const qarn_ffl &);
	};
	[[nodiscard]] ret_t send_queue_edit(const queue_edit &edit, const std::vector<std::string> &track_ids,
					    bool immediate);
	void retry_deferred_reply();

	qarn_future_provider_state selector_;
	std::atomic<bool> fallback_selected_{false};
	playback_plan_peers peers_;
	std::unique_ptr<qarn_timeline_entry_decorator> entry_decorator_;
	std::vector<std::shared_ptr<qarn_fetch_track_interface>> track_fetches_;
	std::vector<qarn_task_def> tasks_;
	bool enabled_ = false;
	qarn_timeline_entries future_;
	std::optional<fetched_playback_plan> fetched_playback_plan_;
	// The session the held plan came with: a plan of another session is not
	// measured against its version.
	std::optional<std::string> plan_session_id_;
	// The answer of a command whose plan waited for pending scrobbles: sent
	// again once they are reported, never dropped.
	struct deferred_reply {
		playback_plan plan;
		std::optional<playback_item> transition_to;
		plan_session_mark sent_under;
	};
	std::optional<deferred_reply> deferred_reply_;
	bool plan_paused_applied_ = false;
	std::optional<std::vector<qarn_playback_order>> available_playback_orders_;
	qarn_jwt_token playback_token_;
	std::optional<std::string> client_id_;
	std::optional<std::string> playback_session_id_;
	// The sessions taken over since the module started, never fewer.
	uint64_t sessions_taken_ = 0;
	plan_reply_to reply_to_;
	qarn_client_info client_info_;
	std::unique_ptr<qarn_control_client> control_client_;
	std::unique_ptr<qarn_playback_client> playback_client_;
	plan_link_back_off link_back_off_;
	qarn_graphql_subscription session_change_subscription_;
	qarn_graphql_subscription playback_plan_subscription_;
	qarn_graphql_subscription paused_subscription_;
	qarn_graphql_subscription volume_subscription_;
	qarn_graphql_subscription transition_subscription_;
	qarn_graphql_subscription playback_position_subscription_;
	std::deque<std::string> started_item_ids_;
	// The service's updates refused for what they hold, told once a minute
	// per kind.
	peer_refusal_count refused_session_changes_{"Session change updates", LOG_PLAYBACK_PLAN};
	peer_refusal_count refused_volumes_{"Volume updates", LOG_PLAYBACK_PLAN};
	peer_refusal_count refused_positions_{"Playback position updates", LOG_PLAYBACK_PLAN};
	// What the service's updates last asked the player for.
	std::optional<bool> paused_asked_;
	// The paused updates received, repeats included: a plan asked for
	// before the latest of them says less recently whether to pause.
	uint64_t paused_updates_heard_ = 0;
	std::optional<int32_t> volume_asked_;
	// Callbacks handed out hold a weak reference: once the module is gone
	// they do nothing.
	std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

extern const qarn_module_descriptor playback_plan_module_descriptor;

} // namespace qarn
