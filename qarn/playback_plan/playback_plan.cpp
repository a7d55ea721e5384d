/*
 * Runs playback from plans: it keeps the credentials, the client id, the session and the plan
 * held, and drives the work through named tasks. Initialisation looks up the other modules, builds
 * the clients, registers the tasks and only then applies the configured on or off state, since
 * switching on may start a task at once. Switching off disconnects but keeps the credentials,
 * whereas reset drops them together with the plan, the future and the replies owed. The client id,
 * token, session id and started item ids are carried over by pack_data and unpack_data.
 */
#include "qarn/playback_plan/playback_plan.h"

#include "protos/module-data/module_data.pb.h"
#include "proto-util/pack.h"
#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/collection_db/fetch_track.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/scrobbler_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/playback_plan/plan_acceptance.h"
#include "qarn/playback_plan/plan_events.h"
#include "qarn/request/request_manager.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"
#include "util/thread_role.h"

namespace qarn {

namespace {

// The code a task returns while the module is disabled, handed to each task definition as a result
// to ignore.
constexpr ret_code_t IGNORED[] = {FAIL_UNAVAILABLE};

ret_t make_plan_module(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_playback_plan>();
	return {};
}

// Modes without a number of their own give -1, the value update_entry_decorator also uses when
// there is no session.
int32_t entry_play_order(play_mode_setting mode)
{
	switch (mode) {
	case PLAY_MODE_LINEAR:
		return 2;
	case PLAY_MODE_SHUFFLE:
		return 0;
	case PLAY_MODE_SMART_SHUFFLE:
		return 3;
	default:
		return -1;
	}
}

} // namespace

const qarn_module_descriptor playback_plan_module_descriptor{"playback_plan", MODULE_PLAYBACK_PLAN, make_plan_module};

const char *vesk_connection_state_name(vesk_connection_state state) noexcept
{
	switch (state) {
	case vesk_connection_state::DISCONNECTED:
		return "DISCONNECTED";
	case vesk_connection_state::CONNECTING:
		return "CONNECTING";
	case vesk_connection_state::CONNECTED_INACTIVE_CLIENT:
		return "CONNECTED_INACTIVE_CLIENT";
	case vesk_connection_state::CONNECTED_TRANSFERRING:
		return "CONNECTED_TRANSFERRING";
	case vesk_connection_state::CONNECTED_ACTIVE_CLIENT:
		return "CONNECTED_ACTIVE_CLIENT";
	default:
		return "NOT_USED";
	}
}

qarn_playback_plan::qarn_playback_plan()
	: qarn_module_instance(MODULE_PLAYBACK_PLAN, "playback_plan"), future_(0, "playback_plan")
{
	// The definitions are only built here; qarn_init registers them once the task manager is
	// known.
	tasks_.push_back(make_task(TASK_ACQUIRE_TOKEN, 5 * NS_PER_SEC, 30 * NS_PER_SEC,
				   &qarn_playback_plan::acquire_playback_token));
	tasks_.push_back(make_task(TASK_CONNECT, 4800 * NS_PER_SEC, 10 * NS_PER_SEC,
				   &qarn_playback_plan::connect_to_vesk_ws));
	tasks_.push_back(make_task(TASK_TRANSFER, 4800 * NS_PER_SEC, 10 * NS_PER_SEC,
				   &qarn_playback_plan::transfer_playback));
	tasks_.push_back(make_task(TASK_REPORT_SESSION_CHANGE, 5000 * NS_PER_SEC, 10 * NS_PER_SEC,
				   &qarn_playback_plan::report_session_change));
	tasks_.push_back(make_task(TASK_QUERY_ME, 300 * NS_PER_SEC, 30 * NS_PER_SEC, &qarn_playback_plan::query_me));
	tasks_.push_back(make_task(TASK_FETCH_METADATA, 21600 * NS_PER_SEC, 30 * NS_PER_SEC,
				   &qarn_playback_plan::fetch_track_metadata));
	// Run only when asked for; the period merely keeps it from running idle.
	tasks_.push_back(make_task(TASK_FALL_BACK, 21600 * NS_PER_SEC, 30 * NS_PER_SEC,
				   &qarn_playback_plan::fall_back_on_empty_future));
}

qarn_playback_plan::~qarn_playback_plan() = default;

qarn_task_def qarn_playback_plan::make_task(const char *name, duration_ns period, duration_ns retry, task_body body)
{
	// The function captures this, so the module has to outlive the tasks registered with it.
	return make_task_def(
		name, period, retry,
		[this, body](qarn_task_interface *, qarn_promise *promise, time_point_ns) -> ret_t {
			// Checked at each run and not at registration, so the tasks stay registered while the
			// module is switched on and off.
			if (!enabled_)
				return QARN_RET(FAIL_UNAVAILABLE, "Playback plan is not enabled");
			(this->*body)(new qarn_promise_child(promise, QARN_FFL));
			// Success here means only that the body was started. Its outcome is reported through
			// the child promise, which the body has to resolve.
			return {};
		},
		0, 0, IGNORED, std::size(IGNORED));
}

ret_t qarn_playback_plan::qarn_init(qarn_application *app)
{
	QARN_ASSERT_APPLICATION_THREAD();
	peers_.app = app;
	peers_.session = app->get_session();
	peers_.auth = app->find<qarn_auth_interface>();
	peers_.tasks = app->find<qarn_task_manager_interface>();
	peers_.soundzone = app->find<qarn_soundzone_interface>();
	peers_.timeline = app->find<qarn_timeline_interface>();
	peers_.timezone = app->find<qarn_timezone>();
	peers_.playback = app->find<qarn_playback_interface>();
	peers_.track_db = app->find<qarn_track_db_interface>();
	qarn_scheduler_interface *scheduler = app->find<qarn_scheduler_interface>();
	peers_.fallback = scheduler;
	peers_.scrobbler = app->find<qarn_scrobbler_interface>();
	const qarn_graphql_client_context graphql{app->find<qarn_request_manager_interface>(),
						  app->find<qarn_metric_collector_interface>(), peers_.session};
	peers_.fetches = {app, peers_.session, peers_.auth, peers_.track_db, peers_.soundzone, peers_.tasks, scheduler,
			  graphql};
	// Has to follow the lookups above, because the decorator is built from the session, the
	// soundzone and the track database.
	update_entry_decorator();
	// Both clients need the session and the request manager. Without them the clients stay unset,
	// which is why playback_client_ is tested before each use in this module.
	if (peers_.session != nullptr && graphql.requests != nullptr) {
		set_control_client(std::make_unique<qarn_control_client>(graphql));
		set_playback_client(std::make_unique<qarn_playback_client>(*app, graphql));
	}
	// Tasks must be registered before set_enabled below, which may ask the task manager to run one
	// of them by name.
	if (peers_.tasks != nullptr)
		for (const qarn_task_def &task : tasks_)
			peers_.tasks->register_task(task);
	register_commands(app->find<qarn_cmd_interface>());
	if (peers_.session != nullptr)
		set_enabled(playback_plan_enabled(peers_.session->get_config()));
	populate_client_info();
	return {};
}

void qarn_playback_plan::register_commands(qarn_cmd_interface *cmds)
{
	if (cmds == nullptr)
		return;
	constexpr int32_t flags = CMD_ON_APP_THREAD;
	cmds->register_command(
		"enable_playback_plan",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			bool enable = false;
			if (ret_t r = cmd_get_arg(args, 0, "enable", enable))
				return done(r);
			// The command changes only the runtime configuration and does not call set_enabled
			// itself. Switching off deletes the runtime value instead of writing a zero.
			qarn_config &config = peers_.session->get_config();
			if (!enable)
				return done(config.del(config_level::RUNTIME, "target_playback_plan_version", nullptr));
			config.set_int(config_level::RUNTIME, 1, "target_playback_plan_version", nullptr);
			done({});
		},
		flags, qarn_cmd_arg{CMD_ARG_BOOL, "enable"});
	cmds->register_command(
		"skip_prev", [this](qarn_cmd_args, qarn_cmd_done done) { done(skip_to_previous()); }, flags);
}

