#include "qarn/scrobbler/scrobbler.h"

#include "qarn/app.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/queue_collection.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_api/playback_client.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/request/request_manager.h"
#include "qarn/scrobbler/scrobble_service_radio.h"
#include "qarn/scrobbler/scrobble_service_vesk.h"
#include "qarn/timeline/entry_filter.h"
#include "qarn/timeline/timeline_interface.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <algorithm>
#include <array>

namespace qarn {
namespace {

constexpr std::array<ret_code_t, 17> SCROBBLE_IGNORED{
	FAIL_UNAVAILABLE,	 FAIL_NO_TRACK_FOUND, FAIL_MISS_DATA,	   FAIL_LIMIT,	   FAIL_UNSUPPORTED,
	FAIL_CONNECT,		 FAIL_NOT_CONNECTED,  DNS_DOES_NOT_EXIST,  DNS_ERROR,	   FAIL_TIMEOUT,
	FAIL_SOCKET_ERROR,	 FAIL_END_OF_FILE,    FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL, FAIL_SHUTTING_DOWN,
	T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS,
};

// No connection to the host was made: every entry of its service would
// fail the same way. (A try that times out waits its time-out first.)
constexpr std::array<ret_code_t, 4> HOST_NOT_REACHED{
	FAIL_CONNECT, FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST, DNS_ERROR,
};

ret_t make_scrobbler(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_scrobbler>();
	return {};
}

std::string code_name_of(const ret_t &ret)
{
	return std::string(ret_code_name(ret ? ret->get_code() : T_OK));
}

} // namespace

const qarn_module_descriptor scrobbler_module_descriptor{"scrobbler", MODULE_SCROBBLER, make_scrobbler};

qarn_scrobbler::qarn_scrobbler()
	: qarn_module_instance(MODULE_SCROBBLER, "scrobbler"),
	  task_(make_task_def(
		  TASK, PERIOD, RETRY,
		  [this](qarn_task_interface *task, qarn_promise *promise, time_point_ns time) {
			  return run(task, promise, time);
		  },
		  DEVICE_ERROR_SCROBBLE, 1, SCROBBLE_IGNORED.data(), SCROBBLE_IGNORED.size()))
{
}

qarn_scrobbler::~qarn_scrobbler() = default;

ret_t qarn_scrobbler::qarn_init(qarn_application *app)
{
	peers_.app = app;
	peers_.session = app->get_session();
	peers_.tasks = app->find<qarn_task_manager_interface>();
	peers_.collections = app->find<qarn_collection_db_interface>();
	peers_.soundzone = app->find<qarn_soundzone_interface>();
	peers_.timeline = app->find<qarn_timeline_interface>();
	peers_.auth = app->find<qarn_auth_interface>();
	peers_.requests = app->find<qarn_request_manager_interface>();
	peers_.plan = app->find<qarn_playback_plan_interface>();
	peers_.breaker = app->find<qarn_circuit_breaker_interface>();
	if (peers_.tasks != nullptr)
		peers_.tasks->register_task(task_);
	std::unique_ptr<qarn_playback_client> client;
	if (peers_.requests != nullptr && peers_.session != nullptr)
		client = std::make_unique<qarn_playback_client>(
			*app, qarn_graphql_client_context{peers_.requests, app->find<qarn_metric_collector_interface>(),
							    peers_.session});
	setup_scrobble_services(std::move(client));
	return {};
}

void qarn_scrobbler::setup_scrobble_services(std::unique_ptr<qarn_playback_client> client)
{
	services_.clear();
	holds_.clear();
	qarn_application *app = peers_.app;
	services_.push_back(std::make_unique<qarn_scrobble_service_radio>(radio_scrobble_peers{
		peers_.auth, peers_.session, peers_.soundzone, peers_.requests,
		[app](qarn_promise *promise) { return app != nullptr ? app->save(promise) : ret_t{}; }, peers_.breaker}));
	if (client)
		services_.push_back(std::make_unique<qarn_scrobble_service_vesk>(
			std::move(client), peers_.plan, peers_.session,
			[this](const qarn_timeline_entry_filter &filter) { return has_pending_scrobbles(filter); }));
}

void qarn_scrobbler::set_scrobble_services(std::vector<std::unique_ptr<qarn_scrobble_service_interface>> services)
{
	services_ = std::move(services);
	holds_.clear();
}

ret_t qarn_scrobbler::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	if (peers_.tasks == nullptr)
		return {};
	switch (event.type) {
	case L_AUTH_SUCCESS:
		return peers_.tasks->run_now(TASK, QARN_FFL);
	case PLAYBACK_EVENT_ADDED:
		// A run now would only find that nothing can report, or be refused
		// by the host's error limit it waits for, or pass by the entries of
		// a held service: the task's own schedule asks again.
		return worth_a_run() ? peers_.tasks->run_now(TASK, QARN_FFL) : ret_t{};
	case APP_ONLINE_STATE_CHANGED: {
		const bool *online = nullptr;
		if (ret_t missing = event.get_data(online))
			return missing;
		if (!*online)
			return {};
		// The hosts that were not reached may be now; a host's error limit
		// would still refuse.
		std::erase_if(holds_, [](const auto &held) { return held.second.wall_until == 0; });
		return any_service_free() ? peers_.tasks->run_now_if_failed(TASK, QARN_FFL) : ret_t{};
	}
	default:
		return {};
	}
}

