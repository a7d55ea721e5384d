/*
 * Runs the timeline module: qarn_init looks up the other modules, sizes the window and settles
 * what was playing when the player stopped; afterwards playback, commands, events and a periodic
 * check work on the entries. The timeline lock inside entries_ guards the window: methods that
 * assert it expect the caller to hold it, while commands, the task and event handlers take it
 * themselves. Orphan events have their own mutex. Entries dropped from the front of the window go
 * through a callback into the unscrobbled store. Finished entries are later picked up by
 * validate_step, which flags and counts violations.
 */
#include "qarn/timeline/timeline.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include <algorithm>

namespace qarn {
namespace {

ret_t make_timeline(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_timeline>();
	return {};
}

// Limits of update_played_time's plausibility records.
constexpr duration_ns played_time_max_step = 20 * NS_PER_SEC;
constexpr duration_ns played_time_max_overshoot = 10 * NS_PER_SEC;

double timeline_seconds_of(duration_ns d)
{
	return static_cast<double>(d) / 1e9;
}

// Times from stored data may be anything: the share is held to a range any
// real one lies in, so it converts to an integer.
int64_t percent_played(const qarn_timeline_entry &entry)
{
	if (entry.duration == 0)
		return 0;
	// 45 s played of 180 s gives 25; the fraction is cut off on return, so 59.9 becomes 59.
	const double percent = static_cast<double>(entry.played_time) * 100.0 / static_cast<double>(entry.duration);
	return static_cast<int64_t>(std::clamp(percent, -1e15, 1e15));
}

} // namespace

const qarn_module_descriptor timeline_module_descriptor{"timeline", MODULE_TIMELINE, make_timeline};

// entries_ is built before unscrobbled_, which its callback uses. That works because a window of
// size 0 has nothing to drop, so the callback cannot run during construction.
qarn_timeline::qarn_timeline()
	: qarn_timeline_interface(MODULE_TIMELINE, "timeline"),
	  entries_(0, "timeline",
		   [this](std::vector<qarn_timeline_entry> dropped) {
			   unscrobbled_.persist_unscrobbled_entries(std::move(dropped));
		   }),
	  validate_task_(make_task_def(
		  VALIDATE_TASK, VALIDATE_PERIOD, VALIDATE_RETRY,
		  [this](qarn_task_interface *task, qarn_promise *, time_point_ns) { return validate_step(task); }, 0,
		  1, nullptr, 0))
{
}

qarn_timeline::~qarn_timeline() = default;

int32_t qarn_timeline::configured_size() const
{
	return session_ != nullptr ? session_->get_config().get_int("timeline", "size", nullptr) : 0;
}

// tasks_, playback_ and timezone_ may stay null; the code that uses them tests for it.
ret_t qarn_timeline::qarn_init(qarn_application *app)
{
	app_ = app;
	session_ = app->get_session();
	tasks_ = app->find<qarn_task_manager_interface>();
	playback_ = app->find<qarn_playback_interface>();
	timezone_ = app->find<qarn_timezone>();
	track_db_ = app->find<qarn_track_db_interface>();
	// Set up before the resize below, because entries trimmed there are handed to this store.
	unscrobbled_.setup(app, session_,
			   session_ != nullptr ? session_->get_config().get_int("timeline", "unscrobbled_offline_storage",
										nullptr)
					       : 0);
	register_commands(app->find<qarn_cmd_interface>());
	{
		const timeline_lock_scope scope = entries_.get_lock_scope(QARN_FFL);
		// After a session load this trims a stored window larger than the
		// configured size.
		entries_.resize_if_needed(configured_size());
	}
	if (tasks_ != nullptr)
		tasks_->register_task(validate_task_);
	if (auto *collector = app->find<qarn_metric_collector_interface>()) {
		// Every kind of violation gets its counter up front. Without a collector the map stays
		// empty and validate_step finds nothing to increment.
		auto &family = collector->get_metrics().add_counter_family("corvo_timeline_violations",
									   "timeline violations discovered: dmca, dup");
		for_each_violation([this, &family](qarn_violation_id id, const char *name) {
			violation_counters_[id] = &family.Add({{"type", name}});
		});
	}
	// The first check is asked for after one second instead of a whole period; the task had to be
	// registered first, as run_in names it.
	if (tasks_ != nullptr)
		if (ret_t ret = tasks_->run_in(VALIDATE_TASK, NS_PER_SEC, QARN_FFL))
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::WARN);