void qarn_playback_plan::set_enabled(bool enable)
{
	// A repeated call with the same state does nothing, so it neither starts the tasks again nor
	// replaces the scheduler's decorator.
	if (enable == enabled_)
		return;
	PLAN_EVENT_WITH(log_severity::INFO, "set_enabled",
			(nlohmann::json{{"enabled", enable},
					{"has_playback_token", playback_token_.valid},
					{"client_id", optional_json(client_id_)},
					{"playback_session_id", optional_json(playback_session_id_)}}));
	enabled_ = enable;
	// The comparison with this keeps the module from replacing its own decorator with the fallback
	// one, should it be its own fallback.
	if (peers_.fallback != nullptr && peers_.fallback != this)
		peers_.fallback->set_entry_decorator(make_fallback_decorator());
	if (enable) {
		const std::optional<std::string> access = peers_.auth != nullptr ? peers_.auth->get_qarn_access_token()
										 : std::nullopt;
		// A playback token is requested only when a valid access token exists and no valid
		// playback token is held. With a playback token already there, this step is skipped and
		// the module can go straight to connecting.
		if (peers_.tasks != nullptr && access && qarn_jwt_token(*access).valid && !playback_token_.valid)
			QARN_LOG_FAILURE(peers_.tasks->run_now(TASK_ACQUIRE_TOKEN, QARN_FFL), LOG_CORVO,
					 log_severity::ERROR);
		// Connecting needs both the client id and a valid playback token. If the token is still
		// missing, nothing is connected here.
		if (peers_.tasks != nullptr && client_id_ && playback_token_.valid)
			QARN_LOG_FAILURE(peers_.tasks->run_now(TASK_CONNECT, QARN_FFL), LOG_CORVO, log_severity::ERROR);
		return;
	}
	// The token, client id, session id and plan are all kept, so switching on again can connect
	// without acquiring a new token.
	if (playback_client_)
		playback_client_->disconnect();
	if (peers_.fallback != nullptr && peers_.fallback != this)
		peers_.fallback->set_entry_decorator(nullptr);
}

