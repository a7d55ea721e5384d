// The module frame: construction with its tasks, start-up, the event
// reactions, the commands, the getters, persistence, resets and the view.

#include "qarn/soundzone/soundzone.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "qarn/playback_interface.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/request/request_manager.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"
#include "qarn/util/random.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <fmt/printf.h>
#include <json-c/json.h>

#include <google/protobuf/any.pb.h>

namespace qarn {
namespace {

constexpr duration_ns HOUR = 3600 * NS_PER_SEC;
constexpr duration_ns SIX_HOURS = 6 * HOUR;
// A period of a year means that in practice these tasks run when something asks for them, not by
// their own clock.
constexpr duration_ns ON_DEMAND = 365 * 24 * HOUR;
constexpr duration_ns TEN_SECONDS = 10 * NS_PER_SEC;
constexpr duration_ns METRICS_PERIOD = 900 * NS_PER_SEC;

// A failure made only of these is no reason for a device error: the device
// is not paired or signed in yet, or the network is away.
constexpr ret_code_t ignored_codes[] = {
	FAIL_UNAVAILABLE, FAIL_MISS_DATA,	   FAIL_CONNECT,	     FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST,
	DNS_ERROR,	  FAIL_TIMEOUT,		   FAIL_SOCKET_ERROR,	     FAIL_END_OF_FILE,	 FAIL_REQUEST_QUEUE_FULL,
	FAIL_CANCEL,	  FAIL_SHUTTING_DOWN,	   T_FAIL_SERVER_ERROR,	     T_FAIL_TOO_MANY_REQUESTS,
};

// Zero stands for a time that was not set and becomes an empty string instead of a date.
json_ptr time_text(time_point_ns t)
{
	return t == 0 ? json_ptr(json_object_new_string("")) : json_new_time_utc(t);
}

} // namespace

// Only builds the task definitions; they reach the task manager when qarn_init registers them. The
// lambdas capture this, so the module must live for as long as they can be called.
qarn_soundzone::qarn_soundzone() : qarn_module_instance(MODULE_SOUNDZONE, "soundzone")
{
	// Adapts a member function to the task signature and leaves out the task and the time, which
	// these bodies do not take. The two tasks that need the time have lambdas of their own.
	const auto task = [this](ret_t (qarn_soundzone::*body)(qarn_promise *)) {
		return [this, body](qarn_task_interface *, qarn_promise *promise, time_point_ns) {
			return (this->*body)(promise);
		};
	};
	// Gives each definition the same list of ignored codes. An error of 0 is passed where the task
	// has no device error to name.
	const auto def = [](const char *name, duration_ns period, duration_ns retry, qarn_task_fn fn, int32_t error,
			    int32_t threshold) {
		return make_task_def(name, period, retry, std::move(fn), error, threshold, ignored_codes,
				     std::size(ignored_codes));
	};
	// The playback-state request tells whether it was answered, so the
	// state is posted right after the back end's has been applied.
	qarn_task_fn request_state = [this](qarn_task_interface *, qarn_promise *promise, time_point_ns time) {
		// The child's function fires the event once the request has its result, then returns that
		// result as it came. A failure to fire is only logged, so it cannot turn an answered
		// request into a failed one.
		auto *child = new qarn_promise_fnc_child(
			promise,
			[this, time](qarn_promise *, ret_t result) {
				// A ret_t converts to true on failure, hence the order of the two events. The
				// success event comes back to qarn_event_handler, which then runs
				// POST_PLAYBACK_STATE.
				const t_event type = result ? PLAYBACK_STATUS_REQUESTED_FAIL : PLAYBACK_STATUS_REQUESTED_SUCCESS;
				QARN_LOG_FAILURE(peers_.app->fire_event_no_data(type, time, QARN_FFL), LOG_CORVO,
						 log_severity::ERROR);
				return result;
			},
			QARN_FFL);
		// What the request returns directly also goes to the child, so an early failure takes the
		// same way as a late one. The body itself returns success, because the outcome travels
		// through the promise.
		child->resolve(request_playback_state(child));
		return ret_t{};
	};
	tasks_ = {
		def(POLL_SOUNDZONE, SIX_HOURS, TEN_SECONDS, task(&qarn_soundzone::request_soundzone),
		    DEVICE_ERROR_QARN_POLL_SOUNDZONE, 1),
		def(POLL_LOCATION, SIX_HOURS, TEN_SECONDS, task(&qarn_soundzone::request_location),
		    DEVICE_ERROR_QARN_POLL_LOCATION, 1),
		def(POLL_ACCOUNT, SIX_HOURS, TEN_SECONDS, task(&qarn_soundzone::request_account),
		    DEVICE_ERROR_QARN_POLL_ACCOUNT, 1),
		def(REQUEST_PLAYBACK_STATE, ON_DEMAND, TEN_SECONDS, std::move(request_state), 0, 0),
		def(POST_PLAYBACK_STATE, SIX_HOURS, TEN_SECONDS, task(&qarn_soundzone::post_playback_state), 0, 0),
		def(PUT_DEVICE, ON_DEMAND, TEN_SECONDS, task(&qarn_soundzone::put_device),
		    DEVICE_ERROR_QARN_POLL_PUT_DEVICE, 0),
		def(PUT_SOUNDZONE, ON_DEMAND, TEN_SECONDS, task(&qarn_soundzone::put_soundzone),
		    DEVICE_ERROR_QARN_POLL_PUT_SOUNDZONE, 0),
		def(POST_DEVICE_METRICS, METRICS_PERIOD, METRICS_PERIOD,
		    [this](qarn_task_interface *, qarn_promise *promise, time_point_ns time) {
			    // Noted before the post and whatever its outcome; on_prefetch_failed measures its
			    // one-minute pause from here.
			    last_metrics_run_ = time;
			    return post_device_metrics(promise);
		    },
		    0, 0),
	};
}

qarn_soundzone::~qarn_soundzone() = default;

ret_t qarn_soundzone::qarn_init(qarn_application *app)
{
	// The list is positional and must follow the order of the struct's members. The registrations
	// below read peers_, so it has to be filled first. A peer can be absent: the task and command
	// managers are tested for null before use.
	peers_ = {app,
		  app->get_session(),
		  app->find<qarn_timezone>(),
		  app->find<qarn_error_set_interface>(),
		  app->find<qarn_auth_interface>(),
		  app->find<qarn_diskcache_interface>(),
		  app->find<qarn_request_manager_interface>(),
		  app->find<qarn_timeline_interface>(),
		  app->find<qarn_track_db_interface>(),
		  app->find<qarn_channel_db_interface>(),
		  app->find<qarn_scheduler_interface>(),
		  app->find<qarn_prefetch_interface>(),
		  app->find<qarn_playback_interface>(),
		  app->find<qarn_task_manager_interface>(),
		  app->find<qarn_cmd_interface>(),
		  app->find<qarn_playback_plan_interface>()};
	channel_state_ = channel_state::unknown;
	register_commands();
	register_tasks();
	// The saved zone's time zone holds from the start, network or not.
	if (!records_.zone.timezone.empty())
		QARN_LOG_FAILURE(ret_drop_code(update_location_data(), FAIL_MISS_DATA), LOG_CORVO, log_severity::ERROR);
	return {};
}

void qarn_soundzone::register_tasks()
{
	if (peers_.tasks == nullptr)
		return;
	for (const qarn_task_def &def : tasks_)
		peers_.tasks->register_task(def);
	// Three runs are asked for at start-up: the playback state after 1 ms, the metrics after 5 s
	// and the zone after 25 s. Account and location are not among them; UPDATE_SOUNDZONE asks for
	// those.
	QARN_LOG_FAILURE(peers_.tasks->run_in_if_not_failed(POLL_SOUNDZONE, 25 * NS_PER_SEC, QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	QARN_LOG_FAILURE(run_soon(REQUEST_PLAYBACK_STATE, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	QARN_LOG_FAILURE(peers_.tasks->run_in_if_not_failed(POST_DEVICE_METRICS, 5 * NS_PER_SEC, QARN_FFL),
			 LOG_CORVO, log_severity::ERROR);
}

void qarn_soundzone::register_commands()
{
	if (peers_.cmds == nullptr)
		return;
	constexpr int32_t flags = CMD_ON_APP_THREAD | CMD_FROM_PUSHER;
	peers_.cmds->register_command(
		"test_set_content_provider",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			int32_t value = 0;
			if (ret_t r = cmd_get_arg(args, 0, "content_provider_id", value))
				return done(r);
			// The number is cast first and judged afterwards: an id whose name comes back as
			// "unknown" ends the command with FAIL_PARAM before anything is set.
			const auto id = static_cast<content_provider_id>(value);
			if (std::string_view(content_provider_name(id)) == "unknown")
				return done(QARN_RET(FAIL_PARAM, "Unknown content provider id %d", value));
			set_content_provider_id(id);
			done({});
		},
		flags, qarn_cmd_arg{CMD_ARG_INT, "content_provider_id"});
	// The position in this array is the index given to cmd_get_arg below, so the two must change
	// together.
	const std::array<qarn_cmd_arg, 6> args{
		qarn_cmd_arg{CMD_ARG_STRING, "id"},
		qarn_cmd_arg{CMD_ARG_STRING, "type"},
		qarn_cmd_arg{CMD_ARG_OPTIONAL_BOOL, "immediate"},
		qarn_cmd_arg{CMD_ARG_OPTIONAL_INT, "from_track_index"},
		qarn_cmd_arg{CMD_ARG_OPTIONAL_STRING, "from_track_id"},
		qarn_cmd_arg{CMD_ARG_OPTIONAL_STRING, "from_collection_snapshot"},
	};
	peers_.cmds->register_command(
		"set_play_from",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string id;
			std::string type_text;
			std::optional<bool> immediate;
			std::optional<int32_t> index;
			std::optional<std::string> track_id;
			std::optional<std::string> snapshot;
			// id and type are required, and an error in reading either ends the command. The four
			// after them are optional: their results are dropped, so the command goes on without
			// them.
			if (ret_t r = cmd_get_arg(args, 0, "id", id))
				return done(r);
			if (ret_t r = cmd_get_arg(args, 1, "type", type_text))
				return done(r);
			(void)cmd_get_arg(args, 2, "immediate", immediate);
			(void)cmd_get_arg(args, 3, "from_track_index", index);
			(void)cmd_get_arg(args, 4, "from_track_id", track_id);
			(void)cmd_get_arg(args, 5, "from_collection_snapshot", snapshot);
			// The match is exact and case-sensitive: "Schedule" or an empty text gives NONE, and
			// the command fails.
			const qarn_channel_type type = type_text == "schedule"	  ? qarn_channel_type::SCHEDULE
						       : type_text == "collection" ? qarn_channel_type::COLLECTION
										   : qarn_channel_type::NONE;
			if (type == qarn_channel_type::NONE)
				return done(QARN_RET(FAIL, "Unknown type:%s", type_text));
			if (id.empty())
				return done(QARN_RET(FAIL_PARAM, "set_play_from needs a channel id"));
			// Only an index makes a track reference. Index 3 without a track id gives {3, ""},
			// while a track id alone leaves request.track unset. If immediate is not given, it
			// counts as false.
			qarn_playback_request request;
			request.immediate = immediate.value_or(false);
			if (index)
				request.track = qarn_playback_request::track_ref{*index, track_id.value_or("")};
			request.snapshot = snapshot;
			QARN_LOG(LOG_CORVO, log_severity::INFO)
				.append_string(fmt::sprintf("cmd:set_play_from with id:'%s', type:'%s', immediate:'%s', "
							    "track_index:'%d', track_id:'%s', snapshot:'%s'",
							    id, type_text, request.immediate ? "true" : "false",
							    index.value_or(-1), track_id.value_or("null"),
							    snapshot.value_or("null")));
			// Asking for what is already set is no error for the sender, so that one code is
			// dropped and any other is passed on.
			done(ret_drop_code(set_play_from(id, type, request, qarn_now()), FAIL_ALREADY_SET));
		},
		flags, args.data(), args.size());
}

// Asks for a run one millisecond from now. Without a task manager there is nothing to schedule and
// the answer is success, so the event reactions that return this value do not fail for lack of
// one.
ret_t qarn_soundzone::run_soon(const char *task, qarn_ffl ffl)
{
	if (peers_.tasks == nullptr)
		return {};
	return peers_.tasks->run_in_if_not_failed(task, NS_PER_MS, ffl);
}

ret_t qarn_soundzone::run_paced(const char *task, duration_ns delay, qarn_ffl ffl)
{
	if (peers_.tasks == nullptr)
		return {};
	return peers_.tasks->run_paced(task, delay, true, ffl);
}

// An error from one task does not stop the loop: the remaining tasks are still asked for, and
// ret_chain gathers the results into the one returned.
ret_t qarn_soundzone::run_now_if_failed(std::initializer_list<const char *> tasks, qarn_ffl ffl)
{
	ret_t result;
	if (peers_.tasks == nullptr)
		return result;
	for (const char *task : tasks)
		result = ret_chain(result, peers_.tasks->run_now_if_failed(task, ffl));
	return result;
}

// Reacts to events by asking for task runs or posting work, so the requests themselves are made by
// the task bodies. Event types not listed here return success without effect.
ret_t qarn_soundzone::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	switch (event.type) {
	case TRACK_STARTED:
	case TRACK_STOPPED:
	case L_COLLECTION_CONTENTS_LOADED:
	case L_UPDATE_CHANNEL:
		// After every module has had the event.
		return app->post(
			[this]() -> ret_t {
				update_channel_state();
				return {};
			},
			QARN_FFL);
	case UPDATE_SOUNDZONE: {
		// Each zone record taken, a pushed one too: paced.
		ret_t result = run_paced(POLL_ACCOUNT, NS_PER_MS, QARN_FFL);
		result = ret_chain(result, run_paced(POLL_LOCATION, NS_PER_MS, QARN_FFL));
		return ret_chain(result, run_paced(PUT_DEVICE, NS_PER_MS, QARN_FFL));
	}
	// Going offline does nothing. Coming online gives the tasks that failed, perhaps for want of a
	// network, a run now instead of leaving them to wait for their retry.
	case APP_ONLINE_STATE_CHANGED:
		if (!event.get_data<bool>())
			return {};
		return run_now_if_failed({POLL_ACCOUNT, POLL_LOCATION, POLL_SOUNDZONE, POST_DEVICE_METRICS,
					  POST_PLAYBACK_STATE, PUT_DEVICE, PUT_SOUNDZONE, REQUEST_PLAYBACK_STATE},
					 QARN_FFL);
	// The same tasks as for coming online, except PUT_SOUNDZONE.
	case AUTHENTICATION_DONE:
		return run_now_if_failed({POLL_ACCOUNT, POLL_LOCATION, POLL_SOUNDZONE, POST_DEVICE_METRICS,
					  POST_PLAYBACK_STATE, PUT_DEVICE, REQUEST_PLAYBACK_STATE},
					 QARN_FFL);
	case SLOT_STATE_CHANGED:
		return run_soon(POST_PLAYBACK_STATE, QARN_FFL);
	case CONFIG_CHANGED:
		return on_config_changed(event.get_data<qarn_event_config_key>().key_path);
	case L_PREFETCH_DID_FAIL:
		return on_prefetch_failed(event);
	// The success event ends the path that REQUEST_PLAYBACK_STATE began: the back end's state
	// comes in first, then the device posts its own. run_now is called here without a helper, so
	// the null test has to stand here too.
	case PLAY_MODE_CHANGED:
	case PLAYBACK_STATUS_REQUESTED_SUCCESS:
		return peers_.tasks != nullptr ? peers_.tasks->run_now(POST_PLAYBACK_STATE, QARN_FFL) : ret_t{};
	case PAIRING_COMPLETE:
		// Also set off by the push channel's pairing message.
		return run_paced(POLL_SOUNDZONE, NS_PER_MS, QARN_FFL);
	case WEBSOCKET_FORCE_POLL:
		return schedule_extra_poll_check();
	default:
		return {};
	}
}

// The key is compared as a whole path, so a change to any other setting causes no request.
ret_t qarn_soundzone::on_config_changed(const std::string &key)
{
	if (key != "display_name" && key != "target_playback_plan_version")
		return {};
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_string(key + " changed, reschedule a new put_device.");
	return run_soon(PUT_DEVICE, QARN_FFL);
}

// Permanent failures post the metrics, but not within a minute of the last run. With a run at 1000
// s, a failure at 1045 s or at exactly 1060 s is passed over and one at 1061 s asks for a post. A
// last run of 0 means there was none, and the post is asked for.
ret_t qarn_soundzone::on_prefetch_failed(const qarn_event &event)
{
	if (!event.get_data<qarn_event_prefetch_failed>().permanently_failed)
		return {};
	// Both times are the wall clock: the run's as the task manager gave it.
	if (last_metrics_run_ != 0 && event.time - last_metrics_run_ <= 60 * NS_PER_SEC)
		return {};
	return run_soon(POST_DEVICE_METRICS, QARN_FFL);
}

ret_t qarn_soundzone::schedule_extra_poll_check()
{
	if (peers_.tasks == nullptr)
		return {};
	// Spread over an hour so that a reconnecting fleet does not poll at
	// once; a poll already due sooner (the first load after pairing) keeps
	// its time, or a new device would wait up to that hour to play.
	// Coalesced: while the zone's poll of the last forced draw is still to
	// come or running, another draw is not made, or a channel that
	// reconnects without end would have the nearest of many draws poll the
	// three hosts at once. Paced too, so that the draws are a few seconds
	// apart at the least.
	const std::shared_ptr<qarn_task_interface> zone_poll = peers_.tasks->get_task(POLL_SOUNDZONE);
	// forced_poll_at_ is 0 until a draw has been made. If a draw put the zone's poll at 1800 s and
	// the channel reconnects at 5 s, the next run still equals 1800 s and nothing is drawn. Once
	// the poll has run and got another time, the values differ and a new draw is allowed.
	if (zone_poll && forced_poll_at_ != 0 && (zone_poll->is_running() || zone_poll->get_next_run() == forced_poll_at_))
		return {};
	// One delay is drawn for the three tasks together, so the spread is between devices and not
	// between the polls of one device.
	const duration_ns delay = random_duration(0, HOUR);
	ret_t result;
	for (const char *task : {POLL_SOUNDZONE, POLL_LOCATION, POLL_ACCOUNT})
		result = ret_chain(result, peers_.tasks->run_paced(task, delay, false, QARN_FFL));
	// Takes the time the task manager really holds, not now plus delay: a poll that was due sooner
	// keeps its time, and the comparison above would fail against the drawn one.
	forced_poll_at_ = zone_poll ? zone_poll->get_next_run() : 0;
	return result;
}

// The getters.

std::string qarn_soundzone::get_soundzone_id()
{
	// The getters go through read() with a lambda whose deduced return type is a value. The caller
	// thus gets its own copy and holds no reference into the records, which a later write may
	// replace.
	return read([](const soundzone_records &r) { return r.zone.id; });
}
std::string qarn_soundzone::get_location_id()
{
	return read([](const soundzone_records &r) { return r.location.id; });
}
std::string qarn_soundzone::get_account_id()
{
	return read([](const soundzone_records &r) { return r.account.id; });
}
std::string qarn_soundzone::get_device_id()
{
	return read([](const soundzone_records &r) { return r.device.id_qarn; });
}
std::string qarn_soundzone::get_time_zone_name()
{
	return read([](const soundzone_records &r) { return r.zone.timezone; });
}
bool qarn_soundzone::is_demo()
{
	return read([](const soundzone_records &r) { return r.account.demo; });
}
int32_t qarn_soundzone::get_tier()
{
	return read([](const soundzone_records &r) { return r.account.tier; });
}
bool qarn_soundzone::is_mixed_tiers()
{
	return read([](const soundzone_records &r) { return r.account.mixed_tiers; });
}
std::string qarn_soundzone::get_soundzone_name()
{
	return read([](const soundzone_records &r) { return r.zone.name; });
}
std::string qarn_soundzone::get_remote_access_code()
{
	return read([](const soundzone_records &r) { return r.zone.remote_access_code; });
}
std::string qarn_soundzone::get_account_name()
{
	return read([](const soundzone_records &r) { return r.account.business_name; });
}
std::string qarn_soundzone::get_location_name()
{
	return read([](const soundzone_records &r) { return r.location.name; });
}
double qarn_soundzone::get_location_latitude()
{
	return read([](const soundzone_records &r) { return r.location.coord.latitude; });
}
double qarn_soundzone::get_location_longitude()
{
	return read([](const soundzone_records &r) { return r.location.coord.longitude; });
}
int32_t qarn_soundzone::get_content_provider()
{
	// The enum leaves the module as a plain int32_t; get_json turns the same value into a name.
	return read([](const soundzone_records &r) { return static_cast<int32_t>(r.zone.content_provider); });
}
std::string qarn_soundzone::get_device_label()
{
	return read([](const soundzone_records &r) { return r.device.label; });
}
std::string qarn_soundzone::get_device_description()
{
	return read([](const soundzone_records &r) { return r.device.description; });
}
std::string qarn_soundzone::get_iso_country()
{
	return read([](const soundzone_records &r) { return r.location.iso_country; });
}
std::string qarn_soundzone::get_channel_id()
{
	return read([](const soundzone_records &r) { return r.zone.channel_id; });
}
int32_t qarn_soundzone::get_channel_type()
{
	return read([](const soundzone_records &r) { return static_cast<int32_t>(r.zone.channel_type); });
}
time_point_ns qarn_soundzone::get_play_from_time()
{
	// The time to play from is the moment the zone's channel assignment last changed.
	return read([](const soundzone_records &r) { return r.zone.last_assignment_change; });
}

soundzone_records qarn_soundzone::get_records() const
{
	// Copies all the records in one read, so their fields belong together. Several getters called
	// in a row give no such promise, since a write can come between them.
	return read([](const soundzone_records &r) { return r; });
}

// Persistence and resets.

ret_t qarn_soundzone::pack_data(google::protobuf::Any *any)
{
	soundzone_module_data data;
	pack_records(records_, data);
	return qarn_pack_from(*any, data);
}

ret_t qarn_soundzone::unpack_data(const google::protobuf::Any &any)
{
	soundzone_module_data data;
	if (ret_t r = qarn_unpack_to(any, data))
		return r;
	// Unpacked into a local first: if the data cannot be read, the method has already returned and
	// the current records are untouched.
	soundzone_records restored;
	unpack_records(data, restored);
	// Must come before the write below, which moves restored away and would leave no access code
	// to hand over. It also means the log knows the code as a secret before the records carry it.
	set_log_secrets("soundzone", {restored.zone.remote_access_code});
	write([&](soundzone_records &r) { r = std::move(restored); });
	return {};
}

// Clears all the records, the device's included, whereas reset() below keeps the device record.
ret_t qarn_soundzone::qarn_reset(qarn_application *)
{
	write([](soundzone_records &r) { r = {}; });
	return {};
}

void qarn_soundzone::reset()
{
	QARN_ASSERT_APPLICATION_THREAD();
	// The three records are emptied in one write, so no reader sees a zone without its account.
	// r.device is left alone, and get_device_id still answers afterwards.
	write([](soundzone_records &r) {
		r.account = {};
		r.location = {};
		r.zone = {};
	});
	// There is no session before qarn_init; the records are cleared even so, and only the config
	// part is left out.
	if (peers_.session == nullptr)
		return;
	qarn_config &config = peers_.session->get_config();
	// The levels are bits, joined so that one reset call covers all three. The paused flag lies at
	// the RUNTIME level, outside this mask, and is deleted separately.
	const auto mask = static_cast<uint32_t>(config_level::SOUNDZONE) | static_cast<uint32_t>(config_level::LOCATION) |
			  static_cast<uint32_t>(config_level::ACCOUNT);
	QARN_LOG_FAILURE(config.reset(mask), LOG_CORVO, log_severity::ERROR);
	(void)config.del(config_level::RUNTIME, "playback_paused", nullptr);
}

// The view.

json_ptr qarn_soundzone::get_json()
{
	// The view works on one copy of the records, so its parts agree even if a poll replaces the
	// records meanwhile.
	const soundzone_records r = get_records();
	json_ptr out = json_make_object();
	json_object *o = out.get();
	json_add_string(o, "name", r.zone.name);
	json_add_string(o, "short_id", r.zone.short_id);
	// The code opens the web interface, which shows this view: never in the clear.
	json_add_bool(o, "has_remote_access_code", !r.zone.remote_access_code.empty());
	json_add_cstr(o, "engine", content_provider_name(r.zone.content_provider));
	// The channel state and the flag for a requested playback state are the module's own members,
	// not part of the copied records.
	json_add_cstr(o, "channel_state", channel_state_name(channel_state_));
	json_add_string(o, "timezone_olsen", r.zone.timezone);
	json_add_bool(o, "has_requested_playback_state", has_requested_playback_state_);
	json_add_string(o, "iso_country", r.location.iso_country);

	// Nested objects are filled through plain pointers and then added to their parent, which takes
	// ownership; out frees the whole tree. A value held by a json_ptr needs release() for the same
	// reason, or it would be freed twice.
	json_object *id = json_object_new_object();
	json_add_string(id, "account", r.account.id);
	json_add_bool(id, "account_demo", r.account.demo);
	json_add_string(id, "channel_id", r.zone.channel_id);
	json_add_int(id, "channel_id_hash", static_cast<int32_t>(r.zone.channel_id_hash));
	json_add_int(id, "channel_type", static_cast<int32_t>(r.zone.channel_type));
	json_object_object_add(id, "last_assignment_change", time_text(r.zone.last_assignment_change).release());
	json_add_string(id, "device", r.device.id_qarn);
	json_add_string(id, "location", r.location.id);
	json_add_string(id, "soundzone", r.zone.id);
	json_object_object_add(o, "id", id);

	json_object *business = json_object_new_object();
	json_add_string(business, "business_name", r.account.business_name);
	json_add_string(business, "business_type", r.account.business_type);
	json_object_object_add(o, "business", business);

	json_object *location = json_object_new_object();
	json_add_string(location, "location_name", r.location.name);
	json_add_string(location, "location_postal_code", r.location.postal_code);
	json_add_string(location, "location_address", r.location.address);
	json_add_string(location, "location_city", r.location.city);
	json_add_string(location, "location_iso_country", r.location.iso_country);
	json_add_string(location, "location_state", r.location.state);
	json_object *coord = json_object_new_object();
	json_add_double(coord, "lat", r.location.coord.latitude);
	json_add_double(coord, "lon", r.location.coord.longitude);
	json_object_object_add(location, "location_coord", coord);
	json_object_object_add(o, "location", location);

	json_object_object_add(o, "metrics", get_current_metrics().to_json().release());
	json_object *device = json_object_new_object();
	get_device_json(device);
	json_object_object_add(o, "device_metadata", device);
	// A record that was never updated has time 0 and shows an empty string here.
	json_object_object_add(o, "account_updated_at", time_text(r.account.updated_at).release());
	json_object_object_add(o, "soundzone_updated_at", time_text(r.zone.updated_at).release());
	json_object_object_add(o, "location_updated_at", time_text(r.location.updated_at).release());
	return out;
}

// The factory only constructs the module and cannot fail by its return value. The application is
// not used here: the module gets its peers later, in qarn_init.
const qarn_module_descriptor soundzone_module_descriptor{
	"soundzone", MODULE_SOUNDZONE, [](qarn_application *, std::unique_ptr<qarn_module_instance> &module) -> ret_t {
		module = std::make_unique<qarn_soundzone>();
		return {};
	}};

} // namespace qarn
