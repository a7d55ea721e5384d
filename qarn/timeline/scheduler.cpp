/*
 * Plans upcoming tracks into a future timeline in runs, each cut into one-track steps on a timer
 * so that the loop is free between them. The update task starts a run, which sets up a session,
 * rewinds and primes the future, and then arms step after step until the session is done, aborted
 * or replaced. The end of a run lets the builder catch up with the timeline, answers the waiters
 * and drops the session. Events do not plan tracks themselves: they ask the task manager for
 * another run or abort the one under way. The session, its run number and the builder carry state
 * between steps.
 */
#include "qarn/timeline/scheduler.h"

#include "qarn/app.h"
#include "qarn/channel/channel_interface.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/cmd.h"
#include "qarn/collection/queue_source_interface.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/track.h"
#include "qarn/track/track_flags.h"
#include "qarn/track_db/playability.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"
#include "qarn/util/random.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qarn {
namespace {

ret_t make_scheduler(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_scheduler>();
	return {};
}

// Failures a run may end with that say nothing about the device: no
// programme now, content still loading, no zone data yet, an abort.
constexpr std::array<ret_code_t, 11> ignored_run_codes{
	FAIL_NO_ACTIVE_SLOT, FAIL_COLLECTION_NOT_LOADED, FAIL_BEING_FETCHED,	      FAIL_UNAVAILABLE,
	FAIL_BAD_SCHEDULE,   FAIL_TIMEZONE_MISSING,	 FAIL_NO_OFFLINE_TRACK_FOUND, FAIL_BAD_INDEX,
	FAIL_SHUTTING_DOWN,  FAIL_CANCEL,		 FAIL_NOT_READY,
};

// The local levels: a test stretch must never come from the back end.
constexpr std::array<config_level, 3> local_levels{config_level::RUNTIME, config_level::ARGUMENT,
						   config_level::FILE};

// The places the event handler asks with: this handler and the reason.
qarn_ffl handler_place(const char *tag)
{
	// The line recorded is the same for every caller, so the tag is what tells one event from
	// another in the log.
	return qarn_ffl{__FILE__, "qarn_event_handler", __LINE__, tag};
}

} // namespace

const qarn_module_descriptor scheduler_module_descriptor{"scheduler", MODULE_SCHEDULER, make_scheduler};

// The builder starts without modules; qarn_init replaces it once they can be looked up, so nothing
// can be planned before that.
qarn_scheduler::qarn_scheduler()
	: qarn_scheduler_interface(MODULE_SCHEDULER, "scheduler"),
	  update_task_(make_task_def(
		  UPDATE_TASK, UPDATE_PERIOD, UPDATE_RETRY,
		  [this](qarn_task_interface *, qarn_promise *promise, time_point_ns now) {
			  return run_task(promise, now);
		  },
		  DEVICE_ERROR_SCHEDULE, 0, ignored_run_codes.data(), ignored_run_codes.size())),
	  future_(0, "future_timeline"), builder_({})
{
}

qarn_scheduler::~qarn_scheduler()
{
	// The timer's callback holds this object's address, so a pending wait is cancelled before the
	// members go. The pointer is null if qarn_init did not run.
	if (schedule_timer_)
		schedule_timer_->cancel();
	schedule_timer_.reset();
}

// Copies the switches into members, from which read_run_settings hands them to each session. Needs
// session_module_ to be set.
void qarn_scheduler::read_switches()
{
	const qarn_config &config = session_module_->get_config();
	test_force_fallback_slot_ = config.get_bool("scheduler", "test_force_fallback_slot", nullptr);
	enable_fallback_slot_ = config.get_bool("scheduler", "enable_fallback_slot", nullptr);
	test_force_fallback_channel_ = config.get_bool("scheduler", "test_force_fallback_channel", nullptr);
	enable_fallback_channel_ = config.get_bool("scheduler", "enable_fallback_channel", nullptr);
}