// The decorator copies what it is given, so this has to run again whenever the bitrate setting,
// play mode, channel or playback token changes; otherwise new entries carry the old values.
void qarn_playback_plan::update_entry_decorator()
{
	bitrate_t bitrate = bitrate_t::NA;
	int32_t play_order = -1;
	if (peers_.session != nullptr) {
		const std::string name = peers_.session->get_config().get_string("bitrate", nullptr, std::string());
		// An unset or unknown bitrate name becomes NA and is not treated as an error.
		bitrate = bitrate_names().find_value(name).value_or(bitrate_t::NA);
		play_order = entry_play_order(peers_.session->get_play_mode());
	}
	// Stays empty for channel types other than schedule and collection; the decorator then leaves
	// the entry's channel fields alone.
	std::optional<plan_playing_from> source;
	if (peers_.soundzone != nullptr) {
		const int32_t type = peers_.soundzone->get_channel_type();
		if (type == static_cast<int32_t>(qarn_channel_type::SCHEDULE))
			source = plan_schedule_source{peers_.soundzone->get_channel_id()};
		else if (type == static_cast<int32_t>(qarn_channel_type::COLLECTION))
			source = plan_playlist_source{peers_.soundzone->get_channel_id()};
	}
	set_entry_decorator(std::make_unique<qarn_playback_plan_entry_decorator>(peers_.track_db, bitrate, play_order,
										 playback_token_, std::move(source)));
}

// Forgets the credentials, the session and everything received under it. The ids of started items
// are not touched, and neither is the enabled state.
void qarn_playback_plan::reset()
{
	QARN_ASSERT_APPLICATION_THREAD();
	PLAN_EVENT_WITH(log_severity::INFO, "reset",
			(nlohmann::json{{"had_playback_token", playback_token_.valid},
					{"had_session", playback_session_id_.has_value()},
					{"had_client_id", client_id_.has_value()}}));
	playback_token_ = qarn_jwt_token();
	client_id_.reset();
	playback_session_id_.reset();
	fetched_playback_plan_.reset();
	{
		// The inner block releases the future's lock before the reply lock is taken and the client
		// is closed, so the playback thread is not held up by either.
		const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
		future_.clear();
	}
	// The replies owed belong to the session being dropped, so all of them go at once under the
	// record's lock.
	reply_to_.with([](plan_reply_to_fields &fields) { fields = plan_reply_to_fields(); });
	if (playback_client_)
		playback_client_->close();
}