	// Reports and transitions in flight when the player stopped never
	// complete; the playback thread does not run yet.
	const timeline_lock_scope scope = entries_.get_lock_scope(QARN_FFL);
	entries_.for_each([](qarn_timeline_entry &entry) { unscrobbled_entries_storage::clear_in_flight_flags(entry); });
	unscrobbled_.clear_in_flight_flags();
	playback_reset();
	return {};
}

// Gives back the levels the test commands still hold before dropping the timer that would
// otherwise have released them.
ret_t qarn_timeline::qarn_shutdown(qarn_application *)
{
	release_test_locks();
	test_lock_timer_.reset();
	return {};
}

void qarn_timeline::register_commands(qarn_cmd_interface *cmds)
{
	if (cmds == nullptr)
		return;
	cmds->register_command(
		"clear_timeline",
		[this](qarn_cmd_args, qarn_cmd_done done) {
			clear();
			done({});
		},
		CMD_ON_APP_THREAD);
	// Not offered to the push channel: from outside it could starve playback.
	cmds->register_command(
		"test_timeline_lock",
		[this](qarn_cmd_args, qarn_cmd_done done) {
			test_lock();
			done({});
		},
		CMD_ON_APP_THREAD);
	cmds->register_command(
		"test_timeline_unlock", [this](qarn_cmd_args, qarn_cmd_done done) { done(test_unlock()); },
		CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
}

// Takes one more level of the recursive lock and counts it. While the depth is above 0 the app
// thread owns the lock: its own work goes on, other threads wait.
void qarn_timeline::test_lock()
{
	entries_.lock(QARN_FFL);
	++test_lock_depth_;
	QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Timeline is now locked");
	if (!test_lock_timer_)
		test_lock_timer_ = make_deadline_timer(app_->get_loop(), "timeline_test_lock", QARN_FFL);
	// One timer serves all levels: when it fires, every one of them is released, not just the
	// latest.
	test_lock_timer_->async_wait_after(test_lock_limit, [this](const ret_t &ret) {
		if (ret)
			return;
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_cstr("Timeline test lock held too long, releasing it: ")
			.append_kv({"levels", test_lock_depth_});
		release_test_locks();
	});
}

ret_t qarn_timeline::test_unlock()
{
	// Releasing a lock this thread does not hold would break the mutex.
	if (test_lock_depth_ == 0)
		return QARN_RET(FAIL_NOT_READY, "Timeline is not locked by test_timeline_lock");
	entries_.unlock(QARN_FFL);
	--test_lock_depth_;
	QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Timeline is now unlocked");
	// After two locks and one unlock the depth is 1 and the timer keeps running, so the remaining
	// level is still limited.
	if (test_lock_depth_ == 0 && test_lock_timer_)
		test_lock_timer_->cancel();
	return {};
}

// A recursive mutex opens to other threads only after as many unlocks as locks, hence one unlock
// per counted level. At depth 0 nothing is unlocked.
void qarn_timeline::release_test_locks()
{
	for (; test_lock_depth_ > 0; --test_lock_depth_)
		entries_.unlock(QARN_FFL);
	if (test_lock_timer_)
		test_lock_timer_->cancel();
}

// The entries go without passing the dropped-entry callback, and numbering returns to
// FIRST_PLAY_POS.
void qarn_timeline::clear()
{
	const timeline_lock_scope scope = entries_.get_lock_scope(QARN_FFL);
	entries_.reset(configured_size());
}

// The window's flag_entry says whether a flag really changed. Only then, and only if notify asks
// for it, is the session marked dirty.
ret_t qarn_timeline::flag_entry(int32_t pos, timeline_flag set, timeline_flag clear, bool notify)
{
	QARN_ASSERT_WINDOW_LOCKED(entries_);
	auto [changed, ret] = entries_.flag_entry(pos, set, clear);
	if (changed && notify && session_ != nullptr)
		session_->mark_dirty("timeline entry flags updated");
	return ret;
}

// Stores whatever time it is given: the plausibility checks only log, and only when INFO is
// enabled. A position outside the window is ignored and reported as success.
ret_t qarn_timeline::update_played_time(int32_t pos, duration_ns played_time, qarn_ffl ffl)
{
	QARN_ASSERT_WINDOW_LOCKED(entries_);
	qarn_timeline_entry *entry = entries_.get(pos);
	if (entry == nullptr)
		return {};
	if (log_enabled(LOG_TIMELINE, log_severity::INFO)) {
		const duration_ns old = entry->played_time;
		const std::string place = ffl.to_string();
		if (played_time < old)
			QARN_LOG(LOG_TIMELINE, log_severity::INFO)
				.append_string(fmt::sprintf("played_time moved backwards. %.2f to %.2f. updated from: %s",
							    timeline_seconds_of(old), timeline_seconds_of(played_time), place));
		// Coming from 60 s, an update to 81 s is logged and one to 80 s is not.
		if (played_time > detail::timeline_time_add(old, played_time_max_step))
			QARN_LOG(LOG_TIMELINE, log_severity::INFO)
				.append_string(fmt::sprintf("played_time moved forward too fast. %.2f to %.2f is more "
							    "than %.2f. updated from: %s",
							    timeline_seconds_of(old), timeline_seconds_of(played_time),
							    timeline_seconds_of(played_time_max_step), place));
		if (played_time > detail::timeline_time_add(entry->duration, played_time_max_overshoot))
			QARN_LOG(LOG_TIMELINE, log_severity::INFO)
				.append_string(fmt::sprintf("played_time overshot duration too much. %.2f is larger "
							    "than %.2f + %.2f. updated from: %s",
							    timeline_seconds_of(played_time), timeline_seconds_of(entry->duration),
							    timeline_seconds_of(played_time_max_overshoot), place));
	}
	// A kill loses what the session file does not hold: the periodic save
	// carries the played time while the entry plays. An entry that has
	// stopped changes it only while the output plays its end (a fade) and
	// as it closes: what its report will say, which a power cut must not
	// take back to what the engine had heard when it stopped it.
	if (played_time != entry->played_time && session_ != nullptr) {
		if (entry->has_flags(timeline_flag::Stopped))
			session_->mark_dirty_soon();
		else
			session_->mark_dirty_for_periodic_save();
	}
	entry->played_time = played_time;
	return {};
}

void qarn_timeline::fire_playback_event_added(qarn_ffl ffl)
{
	if (app_ == nullptr)
		return;
	if (ret_t ret = app_->fire_event_no_data(PLAYBACK_EVENT_ADDED, qarn_now(), ffl))
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
}

// Takes ownership of the event. When the position is not in the window, the event is destroyed and
// nothing is broadcast.
ret_t qarn_timeline::add_playback_event_to_entry(int32_t pos, std::unique_ptr<qarn_playback_event> event)
{
	QARN_ASSERT_WINDOW_LOCKED(entries_);
	qarn_timeline_entry *entry = entries_.get(pos);
	if (entry == nullptr)
		return QARN_RET(FAIL_NOT_FOUND, "Entry %d not found", pos);
	entry->playback_events.add(std::move(event));
	fire_playback_event_added(QARN_FFL);
	return {};
}

ret_t qarn_timeline::add_orphan_playback_event(std::unique_ptr<qarn_playback_event> event)
{
	{
		// The block ends before the broadcast: a listener that asks for the orphan events on this
		// thread would otherwise lock a non-recursive mutex twice.
		const std::lock_guard lock(orphan_mutex_);
		orphan_events_.add(std::move(event));
	}
	fire_playback_event_added(QARN_FFL);
	return {};
}

qarn_timeline_entries &qarn_timeline::get_unscrobbled_entries()
{
	// The store's state is shared with the appends of dropped entries, which
	// run under the timeline lock; the lock is recursive, so a caller that
	// holds it already loses nothing.
	const timeline_lock_scope scope = entries_.get_lock_scope(QARN_FFL);
	// Nothing stored, or an append still in flight: the window as it is.
	if (ret_t ret = unscrobbled_.read_unscrobbled_entries())
		QARN_LOG_FAILURE(ret, LOG_TIMELINE, log_severity::DEBUG);
	return unscrobbled_.get_entries();
}

int32_t qarn_timeline::requeue_unscrobbled_entries(const std::function<bool(const qarn_timeline_entry &)> &which)
{
	QARN_ASSERT_WINDOW_LOCKED(entries_);
	return unscrobbled_.requeue_entries(which);
}

qarn_playback_event_container qarn_timeline::get_pending_orphan_playback_events()
{
	const std::lock_guard lock(orphan_mutex_);
	return orphan_events_.pending_events();
}

qarn_playback_event_container qarn_timeline::get_orphan_playback_events()
{
	const std::lock_guard lock(orphan_mutex_);
	return orphan_events_;
}

void qarn_timeline::set_orphan_playback_events_scrobble_status(const std::vector<int32_t> &ids,
								scrobble_status_t status)
{
	const std::lock_guard lock(orphan_mutex_);
	orphan_events_.set_scrobble_status(ids, status);
}

// Moves an entry's start to t and shifts the ones after it by the same amount. Starts of 100, 160
// and 200 with t = 130 for the first become 130, 190 and 230.
ret_t qarn_timeline::set_playtime(int32_t pos, time_point_ns t)
{
	QARN_ASSERT_WINDOW_LOCKED(entries_);
	const qarn_timeline_entry *moved = entries_.get(pos);
	if (moved == nullptr)
		return QARN_RET(FAIL, "Entry %d not found", pos);
	// The later entries keep their spacing; 64-bit wrapping as stored
	// times may be anything.
	const auto old_start = static_cast<uint64_t>(moved->playback_start);
	// old_start was saved beforehand because the first pass overwrites it.
	for (auto it = entries_.get_iterator_from(pos); it != entries_.end(); ++it)
		it->playback_start = static_cast<time_point_ns>(static_cast<uint64_t>(t) +
								(static_cast<uint64_t>(it->playback_start) - old_start));
	return {};
}

// Settles entries that playback left half done. One that started and never stopped is closed as if
// the application had shut down; one that never started only loses its pending and transition
// marks. A second call does not close an entry again, since it then carries Stopped.
void qarn_timeline::playback_reset()
{
	QARN_ASSERT_WINDOW_LOCKED(entries_);
	entries_.for_each([](qarn_timeline_entry &entry) {
		entry.clear_flags(timeline_flag::Pending);
		if (entry.has_flags(timeline_flag::TransitionStarted) && entry.has_no_flags(timeline_flag::Started)) {
			QARN_LOG(LOG_TIMELINE, log_severity::INFO)
				.append_cstr("Clearing FLAG_TRANSITION on timeline entry that was not started during a "
					     "playback_reset.");
			entry.clear_flags(timeline_flag::TransitionStarted);
		}
		if (!entry.has_flags(timeline_flag::Started) || entry.has_flags(timeline_flag::Stopped))
			return;
		QARN_LOG(LOG_TIMELINE, log_severity::NOTICE)
			.append_kv({"message", "Adding FLAG_QUIT on timeline entry"})
			.append_cstr(" that was started and never stopt during a playback_reset,")
			.append_cstr(" timeline_reason: ")
			.append_kv({"timeline_reason", timeline_flags_to_string(timeline_flag::Quit)})
			.append_cstr(" track_id: ")
			.append_kv({"track", std::string(entry.track_id.view())})
			.append_cstr(",")
			.append_cstr(" played_time: ")
			.append_kv({"track_pos", timeline_seconds_of(entry.played_time)})
			.append_cstr(",")
			.append_cstr(" track_duration: ")
			.append_kv({"duration", timeline_seconds_of(entry.duration)})
			.append_cstr(",")
			.append_cstr(" (")
			.append_kv({"percent_played", percent_played(entry)})
			.append_cstr(" %)");
		// The stop event takes the last stored played_time as its position. It is added straight
		// to the entry, so no PLAYBACK_EVENT_ADDED is fired.
		entry.playback_events.add(std::make_unique<qarn_playback_event_stop>(
			qarn_now(), entry.played_time, static_cast<int32_t>(TransitionReason::AppShutdown), std::nullopt));
		// Stopped together with Started lets validate_step pick the entry up, and ScrobblePending
		// marks its report as still owed.
		entry.set_flags(timeline_flag::Stopped | timeline_flag::Quit | timeline_flag::ScrobblePending);
		entry.clear_flags(timeline_flag::Playing);
	});
}

// A run handles one entry at most. With three finished entries waiting, three runs a second apart
// work them off, newest first; a fourth finds none and leaves the period alone.
ret_t qarn_timeline::validate_step(qarn_task_interface *task)
{
	const timeline_lock_scope scope = entries_.get_lock_scope(QARN_FFL);
	int32_t pos = -1;
	// get_last_play_pos() is one past the last entry, so the search starts one below it. An empty
	// window gives no pass and pos stays -1.
	for (int32_t i = entries_.get_last_play_pos() - 1; i >= entries_.get_first_play_pos(); --i) {
		const qarn_timeline_entry &entry = *entries_.get(i);
		if (entry.has_flags(timeline_flag::Started | timeline_flag::Stopped) &&
		    entry.has_no_flags(timeline_flag::Validated)) {
			pos = i;
			break;
		}
	}
	if (pos < 0)
		return {};

	// Flagged before the check, so the entry is not picked again whatever the check finds. This
	// call also marks the session dirty, so the Violated flag below need not notify.
	if (ret_t ret = flag_entry(pos, timeline_flag::Validated, timeline_flag::None, true))
		QARN_LOG_FAILURE(ret, LOG_TIMELINE, log_severity::WARN);
	const bool dmca =
		session_ != nullptr && session_->get_config().get_bool("shuffle", "enable_dmca_filtering", nullptr);
	const std::vector<qarn_violation> violations = validate_timeline(entries_, pos, dmca);
	for (const qarn_violation &violation : violations) {
		log_violation(violation);
		if (const auto counter = violation_counters_.find(violation.id); counter != violation_counters_.end())
			counter->second->Increment();
	}
	if (!violations.empty())
		if (ret_t ret = flag_entry(pos, timeline_flag::Violated, timeline_flag::None, false))
			QARN_LOG_FAILURE(ret, LOG_TIMELINE, log_severity::WARN);
	if (task != nullptr)
		task->set_next_period(VALIDATE_BACKLOG_DELAY);
	return {};
}

ret_t qarn_timeline::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	switch (event.type) {
	case CONFIG_CHANGED: {
		if (event.get_data<qarn_event_config_key>().key_path != "timeline.size")
			return {};
		const int32_t size = configured_size();
		// The size is read now and copied into the posted job; the window is resized, and entries
		// possibly dropped, only when that job runs.
		return app->post(
			[this, size] {
				const timeline_lock_scope scope = entries_.get_lock_scope(QARN_FFL);
				entries_.resize_if_needed(size);
				return ret_t{};
			},
			QARN_FFL);
	}
	case TRACK_CACHE_STATUS_UPDATED: {
		const qarn_track_id id(std::string_view(event.get_data<qarn_event_track>().track_id));
		if (id.empty())
			QARN_LOG(LOG_TIMELINE, log_severity::WARN)
				.append_cstr("Empty id in cache_status_updated event - should not happen");
		on_cache_status_updated(id);
		return {};
	}
	default:
		return {};
	}
}