ret_t qarn_scheduler::qarn_init(qarn_application *app)
{
	app_ = app;
	session_module_ = app->get_session();
	timeline_ = app->find<qarn_timeline_interface>();
	tasks_ = app->find<qarn_task_manager_interface>();
	channels_ = app->find<qarn_channel_store_interface>();
	track_db_ = app->find<qarn_track_db_interface>();
	playback_ = app->find<qarn_playback_interface>();
	timezone_ = app->find<qarn_timezone>();
	auth_ = app->find<qarn_auth_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	metrics_ = app->find<qarn_metric_collector_interface>();
	errors_ = app->find<qarn_error_set_interface>();

	// Assigning a new builder drops whatever was set on the old one, so this has to follow the
	// lookups, and the version, counter and decorator have to follow this.
	builder_ = qarn_schedule_builder({timeline_ ? &timeline_->get_entries() : nullptr, &future_, track_db_, channels_});
	if (session_module_)
		builder_.player_version = session_module_->get_corvo_build();
	if (metrics_)
		builder_.changes_counter = &metrics_->get_metrics().families().scheduler_timeline_changes_total;
	// A decorator set before init is owned by entry_decorator_ and so outlives the old builder;
	// the new one is given it here.
	builder_.decorator = entry_decorator_.get();
	schedule_timer_ = make_deadline_timer(app->get_loop(), "schedule_timer", QARN_FFL);
	if (session_module_) {
		read_switches();
		// Read before the reset at the end of init, which is given this length.
		future_length_ = session_module_->get_config().get_int("scheduler", "future_length", nullptr);
	}
	if (tasks_) {
		// Registration comes first because run_now finds the task by its id.
		tasks_->register_task(update_task_);
		QARN_LOG_FAILURE(tasks_->run_now(UPDATE_TASK, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	}
	if (auto *cmds = app->find<qarn_cmd_interface>()) {
		cmds->register_command(
			"reseed_and_reschedule", [this](qarn_cmd_args, qarn_cmd_done done) { done(reseed_and_reschedule()); },
			CMD_ON_APP_THREAD);
	}
	const timeline_lock_scope scope = future_.get_lock_scope(QARN_FFL);
	future_.reset(future_length_);
	return {};
}

ret_t qarn_scheduler::reseed_and_reschedule()
{
	qarn_random &random = global_random();
	// The new seed follows from the old one, so a test can repeat it: 100 becomes 111. Where
	// get_seed returns the last seed set, a second call turns 111 back into 100.
	random.seed(random.get_seed() ^ 11);
	// The play contexts are renewed before the run is asked for, so that the requested run works
	// with the new ones.
	if (channels_) {
		if (std::shared_ptr<qarn_channel_interface> channel = channels_->get_channel(get_channel_id()))
			channel->reinit_play_contexts();
	}
	return request_new_future(QARN_FFL_TAG("reseed_and_reschedule"), 0);
}

json_ptr qarn_scheduler::get_json()
{
	json_ptr view = json_make_object();
	json_add_int(view.get(), "future_length", future_length_);
	{
		const timeline_lock_scope scope = future_.get_lock_scope(QARN_FFL);
		qarn_timezone_interface *zone = timezone_;
		// The object takes over the reference it is given, hence the release. Without a timezone
		// module the "future" key is left out.
		if (zone)
			json_object_object_add(view.get(), "future", future_.get_json(*zone, track_db_).release());
	}
	json_add_int(view.get(), "num_rewinds", builder_.get_num_rewinds());
	return view;
}

// An empty ret_t means success throughout this code, which is why it prints as OK here.
std::string qarn_scheduler::get_last_result_text()
{
	return fmt::format("{}: {}", track_search_result_name(static_cast<int32_t>(builder_.get_last_search_result())),
			   builder_.get_last_result() ? ret_to_string(builder_.get_last_result()) : "OK");
}

std::string qarn_scheduler::get_channel_id()
{
	return soundzone_ ? soundzone_->get_channel_id() : std::string();
}

// Missing pieces have states of their own: no session gives unknown, an empty id
// nothing_scheduled, a channel not found collection_not_loaded. These return before the playback
// check, so they are reported as they are even while playback is expected.
channel_state qarn_scheduler::get_channel_state_now()
{
	if (!session_module_)
		return channel_state::unknown;
	const std::string id = get_channel_id();
	if (id.empty())
		return channel_state::nothing_scheduled;
	std::shared_ptr<qarn_channel_interface> channel = channels_ ? channels_->get_channel(id) : nullptr;
	if (!channel)
		return channel_state::collection_not_loaded;
	const channel_state state = channel->get_channel_state_now(qarn_now());
	if (!playback_ || !playback_->is_expecting_playback())
		return state;
	// There is no default label, so a compiler can warn about an enumerator without a case. A
	// value outside the enum drops out of the switch to the error below.
	switch (state) {
	// While playback is expected these six would wrongly read as silence, so they share one
	// answer: no_slots, for example, comes back as no_active_slot_but_playing.
	case channel_state::no_slots:
	case channel_state::no_active_slot:
	case channel_state::active_slot_has_no_playable_content:
	case channel_state::slots_not_loaded:
	case channel_state::collection_empty:
	case channel_state::collection_not_loaded:
		return channel_state::no_active_slot_but_playing;
	case channel_state::unknown:
	case channel_state::active_slot:
		return state;
	// This method produces both of these itself and does not expect them from a channel; they are
	// logged and passed on unchanged.
	case channel_state::nothing_scheduled:
	case channel_state::no_active_slot_but_playing:
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::format("Did not expect slot state {} from channel_db", static_cast<int>(state)));
		return state;
	}
	// A channel answering outside the table: nothing to play from it.
	QARN_LOG(LOG_CORVO, log_severity::ERROR)
		.append_string(fmt::format("get_channel_state_now didn't return inside the switch block ({})",
					   static_cast<int>(state)));
	return channel_state::unknown;
}

bool qarn_scheduler::is_schedulable(const qarn_track &track)
{
	return is_schedulable_at(track, qarn_now());
}

bool qarn_scheduler::is_schedulable_at(const qarn_track &track, time_point_ns now)
{
	// The database answers for the explicit filter, the zone's blocked
	// tracks and the legal checks; without one every track is playable.
	const playability verdict = track_db_ ? track_db_->get_playability_at(track, now) : playability::PLAYABLE;
	if (verdict != playability::PLAYABLE) {
		QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
			.append_cstr("Track '")
			.append_kv({"track_id", track.id.c_str()})
			.append_cstr("' not playable (")
			.append_kv({"playability_status", playability_names().name_of(verdict).c_str()})
			.append_cstr(")");
		return false;
	}
	// Checked apart from the database's verdict, so the flag rules a track out even when there is
	// no database to ask.
	if (track.flags & track_flag::PERMA_FAIL) {
		QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
			.append_cstr("Track '")
			.append_kv({"track_id", track.id.c_str()})
			.append_cstr("' is permantently failed");
		return false;
	}
	return true;
}

void qarn_scheduler::set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator> decorator)
{
	// The builder holds a plain pointer to the decorator owned here. The move destroys the old
	// decorator, so the builder's pointer has to be renewed at once, also when the new one is
	// null.
	entry_decorator_ = std::move(decorator);
	builder_.decorator = entry_decorator_.get();
}