ret_t qarn_scrobbler::qarn_reset(qarn_application *)
{
	return {};
}

json_ptr qarn_scrobbler::get_json()
{
	json_ptr view(json_object_new_object());
	json_object_object_add(view.get(), "last_scrobble_success_time",
			       json_object_new_string(format_time_utc(last_success_.load()).c_str()));
	return view;
}

bool qarn_scrobbler::is_pending(const qarn_timeline_entry *entry) noexcept
{
	return entry != nullptr && entry->has_flags(timeline_flag::ScrobblePending) &&
	       entry->has_no_flags(timeline_flag::Scrobbling | timeline_flag::ScrobbledFail) && !entry->end_in_chain;
}

qarn_scrobbler::entry_key qarn_scrobbler::key_of(const qarn_timeline_entry &entry)
{
	return {std::string(entry.track_id.view()), entry.playback_start, entry.timeline_hash};
}

ret_t qarn_scrobbler::run(qarn_task_interface *task, qarn_promise *promise, time_point_ns time)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	if (peers_.session != nullptr && !peers_.session->get_config().get_bool("history_tracks", nullptr, true))
		return {};
	if (peers_.timeline == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No timeline to scrobble from");
	// Asked before the lock: a player that cannot report (offline, not
	// paired) never holds the playback thread up.
	if (!any_service_ready())
		return QARN_RET(FAIL_UNAVAILABLE, "No scrobble service is ready to scrobble");
	const timeline_lock_scope scope = peers_.timeline->get_entries().get_lock_scope(QARN_FFL);
	ret_t result = scrobble(promise, time);
	// A report started: the next entry follows as soon as it completes.
	if (!result && task != nullptr)
		task->set_next_period(0);
	// Nothing else to report: the held entries go when their host takes
	// them, not on the task's period (the result is on the ignore list,
	// which runs the task again a period later, as after a success).
	if (const duration_ns wait = held_for(); wait > 0 && task != nullptr && ret_has_code(result, FAIL_NO_TRACK_FOUND))
		task->set_next_delays_and_jitter(wait, wait, 0);
	return result;
}

bool qarn_scrobbler::any_service_ready()
{
	for (const auto &service : services_)
		if (!service->is_ready_to_scrobble())
			return true;
	return false;
}

bool qarn_scrobbler::any_service_free()
{
	for (const auto &service : services_)
		if (!is_held(*service) && !service->is_ready_to_scrobble())
			return true;
	return false;
}