std::optional<qarn_jwt_token> qarn_playback_plan::get_playback_credentials() const
{
	// Callers get either a valid token or nothing, so they need not test the token themselves.
	if (!playback_token_.valid)
		return std::nullopt;
	return playback_token_;
}

std::optional<std::vector<play_mode_setting>> qarn_playback_plan::get_available_play_modes()
{
	// No value means the orders are unknown or the module is off, which differs from an empty
	// list.
	if (!enabled_ || !available_playback_orders_)
		return std::nullopt;
	std::vector<play_mode_setting> modes;
	// The two enumerations are offset by one: an order with value 0 becomes the play mode with
	// value 1. Changing the numbering of either breaks this conversion.
	for (qarn_playback_order order : *available_playback_orders_)
		modes.push_back(static_cast<play_mode_setting>(static_cast<int32_t>(order) + 1));
	return modes;
}

vesk_connection_state qarn_playback_plan::get_vesk_state()
{
	if (!enabled_)
		return vesk_connection_state::NOT_USED;
	// Having no client counts as state 0, the same as a client that is disconnected.
	const int32_t state = playback_client_ ? playback_client_->get_connection_state() : 0;
	if (state == 0)
		return vesk_connection_state::DISCONNECTED;
	if (state == 1)
		return vesk_connection_state::CONNECTING;
	// States other than 0 and 1 are taken as connected. A running transfer is reported first, even
	// if a plan is already held.
	if (peers_.tasks != nullptr)
		if (std::shared_ptr<qarn_task_interface> task = peers_.tasks->get_task(TASK_TRANSFER);
		    task && task->is_running())
			return vesk_connection_state::CONNECTED_TRANSFERRING;
	// Once connected, holding a plan is what makes this the active client; reset drops the plan
	// and so ends that state.
	return fetched_playback_plan_ ? vesk_connection_state::CONNECTED_ACTIVE_CLIENT
				      : vesk_connection_state::CONNECTED_INACTIVE_CLIENT;
}

void qarn_playback_plan::set_playback_client(std::unique_ptr<qarn_playback_client> client)
{
	// Any client held before is destroyed by this assignment.
	playback_client_ = std::move(client);
}

void qarn_playback_plan::set_control_client(std::unique_ptr<qarn_control_client> client)
{
	control_client_ = std::move(client);
}

std::optional<std::string> qarn_playback_plan::take_item_started_reply_to(const qarn_timeline_entry &entry)
{
	// The comparison and the removal happen under one lock, so two threads cannot both take the
	// same reply. An entry without an item id matches nothing, and a reply for another item stays
	// until its own item comes or it is replaced.
	return reply_to_.with([&entry](plan_reply_to_fields &fields) -> std::optional<std::string> {
		if (!fields.report_item_started || entry.item_id != fields.report_item_started->item_id)
			return std::nullopt;
		// The text has to be moved out before the reset below destroys it.
		std::string reply = std::move(fields.report_item_started->reply_to);
		fields.report_item_started.reset();
		return reply;
	});
}

std::optional<std::string> qarn_playback_plan::take_paused_reply_to()
{
	// The exchange returns the reply and leaves the field empty in one step under the lock, so a
	// second call returns nothing until a new reply is set.
	return reply_to_.with([](plan_reply_to_fields &fields) { return std::exchange(fields.report_paused, {}); });
}

std::optional<std::string> qarn_playback_plan::take_resumed_reply_to()
{
	return reply_to_.with([](plan_reply_to_fields &fields) { return std::exchange(fields.report_resumed, {}); });
}

void qarn_playback_plan::record_started_item(const std::optional<std::string> &item_id)
{
	if (!item_id)
		return;
	// Newest ids go to the back and the oldest are dropped from the front, which bounds both the
	// memory used and the size of the packed data. An id recorded twice takes two places.
	started_item_ids_.push_back(*item_id);
	while (started_item_ids_.size() > STARTED_IDS_KEPT)
		started_item_ids_.pop_front();
}