bool qarn_scheduler::is_future_applicable(int32_t play_pos)
{
	return builder_.is_future_applicable(play_pos);
}

// Goes through the task manager rather than planning here. Without one it fails with
// FAIL_UNINITIALIZED, a code the handler drops for APP_ONLINE_STATE_CHANGED.
ret_t qarn_scheduler::request_new_future(qarn_ffl place, double delay_seconds)
{
	if (delay_seconds > 0) {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_cstr("Reschedule requested in ")
			.append_kv({"time_until", delay_seconds})
			.append_cstr(" reason: '")
			.append_kv({"ffl", place.to_string()})
			.append_cstr("'");
	} else {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_cstr("Reschedule requested reason: '")
			.append_kv({"ffl", place.to_string()})
			.append_cstr("'");
	}
	if (!tasks_)
		return QARN_RET(FAIL_UNINITIALIZED, "no task manager");
	// Negative delays count as none; 2.5 s becomes 2,500,000,000 ns.
	const auto delay = static_cast<duration_ns>(std::max(delay_seconds, 0.0) * 1e9);
	// A request during a run is for the run after it: the task manager
	// keeps a next run set while the task runs.
	std::shared_ptr<qarn_task_interface> task = tasks_->get_task(UPDATE_TASK);
	if (task && task->is_running())
		return tasks_->run_in(UPDATE_TASK, delay, place);
	return tasks_->run_in_if_sooner(UPDATE_TASK, delay, place);
}

// With a run under way this sets a flag and makes no request of its own: step sees the flag, and
// end_run then asks for the next run. With no run it requests one directly. A failed request is
// logged, and the caller gets success either way.
ret_t qarn_scheduler::abort_and_reschedule(qarn_ffl place)
{
	if (session_) {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_cstr("Abort and reschedule requested from ")
			.append_kv({"ffl", place.to_string()});
		session_->abort = true;
		// The run ends at its next step: take it now rather than after the
		// pause, which a test stretch can make long.
		if (run_channel_)
			arm_step(run_channel_, 0);
		return {};
	}
	QARN_LOG_FAILURE(request_new_future(place, 0), LOG_CORVO, log_severity::ERROR);
	return {};
}

// Online takes three things together: the session says so, neither CDN error is set, and there is
// an access token. A missing error set skips the second test, but a missing auth module means
// offline.
bool qarn_scheduler::is_online()
{
	if (!session_module_ || session_module_->get_online_state() != qarn_session_interface::ONLINE)
		return false;
	if (errors_ && (device_error_is_set(*errors_, DEVICE_ERROR_PING_CDN) ||
			device_error_is_set(*errors_, DEVICE_ERROR_RATE_LIMITED_CDN)))
		return false;
	return auth_ && auth_->get_qarn_access_token().has_value();
}

std::string qarn_scheduler::run_prefix() const
{
	return fmt::format("SchedulerLog session:{} track_index:{} -- ", session_count_, track_index_);
}

std::string qarn_scheduler::zone_time(time_point_ns t, bool with_date) const
{
	if (!timezone_)
		return with_date ? format_time_utc(t) : format_time_of_day_utc(t);
	return with_date ? format_time_in_zone(*timezone_, t) : format_time_of_day_in_zone(*timezone_, t);
}

// ---- the run ----

ret_t qarn_scheduler::run_task(qarn_promise *promise, time_point_ns now)
{
	// The run's outcome goes through this child, which is resolved from waiters_ when
	// finish_schedule runs, possibly many timer steps later. The empty result returned below says
	// no more than that the run was started.
	auto *child = new qarn_promise_child(promise, qarn_ffl{__FILE__, "operator()", __LINE__, nullptr});
	run(now, qarn_ffl{__FILE__, "operator()", __LINE__, nullptr},
	    [child](const ret_t &result) { child->resolve(result); });
	return {};
}