bool qarn_scrobbler::is_held(qarn_scrobble_service_interface &service)
{
	const auto found = holds_.find(&service);
	if (found == holds_.end())
		return false;
	const service_hold &held = found->second;
	bool over = steady_now() >= held.until;
	if (!over && held.wall_until != 0) {
		const time_point_ns now = qarn_now();
		over = now >= held.wall_until && service.reports_pass_at(now) <= now;
	}
	if (over)
		holds_.erase(found);
	return !over;
}

duration_ns qarn_scrobbler::held_for() const
{
	const time_point_ns now = steady_now();
	duration_ns wait = 0;
	for (const auto &[service, held] : holds_)
		if (held.until > now && (wait == 0 || held.until - now < wait))
			wait = held.until - now;
	return wait;
}

bool qarn_scrobbler::worth_a_run()
{
	std::vector<const qarn_scrobble_service_interface *> free;
	bool held = false;
	for (const auto &service : services_) {
		if (is_held(*service))
			held = true;
		else if (!service->is_ready_to_scrobble())
			free.push_back(service.get());
	}
	if (free.empty())
		return false;
	// Orphan events go to whichever service takes them.
	if (!held || peers_.timeline == nullptr || !peers_.timeline->get_pending_orphan_playback_events().empty())
		return true;
	const timeline_lock_scope scope = peers_.timeline->get_entries().get_lock_scope(QARN_FFL);
	for (qarn_timeline_entries *window :
	     {&peers_.timeline->get_entries(), &peers_.timeline->get_unscrobbled_entries()})
		for (const qarn_timeline_entry &entry : *window)
			if (is_pending(&entry) &&
			    std::any_of(free.begin(), free.end(), [&entry](const auto *service) {
				    return service->handles_entry(entry);
			    }))
				return true;
	return false;
}

ret_t qarn_scrobbler::scrobble(qarn_promise *promise, time_point_ns)
{
	if (!any_service_ready())
		return QARN_RET(FAIL_UNAVAILABLE, "No scrobble service is ready to scrobble");
	// Two rounds: the second, after forgetting the failures, only when the
	// first passed over something for one.
	for (int round = 0; round < 2; ++round) {
		bool skipped = orphans_deferred_;
		const qarn_playback_event_container orphans = peers_.timeline->get_pending_orphan_playback_events();
		if (!orphans.empty() && !orphans_deferred_) {
			ret_t result = scrobble_playback_events(promise, orphans);
			// No service takes them now: the entries are not held up.
			if (!result || result->get_code() != FAIL_UNSUPPORTED)
				return result;
		}
		if (std::optional<ret_t> r = scrobble_window(promise, peers_.timeline->get_entries(), skipped))
			return *r;
		if (std::optional<ret_t> r =
			    scrobble_window(promise, peers_.timeline->get_unscrobbled_entries(), skipped))
			return *r;
		if (!skipped)
			break;
		deferred_.clear();
		orphans_deferred_ = false;
	}
	// What is left pending in the stored window no service takes now: it
	// goes behind what was stored after it, so that that gets its turn.
	requeue_stored([](const qarn_timeline_entry &entry) { return is_pending(&entry); });
	return QARN_RET(FAIL_NO_TRACK_FOUND, "Nothing to scrobble");
}

void qarn_scrobbler::requeue_stored(const std::function<bool(const qarn_timeline_entry &)> &which)
{
	const timeline_lock_scope scope = peers_.timeline->get_entries().get_lock_scope(QARN_FFL);
	(void)peers_.timeline->requeue_unscrobbled_entries(which);
}

std::optional<ret_t> qarn_scrobbler::scrobble_window(qarn_promise *promise, qarn_timeline_entries &window,
						     bool &skipped)
{
	for (int32_t pos = window.get_last_play_pos() - 1; pos >= window.get_first_play_pos(); --pos) {
		const qarn_timeline_entry *entry = window.get(pos);
		if (!is_pending(entry))
			continue;
		if (deferred_.contains(key_of(*entry))) {
			skipped = true;
			continue;
		}
		ret_t result = scrobble_track(promise, pos, window);
		if (result && result->get_code() == FAIL_UNSUPPORTED)
			continue;
		return result;
	}
	return std::nullopt;
}