// Refreshes the Cached flag of the first entry with this track at or after the current play
// position, then stops. Without a playback module or a current position it does nothing.
void qarn_timeline::on_cache_status_updated(const qarn_track_id &id)
{
	const timeline_lock_scope scope = entries_.get_lock_scope(QARN_FFL);
	const int32_t current = playback_ != nullptr ? playback_->get_current_play_pos() : -1;
	if (current == -1)
		return;
	for (int32_t pos = current; pos < entries_.get_last_play_pos(); ++pos) {
		qarn_timeline_entry *entry = entries_.get(pos);
		if (entry == nullptr || !(entry->track_id == id))
			continue;
		qarn_track *track = nullptr;
		auto *track_db = track_db_;
		// A lookup without an error is not enough, the pointer is tested too. If either test
		// fails, the flag keeps its old value.
		if (track_db != nullptr && !track_db->get(id, &track) && track != nullptr) {
			if (track->is_cached())
				entry->set_flags(timeline_flag::Cached);
			else
				entry->clear_flags(timeline_flag::Cached);
		}
		return;
	}
}

ret_t qarn_timeline::qarn_reset(qarn_application *)
{
	const timeline_lock_scope scope = entries_.get_lock_scope(QARN_FFL);
	entries_.reset(0);
	return {};
}