void qarn_scheduler::run(time_point_ns now, qarn_ffl reason, std::function<void(const ret_t &)> done)
{
	// Raised even for a run that fails in setup, because this number is what makes steps armed by
	// an earlier run stand down.
	session_count_ += 1;
	// The queue is shared between runs: a waiter left behind by a run that was replaced is
	// answered with the result of the run that finishes.
	if (done)
		waiters_.push_back(std::move(done));
	ret_t result;
	std::shared_ptr<qarn_channel_interface> channel;
	{
		qarn_timeline_entries *timeline = timeline_ ? &timeline_->get_entries() : nullptr;
		// Declared outside the test so that the lock lasts to the end of the block. The timeline's
		// lock is taken before the future's here, in step and in finish_schedule; taking them the
		// other way round on another thread could deadlock.
		timeline_lock_scope timeline_scope;
		if (timeline)
			timeline_scope = timeline->get_lock_scope(QARN_FFL);
		const timeline_lock_scope future_scope = future_.get_lock_scope(QARN_FFL);

		if (channels_ && soundzone_)
			channel = channels_->get_or_create(soundzone_->get_channel_id(),
							   static_cast<qarn_channel_type>(soundzone_->get_channel_type()));
		if (!channel) {
			result = QARN_RET(FAIL_UNAVAILABLE, "No active channel");
		} else if (!timeline) {
			// This code is not among ignored_run_codes, whereas the missing channel's code above
			// is.
			result = QARN_RET(FAIL_UNINITIALIZED, "no timeline");
		} else {
			channel->touch();
			// A run still under way ends here: its steps see another run.
			schedule_timer_->cancel();
			// An abort flag set on the old session goes with it; this run already takes the place
			// of the one that was to be aborted.
			session_ = std::make_unique<qarn_scheduling_session>();
			session_->reason = reason;
			scheduling_.store(true);
			run_channel_ = channel;
			result = init_new_schedule(now, *channel);
		}
	}
	// Outside the block because finish_schedule takes both locks itself and then calls waiters
	// with neither held by run. A run that fails in setup ends here, without the
	// SCHEDULER_COMPLETE event and without the retry that step may ask for.
	if (result) {
		finish_schedule(result);
		return;
	}
	arm_step(std::move(channel), step_delay_);
}

// Holds runs back shortly after start-up until the playback state is known. It refuses when the
// state task has not run or last failed, the session started less than PLAYBACK_STATE_WAIT ago and
// the device is online; otherwise planning goes ahead without the answer. Each refusal starts the
// task again, and its success event requests a new run. FAIL_UNAVAILABLE is an ignored code, so
// waiting is not held against the device.
ret_t qarn_scheduler::wait_for_playback_state()
{
	if (!tasks_ || !session_module_)
		return {};
	std::shared_ptr<qarn_task_interface> task = tasks_->get_task(PLAYBACK_STATE_TASK);
	if (!task)
		return {};
	const bool never_ran = task->get_last_run() == 0;
	if (!never_ran && !task->get_last_result())
		return {};
	if (qarn_now() - session_module_->get_started_time() >= PLAYBACK_STATE_WAIT)
		return {};
	if (session_module_->get_online_state() != qarn_session_interface::ONLINE)
		return {};
	QARN_LOG_FAILURE(tasks_->run_now(PLAYBACK_STATE_TASK, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	return QARN_RET(FAIL_UNAVAILABLE, "Waiting for task soundzone::request_playback_state to finish: %s",
			never_ran ? std::string() : format_time_utc(steady_to_system_time(task->get_last_run())));
}

// Called by run with both locks held. The timezone and playback checks come before
// start_session_at, so a run they refuse has not rewound the future.
ret_t qarn_scheduler::init_new_schedule(time_point_ns now, qarn_channel_interface &channel)
{
	if (!session_) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("scheduling_session is not available.");
		return QARN_RET(FAIL_UNINITIALIZED, "scheduling_session is not available.");
	}
	qarn_scheduling_session &s = *session_;
	// Starts at 0 for each run: step judges the outcome, and so may ask for a retry, once this has
	// moved on.
	track_index_ = 0;
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
		.append_string(run_prefix() + "init_new_schedule with channel:" + channel.get_name());
	read_run_settings(s);

	if (!soundzone_ || soundzone_->get_time_zone_name().empty())
		return QARN_RET(FAIL_TIMEZONE_MISSING, "Missing timezone!");
	if (ret_t waiting = wait_for_playback_state())
		return waiting;

	run_start start;
	if (ret_t ret = locate_run_start(now, start))
		return ret;
	if (ret_t ret = start_session_at(s, start, now))
		return ret;

	// Asks the channel directly, since get_channel_state_now would put the playing state in place
	// of some answers. A plain no_slots has to reach prepare_sources as it is to end the run
	// there.
	const channel_state state = channel.get_channel_state_now(now);
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
		.append_string(run_prefix() + fmt::format("scheduler online: {}, channel_id:{}, channel_name:{}, "
							  "channel_state:{}",
							  s.online ? 1 : 0, channel.get_id(), channel.get_name(),
							  channel_state_name(state)));

	if (get_channel_id().empty())
		return refuse_without_channel(start.current);
	return prepare_sources(channel, state);
}

// Copies the settings into the session, so that a switch or bitrate changed in mid-run counts from
// the next run on and one run does not mix two settings.
void qarn_scheduler::read_run_settings(qarn_scheduling_session &s)
{
	const qarn_config &config = session_module_->get_config();
	s.shuffle_settings = qarn_shuffle_settings(config, track_db_, this);
	s.linear = linear_context{app_, track_db_, this};
	s.bitrate = static_cast<int32_t>(bitrate_names().value_of(config.get_string("bitrate", nullptr)));
	// The length counts if crossfade is switched on; otherwise it is 0, whatever length is
	// configured.
	s.crossfade_secs = config.get_bool("crossfade", nullptr) ? config.get_int("crossfade_length", nullptr) : 0;
	s.additional_ns = additional_step_time();
	s.test_force_fallback_slot = test_force_fallback_slot_;
	s.enable_fallback_slot = enable_fallback_slot_;
	s.test_force_fallback_channel = test_force_fallback_channel_;
	s.enable_fallback_channel = enable_fallback_channel_;
	s.play_from_time = soundzone_ ? soundzone_->get_play_from_time() : 0;
	if (soundzone_)
		builder_.content_provider = static_cast<content_provider_id>(soundzone_->get_content_provider());
}

// Works out the time the plan starts from. A negative position means nothing is current, and the
// plan starts now. For current position 7, before_rewind is 8 if it is playing or was stopped, and
// 7 if it should be playing but is not. That value goes into the log; the session's own position
// comes from the timeline's first unconsumed entry.
ret_t qarn_scheduler::locate_run_start(time_point_ns now, run_start &start)
{
	const bool playing = playback_ && playback_->is_notified_playing();
	start.current = playback_ ? playback_->get_current_play_pos() : -1;
	start.schedule_time = now;
	start.before_rewind = start.current;
	if (start.current < 0)
		return {};
	const int32_t current = start.current;
	const qarn_timeline_entry *entry = timeline_->get_entries().get(current);
	// A current position has to have its entry in the timeline, as both branches below read from
	// it.
	if (!entry)
		return QARN_RET(FAIL_NOT_FOUND, "Playing entry %d not found!", current);
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
		.append_cstr("Got play_pos: ")
		.append_kv({"position", current})
		.append_cstr(" playing: ")
		.append_kv({"notified_playing", playing})
		.append_string(fmt::format(" '{}'", entry->track_id.view()));
	if (playing) {
		// With a track playing, the plan is timed from that entry and how far playback has got in
		// it, not from the moment the run began.
		start.schedule_time = qarn_schedule_builder::get_schedule_time(now, *entry, playback_->get_position_in_entry());
		start.before_rewind = current + 1;
	} else if (entry->has_flags(timeline_flag::Stopped)) {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_cstr("Not playing and track stopped. Not looking at current "
				     "(scheduling_session->play_pos = ")
			.append_kv({"position", current})
			.append_cstr(").");
		start.before_rewind = current + 1;
	} else {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO).append_cstr("Should be playing but is not.");
	}
	return {};
}