bool qarn_scrobbler::is_queued(const qarn_timeline_entry &entry) const
{
	std::string queue_id = qarn_queue_collection::ID;
	if (peers_.collections != nullptr)
		if (std::shared_ptr<qarn_queue_collection> queue = peers_.collections->get_queue_collection())
			queue_id = queue->get_id();
	return queue_id == entry.collection_id;
}

ret_t qarn_scrobbler::scrobble_track(qarn_promise *promise, int32_t pos, qarn_timeline_entries &window)
{
	if (peers_.soundzone == nullptr || peers_.soundzone->get_soundzone_id().empty()) {
		QARN_LOG(LOG_TIMELINE, log_severity::INFO).append_cstr("Cannot scrobble without soundzone id");
		return peers_.tasks != nullptr ? peers_.tasks->run_in(TASK, NO_ZONE_DELAY, QARN_FFL)
					       : QARN_RET(FAIL_UNAVAILABLE, "Cannot scrobble without soundzone id");
	}
	qarn_timeline_entry *entry = window.get(pos);
	if (entry == nullptr)
		return QARN_RET(FAIL_BAD_INDEX, "Bad index: %d", pos);
	for (const auto &service : services_) {
		if (!service->handles_entry(*entry) || is_held(*service))
			continue;
		if (ret_t not_ready = service->is_ready_to_scrobble()) {
			QARN_LOG(LOG_TIMELINE, log_severity::INFO)
				.append_cstr("Not scrobbling track at pos ")
				.append_kv({"position", pos})
				.append_cstr(": service is not ready (")
				.append_kv({"ret_code", code_name_of(not_ready)})
				.append_cstr("). Scrobbling later");
			continue;
		}
		if (ret_t flagged = window.flag_entry(pos, timeline_flag::Scrobbling, timeline_flag::ScrobblePending).second)
			return flagged;
		const entry_key key = key_of(*entry);
		auto called = std::make_shared<bool>(false);
		qarn_timeline_entries *in = &window;
		qarn_scrobble_service_interface *by = service.get();
		ret_t started = service->scrobble(
			{entry, is_queued(*entry)}, promise,
			[this, pos, key, in, called, by](const ret_t &result, const std::vector<int32_t> &ids) {
				*called = true;
				scrobble_track_done(result, pos, key, *in, ids, *by);
				return result;
			});
		// Nothing will complete this report: the entry must not stay in
		// flight.
		if (started && !*called)
			scrobble_track_done(started, pos, key, window, {}, *service);
		return started;
	}
	return QARN_RET(FAIL_UNSUPPORTED, "No scrobble service could scrobble track at pos %d", pos);
}

void qarn_scrobbler::scrobble_track_done(const ret_t &result, int32_t pos, const entry_key &key,
					 qarn_timeline_entries &window, const std::vector<int32_t> &ids,
					 qarn_scrobble_service_interface &service)
{
	using enum timeline_flag;
	if (!result) {
		QARN_LOG(LOG_TIMELINE, log_severity::INFO).append_cstr("Scrobbled track, pos=").append_kv({"position", pos});
		last_success_.store(qarn_now());
		deferred_.erase(key);
		update_entry_scrobble_status(pos, key, window, ids, None, Scrobbling, scrobble_status_t::Scrobbled);
		return;
	}
	if (is_final_scrobble_failure(result)) {
		QARN_LOG(LOG_TIMELINE, log_severity::WARN)
			.append_cstr("Failed to scrobble track ")
			.append_cstr(" pos=")
			.append_kv({"position", pos})
			.append_cstr("due to bad data, will not try again (code=")
			.append_kv({"ret_code", code_name_of(result)})
			.append_cstr(")");
		deferred_.erase(key);
		update_entry_scrobble_status(pos, key, window, ids, ScrobbledFail, None, scrobble_status_t::Failed);
		// The refusal is this entry's alone: the next one need not wait for
		// the retry interval.
		if (peers_.tasks != nullptr)
			QARN_LOG_FAILURE(peers_.tasks->run_in(TASK, 0, QARN_FFL), LOG_TIMELINE, log_severity::WARN);
		return;
	}
	QARN_LOG(LOG_TIMELINE, log_severity::INFO)
		.append_cstr("Failed to scrobble track ")
		.append_cstr(" pos=")
		.append_kv({"position", pos})
		.append_cstr(" will try again later");
	deferred_.insert(key);
	update_entry_scrobble_status(pos, key, window, ids, ScrobblePending, Scrobbling, scrobble_status_t::Pending);
	if (ret_has_code(result, FAIL_RATE_LIMIT))
		wait_for_error_limit(service);
	else if (ret_has_any_code(result, HOST_NOT_REACHED))
		wait_for_host(service);
	// A stored entry the back end keeps failing waits behind the stored
	// records rather than in the window.
	if (&window != &peers_.timeline->get_entries())
		requeue_stored([&key](const qarn_timeline_entry &entry) { return key_of(entry) == key; });
}