// Collects the window, the unscrobbled store and the orphan events. Entries that fail to pack are
// logged and the remaining parts are still stored.
ret_t qarn_timeline::pack_data(google::protobuf::Any *any)
{
	timeline_module_data data;
	if (ret_t ret = entries_.pack_data(*data.mutable_entries()))
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
	data.set_offset(entries_.get_first_play_pos());
	auto &unscrobbled = *data.mutable_unscrobbled_entries();
	if (ret_t ret = unscrobbled_.get_entries().pack_data(*unscrobbled.mutable_entries()))
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
	unscrobbled.set_bytes_read_from_file(unscrobbled_.get_bytes_read_from_file());
	// Taken last, when the window's pack_data is done with its lock, which keeps to the order of
	// timeline lock before orphan mutex.
	const std::lock_guard lock(orphan_mutex_);
	orphan_events_.pack(*data.mutable_playback_events());
	return qarn_pack_from(*any, data);
}

// Replaces the parts in order and stops at the first failure, so parts already read stay replaced.
ret_t qarn_timeline::unpack_data(const google::protobuf::Any &any)
{
	timeline_module_data data;
	if (ret_t ret = qarn_unpack_to(any, data))
		return ret;
	if (ret_t ret = entries_.unpack_data(data.entries(), data.offset()))
		return ret;
	// No first position is stored for the unscrobbled window, so its entries are numbered from 0.
	if (ret_t ret = unscrobbled_.get_entries().unpack_data(data.unscrobbled_entries().entries(), 0))
		return ret;
	unscrobbled_.set_bytes_read_from_file(data.unscrobbled_entries().bytes_read_from_file());
	const std::lock_guard lock(orphan_mutex_);
	orphan_events_.unpack(data.playback_events());
	return {};
}