ret_t qarn_scheduler::start_session_at(qarn_scheduling_session &s, const run_start &start, time_point_ns now)
{
	qarn_timeline_entries &timeline = timeline_->get_entries();
	s.play_pos = timeline.get_first_unconsumed_play_pos();
	s.play_mode = session_module_->get_play_mode();
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
		.append_string(fmt::format(
			"current_pos: {} play_pos_before_rewind: {} timeline_first_play_pos: {} timeline_last_play_pos: {} "
			"timeline_first_discardable_play_pos: {} now: {} reason: {} last_play_mode: {} and "
			"current_play_mode: {}",
			s.play_pos, start.before_rewind, timeline.get_first_play_pos(), timeline.get_last_play_pos(),
			timeline.get_first_unconsumed_play_pos(), zone_time(now, false), s.reason.to_string(),
			play_mode_text(last_play_mode_), play_mode_text(s.play_mode)));

	// The session has its position and mode by now. The mode of the last finished run is passed
	// beside it, so the rewind can take a change of mode into account.
	if (ret_t ret = builder_.rewind_future(s, s.play_pos, last_play_mode_))
		return ret;
	if (ret_t ret = builder_.prime_future(future_length_))
		return ret;
	s.shuffle_cache.init(timeline);
	s.start_pos = s.play_pos;
	s.schedule_time = start.schedule_time;
	s.now = now;
	// For play_pos 8 this is entry 7, whose context the plan carries on from. If there is no such
	// entry, both fields keep their defaults.
	if (const qarn_timeline_entry *previous = timeline.get(s.play_pos - 1)) {
		s.last_rewind_ctx = previous->rewind_ctx;
		s.previous_slot_known = true;
	}
	// Sampled at the start of the run, not at each step. When the run ends, step passes the
	// session's offline value on to the retry policy.
	s.online = is_online();
	s.offline = !s.online;
	return {};
}

// With no channel to play from, the current track is flagged for skipping; at position -1 there is
// none to flag. The run fails in either case, and a failure to flag is chained to the result
// instead of being lost.
ret_t qarn_scheduler::refuse_without_channel(int32_t current)
{
	ret_t flagged;
	if (current >= 0) {
		QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
			.append_cstr("No channel scheduled, asking to skip track ")
			.append_kv({"position", current});
		flagged = timeline_->flag_entry(current, timeline_flag::Skip, timeline_flag::None, false);
	}
	return ret_chain_move(std::move(flagged), QARN_RET(FAIL_BAD_SCHEDULE, "soundzone channel_id is empty!"));
}