ret_t qarn_playback_plan::pack_data(google::protobuf::Any *any)
{
	playback_plan_module_data data;
	if (client_id_)
		data.set_client_id(*client_id_);
	// The token is kept here and nowhere else on disk.
	if (playback_token_.valid)
		data.set_playback_token(playback_token_.token);
	if (playback_session_id_)
		data.set_session_id(*playback_session_id_);
	// Written oldest first, so that after unpacking, record_started_item still drops the oldest
	// ids first.
	for (const std::string &id : started_item_ids_)
		data.add_started_item_ids(id);
	// A true result from qarn_pack_from means failure. A null target is caught first, before it is
	// dereferenced.
	if (any == nullptr || qarn_pack_from(*any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

ret_t qarn_playback_plan::unpack_data(const google::protobuf::Any &any)
{
	playback_plan_module_data data;
	if (qarn_unpack_to(any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	client_id_ = data.client_id();
	// Protobuf gives an empty text for a token that was never set; it becomes a default token, the
	// same as after reset.
	playback_token_ = data.playback_token().empty() ? qarn_jwt_token() : qarn_jwt_token(data.playback_token());
	if (!data.session_id().empty())
		playback_session_id_ = data.session_id();
	for (const std::string &id : data.started_item_ids())
		started_item_ids_.push_back(id);
	return {};
}

// True only when the current entry came from a plan item, which is what having an item id means.
bool qarn_playback_plan::should_report_final_position()
{
	if (peers_.timeline == nullptr)
		return false;
	qarn_timeline_entries &entries = peers_.timeline->get_entries();
	// The lock is held until the return, because current points into the shared entries.
	const timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
	const timeline_entry_at current = entries.find_current_entry();
	return current && current.entry->item_id.has_value();
}

void qarn_playback_plan::fire(int32_t type)
{
	// A failed event is logged and not returned, so the caller carries on regardless.
	if (peers_.app != nullptr)
		QARN_LOG_FAILURE(peers_.app->fire_event_no_data(static_cast<t_event>(type), qarn_now(), QARN_FFL),
				 LOG_CORVO, log_severity::ERROR);
}

void qarn_playback_plan::fetch_track_metadata(qarn_promise *promise)
{
	// Ids are copied out under the lock and fetched after it is released, so creating and starting
	// the requests does not block the playback thread.
	std::vector<std::string> missing;
	{
		const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
		for (const qarn_track_id &id : future_.get_track_ids()) {
			qarn_track *track = nullptr;
			// A failed lookup counts as missing, and without a track database every id does, so
			// the track is fetched again rather than left out.
			if (peers_.track_db == nullptr || peers_.track_db->get(id, &track) || track == nullptr)
				missing.emplace_back(id.c_str());
		}
	}
	// Lets go of the fetches kept from the run before.
	track_fetches_.clear();
	ret_t result;
	// The catalogue takes at most a batch of ids a query.
	for (size_t first = 0; first < missing.size(); first += qarn_fetch_track_interface::TRACK_FETCH_BATCH) {
		const size_t last = std::min(missing.size(), first + qarn_fetch_track_interface::TRACK_FETCH_BATCH);
		std::vector<std::string> batch(missing.begin() + static_cast<std::ptrdiff_t>(first),
					       missing.begin() + static_cast<std::ptrdiff_t>(last));
		ret_t error;
		std::shared_ptr<qarn_fetch_track_interface> fetch = qarn_fetch_track::create(peers_.fetches, std::move(batch), &error);
		// A batch that cannot be created adds its error to the result and the remaining batches
		// are still tried.
		if (!fetch) {
			result = ret_chain(result, std::move(error));
			continue;
		}
		auto *step = new qarn_promise_sibling(promise, QARN_FFL);
		result = ret_chain(result, fetch->start_fetch(step, qarn_now()));
		step->resolve({});
		// Holding the pointer keeps the fetch object alive after this function returns, at least
		// until the next run clears the list.
		track_fetches_.push_back(std::move(fetch));
	}
	// Reached on every path, also when nothing is missing, in which case the result is success; an
	// unresolved promise would leave the task without an outcome.
	promise->resolve(result);
}

} // namespace qarn