json_ptr qarn_timeline::get_json()
{
	static const qarn_timezone utc;
	const qarn_timezone_interface &tz = timezone_ != nullptr ? *timezone_ : utc;
	json_ptr view = json_make_object();
	// json_object_object_add takes over the reference, so the smart pointer has to release it;
	// otherwise the value would be freed twice.
	json_object_object_add(view.get(), "entries",
			       entries_.get_json(tz, track_db_)
				       .release());
	json_object_object_add(view.get(), "unscrobbled_entries_lost",
			       json_object_new_int64(unscrobbled_.get_lost_count()));
	return view;
}

// Checks the level first, so a disabled log costs no string building. A null reason is logged as
// empty text.
void log_timeline_reason(const char *reason, const qarn_track_id &track_id, qarn_ffl ffl, double track_pos)
{
	if (!log_enabled(LOG_PLAYBACK, log_severity::WARN))
		return;
	log_builder(LOG_PLAYBACK, log_severity::WARN, ffl)
		.append_cstr("Got timeline_reason ")
		.append_kv({"timeline_reason", reason != nullptr ? reason : ""})
		.append_cstr(", track_id: ")
		.append_kv({"track_id", std::string(track_id.view())})
		.append_cstr(", track_position: ")
		.append_kv({"track_pos", track_pos});
}

} // namespace qarn