ret_t qarn_scheduler::prepare_sources(qarn_channel_interface &channel, channel_state state)
{
	// The cast gives null for a channel that is not a schedulable source, and its preparation is
	// then left out.
	auto *main = dynamic_cast<qarn_schedulable_source_interface *>(&channel);
	qarn_queue_source_interface *queue = channels_ ? channels_->get_queue_source() : nullptr;
	// On-demand content is prepared ahead of the queue. If the queue then turns out to be empty,
	// the same channel is prepared again below, so prepare_schedule has to bear two calls in one
	// run.
	if (main && main->has_ondemand()) {
		if (ret_t ret = main->prepare_schedule())
			return ret;
	}
	if (queue) {
		if (ret_t ret = queue->prepare_schedule())
			return ret;
		// One queued track is enough for a run, so the channel's state is not looked at: no_slots
		// would otherwise mark the session done with the queue unplayed.
		if (queue->get_num_queued_tracks() >= 1)
			return {};
	}
	if (main) {
		if (ret_t ret = main->prepare_schedule())
			return ret;
	}
	switch (state) {
	case channel_state::active_slot:
	case channel_state::no_active_slot:
	case channel_state::no_active_slot_but_playing:
		return {};
	case channel_state::nothing_scheduled:
	case channel_state::no_slots:
	case channel_state::active_slot_has_no_playable_content:
	case channel_state::collection_empty:
		// Having nothing to plan is not a failure. The first step finds the flag set, plans no
		// track and, with track_index_ still 0, asks for no retry.
		session_->done = true;
		return {};
	// What is left, such as unknown, slots_not_loaded or collection_not_loaded, fails the run with
	// a code the task ignores.
	default:
		return QARN_RET(FAIL_BAD_SCHEDULE, "get_partial_channel_state_returned: %s channel_id: '%s' channel_name: '%s'",
				channel_state_name(state), channel.get_id(), channel.get_name());
	}
}

duration_ns qarn_scheduler::additional_step_time() const
{
	// Only the device's own levels: a stretch from the back end could stall
	// every zone's scheduling.
	const qarn_config &config = session_module_->get_config();
	// The first level that has the key decides, in the order listed: 3 at runtime wins over 10 in
	// the file.
	for (const config_level level : local_levels) {
		const json_ptr values = config.get_level_json(level);
		json_object *section = json_get_object(values.get(), "scheduler");
		// Tests for the key, not its value, so an explicit 0 at runtime ends the search and
		// switches off a stretch set in the file.
		if (!section || !json_get_object(section, "test_additional_schedule_seconds"))
			continue;
		const int64_t seconds = json_get_int64(section, "test_additional_schedule_seconds", 0);
		// Clamped while still in seconds, before the multiplication, so a huge value is cut to the
		// maximum first. A negative one counts as 0.
		return std::clamp<int64_t>(seconds, 0, MAX_ADDITIONAL_SECONDS) * NS_PER_SEC;
	}
	return 0;
}

void qarn_scheduler::arm_step(std::shared_ptr<qarn_channel_interface> channel, duration_ns delay)
{
	// Taken by value, to be compared when the timer fires: a step armed in run 4 does nothing once
	// the count is 5. A run that ended with no successor leaves the count alone, which is why the
	// callback tests session_ too.
	const uint32_t run_id = session_count_;
	// The callback shares ownership of the channel, so the channel lives until the step even if
	// the store lets go of it.
	schedule_timer_->async_wait_after(delay, [this, run_id, channel = std::move(channel)](const ret_t &result) {
		// A newer run replaced this one: its steps are not ours.
		if (run_id != session_count_ || !session_)
			return;
		step(result, channel);
	});
}

// Either plans one track and arms the next step, or ends the run. A done flag set while planning
// is noticed at the following step, so the end takes one more turn of the timer.
void qarn_scheduler::step(const ret_t &timer_result, const std::shared_ptr<qarn_channel_interface> &channel)
{
	qarn_scheduling_session &s = *session_;
	if (!timer_result && !s.done && !s.abort) {
		{
			// timeline_ needs no test, because run does not arm a step without it.
			const timeline_lock_scope timeline_scope = timeline_->get_entries().get_lock_scope(QARN_FFL);
			const timeline_lock_scope future_scope = future_.get_lock_scope(QARN_FFL);
			builder_.schedule_next_track(s, *channel, future_length_);
		}
		track_index_ += 1;
		// The test stretch waits on the timer, with no lock held and the
		// loop free for the playback thread's requests.
		arm_step(channel, step_delay_ + s.additional_ns);
		return;
	}
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
		.append_cstr(s.abort ? "Aborted" : "Done")
		.append_cstr(" scheduling time: ")
		.append_kv({"time_str", zone_time(qarn_now(), true)})
		.append_cstr(" done. Reason: '")
		.append_kv({"reason", ret_to_string(builder_.get_last_result())})
		.append_cstr("'");
	s.done = true;
	ret_t result = ret_clone(timer_result);
	// An abort outranks the rest and adds FAIL_CANCEL, an ignored code, to a timer failure if
	// there is one. The builder's last result is used when neither applies.
	if (s.abort) {
		result = ret_chain_move(std::move(result), qarn_make_ret(FAIL_CANCEL, QARN_FFL));
	} else if (!result && builder_.get_last_result()) {
		// The run reports what its steps failed with, so the task and the
		// schedule device error see it.
		result = ret_clone(builder_.get_last_result());
	}
	// A run says something about what there is to play if it went through at least one planning
	// step without an abort or timer failure.
	const bool judged = !s.abort && !timer_result && track_index_ > 0;
	// Copied out now because end_run destroys the session that s refers to; s must not be used
	// after that call.
	const bool offline = s.offline;
	end_run(std::move(result));
	if (judged)
		follow_run_outcome(offline);
}