void qarn_scrobbler::wait_for_error_limit(qarn_scrobble_service_interface &service)
{
	// Refused here, not by the back end: a try before the host's recent
	// failures leave the limit would be refused again, and a back-off grown
	// through an outage would keep the plays back long after it.
	// The limit counts on the wall clock; the wait runs on the steady one,
	// which a clock set back does not stretch.
	const time_point_ns now = qarn_now();
	const time_point_ns pass_at = service.reports_pass_at(now);
	if (pass_at <= now)
		return;
	QARN_LOG(LOG_TIMELINE, log_severity::INFO)
		.append_cstr("The host takes no reports until its recent failures leave the limit");
	hold(service, pass_at - now + ERROR_LIMIT_MARGIN, pass_at + ERROR_LIMIT_MARGIN);
}

void qarn_scrobbler::wait_for_host(qarn_scrobble_service_interface &service)
{
	// Every entry of the service would fail the same way, each failure
	// counted against the host's limit: at the limit the reports would
	// wait out its ten minutes after the network is back.
	QARN_LOG(LOG_TIMELINE, log_severity::INFO).append_cstr("The host was not reached");
	hold(service, RETRY, 0);
}

void qarn_scrobbler::hold(qarn_scrobble_service_interface &service, duration_ns steady, time_point_ns wall_until)
{
	if (peers_.tasks == nullptr)
		return;
	holds_[&service] = {steady_now() + steady, wall_until};
	QARN_LOG(LOG_TIMELINE, log_severity::INFO)
		.append_cstr("Scrobbling the host's entries again in ")
		.append_kv({"seconds", to_seconds(steady)})
		.append_cstr(" s");
	// The entries of another service go on at once; a run that finds only
	// held ones comes back when the first is let go.
	QARN_LOG_FAILURE(peers_.tasks->run_in(TASK, any_service_free() ? 0 : held_for(), QARN_FFL), LOG_TIMELINE,
			 log_severity::WARN);
}

void qarn_scrobbler::update_entry_scrobble_status(int32_t pos, const entry_key &key, qarn_timeline_entries &window,
						  const std::vector<int32_t> &ids, timeline_flag set,
						  timeline_flag clear, scrobble_status_t status)
{
	// The stored window is guarded by the timeline lock as well.
	const timeline_lock_scope scope = peers_.timeline->get_entries().get_lock_scope(QARN_FFL);
	const timeline_lock_scope own = window.get_lock_scope(QARN_FFL);
	// Where the entry is now: the stored window closes up as reported
	// entries leave it, and the timeline may have let it go meanwhile (it
	// then went to the store still pending).
	int32_t at = -1;
	for (int32_t p = pos; p >= window.get_first_play_pos() && at < 0; --p)
		if (const qarn_timeline_entry *e = window.get(p); e != nullptr && key_of(*e) == key)
			at = p;
	if (at < 0)
		return;
	const auto [changed, flagged] = window.flag_entry(at, set, clear);
	if (changed && peers_.session != nullptr)
		peers_.session->mark_dirty("timeline entry flags updated");
	if (flagged || ids.empty())
		return;
	qarn_timeline_entry *entry = window.get(at);
	entry->playback_events.set_scrobble_status(ids, status);
	// Events added while the report was out are reported next.
	entry->update_scrobble_pending();
}