// Sorts a judged run into three: other failures are left alone, a find resets the retry, and a
// miss asks for a new run after a growing wait.
void qarn_scheduler::follow_run_outcome(bool offline)
{
	const ret_t &last = builder_.get_last_result();
	// If there is a failure, its code decides; if not, the last search result does. A run can
	// therefore end without failure and still count as having found nothing.
	const bool found_nothing = last ? last->get_code() == FAIL_NO_TRACK_FOUND ||
						  last->get_code() == FAIL_NO_OFFLINE_TRACK_FOUND
					: builder_.get_last_search_result() == track_search_result::NO_TRACK_FOUND;
	// Other failures come back through the task's own retry.
	if (last && !found_nothing)
		return;
	if (!found_nothing) {
		retry_.on_found();
		if (retry_.state_changed())
			QARN_LOG(LOG_SCHEDULER, log_severity::NOTICE).append_cstr("Found a track to schedule again");
		return;
	}
	const duration_ns delay = retry_.on_nothing_found(offline);
	// A change of network is logged but does not restart the waits: after misses that gave 5 and
	// 10 s offline, a third miss online gives 20 s.
	if (retry_.state_changed()) {
		QARN_LOG(LOG_SCHEDULER, log_severity::NOTICE)
			.append_string(fmt::format("No track to schedule{}, trying again from {} s on, each wait twice "
						   "the last up to {} s: {}",
						   offline ? " offline" : "", to_seconds(delay),
						   to_seconds(qarn_schedule_retry::LAST_DELAY),
						   last ? ret_to_string(last) : std::string("nothing found")));
	}
	QARN_LOG_FAILURE(request_new_future(QARN_FFL_TAG("no track to schedule"), to_seconds(delay)), LOG_CORVO,
		     log_severity::ERROR);
}

// Ends a run that got as far as its steps. The event goes first because it carries schedule_time
// from the session, which finish_schedule destroys. The result is needed again afterwards, so it
// is not moved into the event.
void qarn_scheduler::end_run(ret_t result)
{
	const bool aborted = session_->abort;
	QARN_LOG_FAILURE(app_->fire_event(qarn_event{SCHEDULER_COMPLETE, qarn_now(),
						 qarn_ffl{__FILE__, "operator()", __LINE__, nullptr},
						 qarn_event_scheduler_result{result, session_->schedule_time}}),
		     LOG_CORVO, log_severity::ERROR);
	schedule_timer_->cancel();
	// Asked before finish_schedule answers the waiters, thus while a task that started this run is
	// still waiting for it; request_new_future treats a running task separately.
	if (aborted)
		QARN_LOG_FAILURE(request_new_future(QARN_FFL, 0), LOG_CORVO, log_severity::ERROR);
	finish_schedule(result);
}

// The common end for runs that failed in setup and runs that went through steps. There may be no
// session, as when the first run finds no channel, and then there is nothing to catch up.
void qarn_scheduler::finish_schedule(const ret_t &result)
{
	if (session_ && timeline_) {
		// The locks end with this block, so the waiters below are not called with them held.
		const timeline_lock_scope timeline_scope = timeline_->get_entries().get_lock_scope(QARN_FFL);
		const timeline_lock_scope future_scope = future_.get_lock_scope(QARN_FFL);
		builder_.catch_up_with_timeline(*session_);
	}
	// A waiter may start another run: take the queue first.
	std::deque<std::function<void(const ret_t &)>> waiters = std::move(waiters_);
	// A moved-from deque is valid but its contents are unspecified, so it is emptied explicitly.
	waiters_.clear();
	for (auto &waiter : waiters)
		waiter(result);
	// The next run passes this to rewind_future beside its own mode. It has to be read before the
	// session is dropped.
	last_play_mode_ = session_ ? session_->play_mode : PLAY_MODE_AUTO;
	// From here on a late timer callback does nothing, and abort_and_reschedule requests a run
	// directly instead of setting a flag.
	session_.reset();
	run_channel_.reset();
	scheduling_.store(false);
	QARN_LOG(LOG_SCHEDULER, log_severity::INFO)
		.append_string(run_prefix() + "finish_schedule " +
			       (result ? "failed with ret:" + ret_to_string(result) : std::string("succeded")));
}

// ---- events ----

ret_t qarn_scheduler::on_config_changed(const std::string &key)
{
	ret_t result;
	// Matches at position 0 alone, so this is a prefix test: "shuffle.x" passes, while
	// "feature_flags.shuffle_uses_recognizability" does not and is handled next.
	if (key.rfind("shuffle.", 0) == 0)
		result = abort_and_reschedule(handler_place("shuffle"));
	// The session copies both of these at its start, so the run under way is aborted rather than
	// left to finish with old values.
	if (key == "feature_flags.shuffle_uses_recognizability" || key == "scheduler.test_additional_schedule_seconds") {
		const char *tag = key == "scheduler.test_additional_schedule_seconds" ? "test_additional_schedule_seconds"
										      : "feature_flags.shuffle_uses_recognizability";
		return ret_chain_move(std::move(result), abort_and_reschedule(handler_place(tag)));
	}
	static constexpr std::array<std::pair<const char *, const char *>, 4> plain{{
		{"bitrate", "bitrate"},
		{"crossfade", "crossfade"},
		{"scheduler.enable_fallback_collection", "enable_fallback_collection"},
		{"filter_explicit", "filter_explicit"},
	}};
	for (const auto &[name, tag] : plain)
		if (key == name)
			return ret_chain_move(std::move(result), request_new_future(handler_place(tag), 0));
	if (key == "scheduler.future_length") {
		// Steps read this member directly, so a run under way uses the new length from its next
		// step, ahead of the run requested here.
		future_length_ = session_module_->get_config().get_int("scheduler", "future_length", nullptr);
		return ret_chain_move(std::move(result), request_new_future(handler_place("future_length"), 0));
	}
	static constexpr std::array<std::pair<const char *, const char *>, 4> switches{{
		{"scheduler.enable_fallback_slot", "enable_fallback_slot"},
		{"scheduler.test_force_fallback_slot", "test_force_fallback_slot"},
		{"scheduler.enable_fallback_channel", "enable_fallback_channel"},
		{"scheduler.test_force_fallback_channel", "test_force_fallback_channel"},
	}};
	for (const auto &[name, tag] : switches) {
		if (key != name)
			continue;
		// Read before the request, so that the next session copies the new values; the current one
		// keeps those it began with.
		read_switches();
		return ret_chain_move(std::move(result), request_new_future(handler_place(tag), 0));
	}
	return result;
}

// Acts if the blocked track is the current one, and otherwise returns success. It asks for no new
// plan: BLOCKED_TRACKS_UPDATED does that.
ret_t qarn_scheduler::on_track_blocked(const std::string &track_id)
{
	if (!timeline_ || !playback_)
		return {};
	qarn_timeline_entries &timeline = timeline_->get_entries();
	// Held from the lookup to the flagging, so that the position and its entry still belong
	// together when the flag is set.
	const timeline_lock_scope scope = timeline.get_lock_scope(qarn_ffl{__FILE__, "qarn_event_handler", __LINE__, nullptr});
	const int32_t current = playback_->get_current_play_pos();
	const qarn_timeline_entry *entry = timeline.get(current);
	if (!entry || entry->track_id.get_hash() != qarn_track_id(track_id).get_hash())
		return {};
	ret_t skipped = playback_->skip_tracks(1, 0);
	// The entry is flagged even if the skip failed, and both results are passed back in one chain.
	return ret_chain_move(std::move(skipped),
			      timeline_->flag_entry(current, timeline_flag::SkippedByBlock, timeline_flag::None, true));
}

// A request lets a run under way finish and sets another. An abort is for changes that leave the
// current run planning from outdated input: loaded contents, play mode, playback source and
// blocked tracks.
ret_t qarn_scheduler::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	const auto request = [this](const char *tag, double delay = 0) {
		return request_new_future(handler_place(tag), delay);
	};
	const auto abort = [this](const char *tag) { return abort_and_reschedule(handler_place(tag)); };
	switch (event.type) {
	case TRACK_STARTED:
		return request("TRACK_STARTED");
	case TRACK_STOPPED:
		return request("TRACK_STOPPED");
	case UPDATE_SOUNDZONE:
		return request("soundzone::poll_soundzone");
	case APP_ONLINE_STATE_CHANGED:
		// This event is no failure if there is no task manager to ask, so that one code is dropped
		// and others are passed on.
		return ret_drop_code(request("APP_ONLINE_STATE_CHANGED"), FAIL_UNINITIALIZED);
	case CONFIG_CHANGED:
		return on_config_changed(event.get_data<qarn_event_config_key>().key_path);
	case L_COLLECTION_CONTENTS_LOADED:
		return abort("COLLECTION_CONTENTS_LOADED");
	case L_SLOTS_DID_CHANGE:
		return request("SLOTS_DID_CHANGE");
	case PLAY_MODE_CHANGED:
		return abort("PLAY_MODE_CHANGED");
	case PLAYBACK_SOURCE_CHANGED:
		return abort("PLAYBACK_SOURCE_CHANGED");
	case ERROR_CLEAR: {
		const int32_t code = event.get_data<qarn_event_error_info>().code;
		// is_online counts the CDN error as offline, so clearing it can turn the next run into an
		// online one.
		if (code == DEVICE_ERROR_PING_TESSELMARK || code == DEVICE_ERROR_PING_CDN)
			return request("ERROR_CLEAR");
		return {};
	}
	case TRACK_CACHE_STATUS_UPDATED:
		// The one event that asks with a delay, 5 s, which gives a burst of cache updates the
		// chance to be covered by one run.
		return request("TRACK_CACHE_STATUS_UPDATED", 5);
	case LOCATION_UPDATED:
		return request("soundzone::poll_location");
	case AUTHENTICATION_DONE:
		return request("auth::authenticate");
	case PLAYBACK_STATUS_REQUESTED_SUCCESS:
		return request("soundzone::request_playback_state");
	case TRACK_BLOCKED:
		return on_track_blocked(event.get_data<qarn_event_track>().track_id);
	case BLOCKED_TRACKS_UPDATED:
		return abort_and_reschedule(QARN_FFL);
	default:
		return {};
	}
}

} // namespace qarn