ret_t qarn_scrobbler::scrobble_playback_events(qarn_promise *promise, const qarn_playback_event_container &events)
{
	const std::vector<int32_t> ids = events.ids();
	for (const auto &service : services_) {
		if (is_held(*service))
			continue;
		if (ret_t not_ready = service->is_ready_to_scrobble()) {
			QARN_LOG(LOG_TIMELINE, log_severity::INFO)
				.append_cstr("Not scrobbling playback events : service is not ready (")
				.append_kv({"ret_code", code_name_of(not_ready)})
				.append_cstr(").  Scrobbling later.");
			continue;
		}
		peers_.timeline->set_orphan_playback_events_scrobble_status(ids, scrobble_status_t::Reporting);
		auto called = std::make_shared<bool>(false);
		qarn_scrobble_service_interface *by = service.get();
		ret_t started = service->report_orphaned_events(events, promise, [this, ids, called, by](const ret_t &result) {
			*called = true;
			return scrobble_playback_events_done(result, ids, *by);
		});
		if (!started)
			return {};
		// Not taken, or refused before anything was sent: the batch must
		// not stay marked as being reported.
		if (!*called)
			peers_.timeline->set_orphan_playback_events_scrobble_status(
				ids, started->get_code() == FAIL_BAD_DATA ? scrobble_status_t::Failed
									  : scrobble_status_t::Pending);
		if (started->get_code() != FAIL_UNSUPPORTED)
			return started;
	}
	return QARN_RET(FAIL_UNSUPPORTED, "No scrobble service could scrobble playback events");
}

ret_t qarn_scrobbler::scrobble_playback_events_done(const ret_t &result, const std::vector<int32_t> &ids,
						    qarn_scrobble_service_interface &service)
{
	if (!result) {
		QARN_LOG(LOG_TIMELINE, log_severity::INFO)
			.append_cstr("Scrobbled playback events from id ")
			.append_kv({"index", ids.front()})
			.append_cstr(" to id ")
			.append_kv({"index", ids.back()});
		last_success_.store(qarn_now());
		peers_.timeline->set_orphan_playback_events_scrobble_status(ids, scrobble_status_t::Scrobbled);
		return {};
	}
	if (is_final_scrobble_failure(result)) {
		QARN_LOG(LOG_TIMELINE, log_severity::WARN)
			.append_cstr("Failed to scrobble playback events due to bad data, will not try again (code=")
			.append_kv({"ret_code", code_name_of(result)})
			.append_cstr(")");
		peers_.timeline->set_orphan_playback_events_scrobble_status(ids, scrobble_status_t::Failed);
		return result;
	}
	QARN_LOG(LOG_TIMELINE, log_severity::INFO).append_cstr("Failed to scrobble playback events, will try again later");
	orphans_deferred_ = true;
	peers_.timeline->set_orphan_playback_events_scrobble_status(ids, scrobble_status_t::Pending);
	if (ret_has_any_code(result, HOST_NOT_REACHED))
		wait_for_host(service);
	return result;
}

bool qarn_scrobbler::has_pending_scrobbles(const qarn_timeline_entry_filter &filter)
{
	if (peers_.timeline == nullptr)
		return false;
	const timeline_lock_scope scope = peers_.timeline->get_entries().get_lock_scope(QARN_FFL);
	for (qarn_timeline_entries *window :
	     {&peers_.timeline->get_entries(), &peers_.timeline->get_unscrobbled_entries()})
		for (const qarn_timeline_entry &entry : *window)
			if (is_pending(&entry) && filter.matches(entry))
				return true;
	return false;
}

} // namespace qarn
