// The plan's future: acceptance of a new plan, the rebuild of the future
// from it, the provider operations that answer from it or from the
// scheduler, and the module's events.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/playback_interface.h"
#include "qarn/playback_plan/plan_acceptance.h"
#include "qarn/playback_plan/plan_events.h"
#include "qarn/timeline/timeline_interface.h"
#include "util/thread_role.h"

namespace qarn {

// Says who answers the provider operations on this call. It reads the atomic copy, so the playback
// thread can ask without touching selector_. With no fallback peer, the plan's own future answers
// even when the fallback is selected. A fallback that is this very object is refused too, or
// get_future and its siblings would call themselves without end.
bool qarn_playback_plan::uses_fallback() const
{
	return fallback_selected_.load() && peers_.fallback != nullptr && peers_.fallback != this;
}

// The variant and its atomic copy change together here. The init and active states both store
// false, so before the first plan the module's own, still empty, future answers rather than the
// scheduler's.
void qarn_playback_plan::set_selector(qarn_future_provider_state state)
{
	QARN_ASSERT_APPLICATION_THREAD();
	selector_ = state;
	fallback_selected_.store(std::holds_alternative<future_provider_fallback>(state));
}

// Takes ownership and destroys the previous decorator. Entries already in the future are not
// passed through the new one here; that takes redecorate_future or a rebuild.
void qarn_playback_plan::set_entry_decorator(std::unique_ptr<qarn_timeline_entry_decorator> decorator)
{
	entry_decorator_ = std::move(decorator);
}

// The choice is made anew on each call and no lock is taken: a caller takes the lock scope of the
// entries it gets, and a reference kept across a selector change still names the earlier
// provider's entries.
qarn_timeline_entries &qarn_playback_plan::get_future()
{
	return uses_fallback() ? peers_.fallback->get_future() : future_;
}

bool qarn_playback_plan::is_future_ready()
{
	if (uses_fallback())
		return peers_.fallback->is_future_ready();
	const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
	return future_.get_count() > 0;
}

// The future fits only when its first entry sits exactly at the asked position: with a first entry
// at 7, asking for 7 gives true and asking for 8 gives false. The count is tested first, so an
// empty future is never asked for its first position.
bool qarn_playback_plan::is_future_applicable(int32_t play_pos)
{
	if (uses_fallback())
		return peers_.fallback->is_future_applicable(play_pos);
	const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
	return future_.get_count() > 0 && future_.get_first_play_pos() == play_pos;
}

// place and delay_seconds matter only to the fallback. The plan's own rebuild is posted without
// delay, and success means it was posted, not that entries exist.
ret_t qarn_playback_plan::request_new_future(qarn_ffl place, double delay_seconds)
{
	if (uses_fallback())
		return peers_.fallback->request_new_future(place, delay_seconds);
	// The playback thread asks too: the rebuild runs on the application loop.
	if (peers_.app == nullptr)
		return {};
	return peers_.app->post(
		[this, alive = std::weak_ptr<int>(alive_)]() -> ret_t {
			// The posted call can outlive the module, so the weak reference is tested before
			// anything is reached through this.
			if (!alive.expired())
				populate_future(std::nullopt);
			return {};
		},
		QARN_FFL);
}

// A reply of an earlier session counts as success and its plan is dropped. The deferred reply is
// retried in every case, even when this plan was dropped or rejected, and the value returned
// speaks of this plan alone.
ret_t qarn_playback_plan::post_playback_plan(const playback_plan &plan, time_point_ns fetched_at,
					     const plan_session_mark &sent_under, qarn_ffl)
{
	// The scrobbler's reports bring a plan: what waited for them goes next.
	ret_t r = is_reply_of_current_session(sent_under, "report_playback_events")
			  ? post_playback_plan(fetched_playback_plan{plan, fetched_at}, std::nullopt)
			  : ret_t{};
	retry_deferred_reply();
	return r;
}

bool qarn_playback_plan::is_reply_of_current_session(const plan_session_mark &sent_under, const char *reply)
{
	// A request sent before any session was known may have made the first
	// one taken over after it: its reply is that session's, and no later
	// one's.
	const uint64_t taken_since = sessions_taken_ - sent_under.sessions_taken;
	// With a session id in the mark, only equality with the current one counts. Without one, the
	// counter decides: a request marked at 0 is accepted while sessions_taken_ is 0 or 1, and
	// dropped once a second session makes it 2.
	if (sent_under.session_id ? sent_under.session_id == playback_session_id_ : taken_since <= 1)
		return true;
	PLAN_EVENT_WITH(log_severity::INFO, "reply_of_previous_session_dropped",
			(nlohmann::json{{"reply", reply},
					{"sent_under_session_id", optional_json(sent_under.session_id)},
					{"sessions_taken_since", taken_since},
					{"playback_session_id", optional_json(playback_session_id_)}}));
	return false;
}

void qarn_playback_plan::take_session(const std::optional<std::string> &id)
{
	// Compared before the assignment below, as it needs the old id. Repeating the current id or
	// clearing it does not count, but taking an id after a clear does: A, A, none, A leaves the
	// counter at 1, 1, 1, 2.
	if (id && id != playback_session_id_)
		++sessions_taken_;
	playback_session_id_ = id;
}

// Runs in a fixed order: acceptance, storing the plan, rebuilding the future, then syncing the
// player, so that the sync finds the new entries. An absent plan skips the acceptance rule and
// empties the future unless transition_to supplies an item.
ret_t qarn_playback_plan::post_playback_plan(std::optional<fetched_playback_plan> plan,
					     std::optional<playback_item> transition_to, bool status_said_last)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (plan) {
		// After a transfer the new session's versions start anew: the old
		// session's plan is no measure for them.
		static const std::optional<fetched_playback_plan> none;
		const std::optional<fetched_playback_plan> &held =
			plan_session_id_ == playback_session_id_ ? fetched_playback_plan_ : none;
		// A rejection returns before anything is changed: the held plan, the future and the pause
		// state stay as they were, and transition_to is not played. The current_version logged is
		// that of the stored plan, even when it belongs to another session and was not used as the
		// measure.
		if (ret_t rejected = should_apply_new_playback_plan(held, plan->plan, peers_.scrobbler)) {
			PLAN_EVENT_WITH(log_severity::INFO, "plan_rejected",
					(nlohmann::json{{"reason", error_text(rejected)},
							{"version", plan->plan.version},
							{"item_count", plan->plan.items.size()},
							{"current_version", fetched_playback_plan_
										    ? nlohmann::json(fetched_playback_plan_->plan.version)
										    : nlohmann::json(nullptr)}}));
			return rejected;
		}
		fetched_playback_plan_ = std::move(plan);
		// Stored together with the plan, as the choice of held above relies on the pair matching.
		plan_session_id_ = playback_session_id_;
	} else {
		fetched_playback_plan_.reset();
	}
	PLAN_EVENT_WITH(log_severity::INFO, "plan_accepted",
			fetched_playback_plan_ ? nlohmann::json(fetched_playback_plan_->plan) : nlohmann::json(nullptr));
	populate_future(transition_to);
	if (peers_.playback != nullptr) {
		peers_.playback->request_timeline_sync();
		// An item to play always unpauses, whatever the plan's status says. Otherwise the status
		// reaches the player only while plan_paused_applied_ is false, so later plans do not
		// override a pause or resume made since.
		if (transition_to)
			QARN_LOG_RET(peers_.playback->set_paused(false, QARN_FFL), LOG_CORVO, log_severity::ERROR);
		else if (fetched_playback_plan_ && fetched_playback_plan_->plan.status && !plan_paused_applied_ &&
			 status_said_last)
			QARN_LOG_RET(peers_.playback->set_paused(fetched_playback_plan_->plan.status->paused, QARN_FFL),
				     LOG_CORVO, log_severity::ERROR);
	}
	// Set on each pass that was not rejected, even if no status was applied. A first plan accepted
	// with status_said_last false therefore also uses up the alignment.
	plan_paused_applied_ = true;
	return {};
}

// Rebuilds future_ from one of three sources: the given item, which wins and works even without a
// held plan; nothing, which clears the future; or the held plan. The generators also get the
// timeline's entries and the started ids. Their failures are only logged, as the entry count found
// afterwards decides who provides the future.
void qarn_playback_plan::populate_future(const std::optional<playback_item> &item)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const started_id_set started(started_item_ids_.begin(), started_item_ids_.end());
	qarn_timeline_entries *timeline = peers_.timeline != nullptr ? &peers_.timeline->get_entries() : nullptr;
	// Stands in for the played entries when there is no timeline module, so the generators get a
	// valid reference either way.
	qarn_timeline_entries empty_timeline(0, "no_timeline");
	qarn_timeline_entries &played = timeline != nullptr ? *timeline : empty_timeline;
	if (item) {
		QARN_LOG_FAILURE(populate_future_from_item(fetched_playback_plan_ ? &*fetched_playback_plan_ : nullptr,
							   played, future_, started, *item, qarn_now(),
							   entry_decorator_.get()),
				 LOG_CORVO, log_severity::ERROR);
	} else if (!fetched_playback_plan_) {
		PLAN_EVENT_WITH(log_severity::INFO, "populate_future",
				(nlohmann::json{{"source", "none"}, {"entry_count", 0}}));
		{
			// The inner scope releases the lock before on_future_empty, which may change the
			// selector or schedule a task.
			const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
			future_.clear();
		}
		on_future_empty();
		return;
	} else {
		QARN_LOG_FAILURE(populate_future_from_playback_plan(*fetched_playback_plan_, played, future_, started,
								    qarn_now(), entry_decorator_.get()),
				 LOG_CORVO, log_severity::ERROR);
	}
	int32_t count = 0;
	{
		// The count and the logged ids are read under one lock, so they describe the same future.
		// Only the copied count is used after the lock is released.
		const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
		count = future_.get_count();
		PLAN_EVENT_WITH(log_severity::INFO, "populate_future",
				(nlohmann::json{{"source", "playback_plan"},
						{"entry_count", count},
						{"plan_version", fetched_playback_plan_
									 ? nlohmann::json(fetched_playback_plan_->plan.version)
									 : nlohmann::json(nullptr)},
						{"entry_ids", [this] {
							 nlohmann::json ids = nlohmann::json::array();
							 for (const qarn_track_id &id : future_.get_track_ids())
								 ids.push_back(id.c_str());
							 return ids;
						 }()}}));
	}
	if (count > 0) {
		// This is also the way back from the scheduler: a single entry is enough to put the plan
		// in charge again. A fall-back task still waiting is not cancelled, since it checks the
		// future itself.
		set_selector(future_provider_active{});
		if (peers_.tasks != nullptr)
			(void)peers_.tasks->run_now(TASK_FETCH_METADATA, QARN_FFL);
		return;
	}
	on_future_empty();
}

// Decides by selector and connection. Already on the fallback, nothing happens. CONNECTING counts
// as not connected: in the init state the selector then stays as it is, while in the active state
// the scheduler takes over at once. In the three connected states the switch is left to
// TASK_FALL_BACK.
void qarn_playback_plan::on_future_empty()
{
	if (std::holds_alternative<future_provider_fallback>(selector_))
		return;
	const vesk_connection_state state = get_vesk_state();
	const bool connected = state == vesk_connection_state::CONNECTED_INACTIVE_CLIENT ||
			       state == vesk_connection_state::CONNECTED_TRANSFERRING ||
			       state == vesk_connection_state::CONNECTED_ACTIVE_CLIENT;
	// Before any plan played, a connection not (yet) made hands over when
	// its attempt fails.
	if (!connected) {
		if (std::holds_alternative<future_provider_active>(selector_))
			set_selector(future_provider_fallback{});
		return;
	}
	// Connected, yet the plan yields nothing (an index outside its items, a
	// session without a plan, a transfer that never completes), the first
	// plan as much as a later one: the zone must not stay silent until the
	// service mends it. Asked again and again while it stays empty, the
	// wait is not pushed back.
	if (peers_.tasks != nullptr)
		QARN_LOG_FAILURE(peers_.tasks->run_in_if_sooner(TASK_FALL_BACK, EMPTY_FUTURE_WAIT, QARN_FFL),
				 LOG_PLAYBACK_PLAN, log_severity::WARN);
}

// The end of the wait begun in on_future_empty. A plan may have filled the future meanwhile, so
// emptiness is checked again and a filled future keeps its provider. The promise is resolved on
// both paths.
void qarn_playback_plan::fall_back_on_empty_future(qarn_promise *promise)
{
	bool empty = false;
	{
		const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
		empty = future_.get_count() == 0;
	}
	if (empty && !std::holds_alternative<future_provider_fallback>(selector_)) {
		PLAN_EVENT_WITH(log_severity::WARN, "empty_future_fallback",
				(nlohmann::json{{"vesk_state", vesk_connection_state_name(get_vesk_state())},
						{"plan_version", fetched_playback_plan_
									 ? nlohmann::json(fetched_playback_plan_->plan.version)
									 : nlohmann::json(nullptr)}}));
		set_selector(future_provider_fallback{});
	}
	promise->resolve({});
}

// Plays the item before the current one from the held plan, without asking for a new plan or
// touching the pause state. Success is also returned when there is no plan, timeline or previous
// item, so the result does not tell whether a skip took place.
ret_t qarn_playback_plan::skip_to_previous()
{
	if (!fetched_playback_plan_ || peers_.timeline == nullptr)
		return {};
	std::optional<playback_item> previous = find_previous_item(fetched_playback_plan_->plan,
								   peers_.timeline->get_entries());
	if (!previous)
		return {};
	populate_future(previous);
	if (peers_.playback != nullptr)
		peers_.playback->request_timeline_sync();
	return {};
}

void qarn_playback_plan::redecorate_future()
{
	// Held over the whole pass, because the playback thread may read these entries while they are
	// being changed.
	const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
	decorate_entries(entry_decorator_.get(), future_);
}

ret_t qarn_playback_plan::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// Handled before the enabled check, since a configuration change is what can switch a disabled
	// module on.
	if (event.type == CONFIG_CHANGED)
		return on_config_changed(event.get_data<qarn_event_config_key>().key_path);
	if (!enabled_)
		return {};
	return on_enabled_event(event);
}

ret_t qarn_playback_plan::on_config_changed(const std::string &key)
{
	if (key == "target_playback_plan_version") {
		if (peers_.session != nullptr)
			set_enabled(playback_plan_enabled(peers_.session->get_config()));
	} else if (key == "vesk_host") {
		PLAN_EVENT_WITH(log_severity::INFO, "vesk_host_changed",
				(nlohmann::json{{"has_vesk_connection",
						 playback_client_ && playback_client_->get_connection_state() != 0}}));
		if (playback_client_)
			playback_client_->close();
	} else if (key == "bitrate") {
		update_entry_decorator();
	} else if (key == "playback_plan.force_transfer_playback_to_self") {
		if (peers_.tasks != nullptr)
			return peers_.tasks->run_now_if_not_failed(TASK_TRANSFER, QARN_FFL);
	} else if (key == "display_name" || key == "device_type") {
		// Tested here because configuration changes also arrive while the module is disabled.
		if (enabled_)
			populate_client_info();
	}
	return {};
}

ret_t qarn_playback_plan::on_enabled_event(const qarn_event &event)
{
	switch (event.type) {
	case TRACK_STARTED:
		// These ids are what populate_future later hands to the generators as already started.
		record_started_item(event.get_data<qarn_event_track_started>().item_id);
		return {};
	case SOUNDZONE_ID_CHANGED:
		reset();
		return {};
	case APP_ONLINE_STATE_CHANGED:
		// Acts only on a change to online; going offline, or an event without a bool, does nothing
		// here.
		if (const bool *online = std::get_if<bool>(&event.data); online != nullptr && *online && peers_.tasks)
			(void)peers_.tasks->run_now(TASK_CONNECT, QARN_FFL);
		return {};
	case SHUTDOWN_INITIALIZED:
		on_shutdown_initialized();
		return {};
	case L_UPDATE_DEVICE:
		populate_client_info();
		return {};
	case VOLUME_CHANGED:
		if (peers_.playback != nullptr)
			report_volume(peers_.playback->get_volume());
		return {};
	case PLAY_MODE_CHANGED:
		update_entry_decorator();
		if (peers_.session != nullptr)
			report_play_mode(peers_.session->get_play_mode());
		return {};
	case PLAYBACK_SOURCE_CHANGED:
		// The decorator is brought up to date first, as redecorate_future applies whichever one is
		// held at that moment.
		update_entry_decorator();
		redecorate_future();
		return {};
	case TRACK_POSITION_UPDATED: {
		const auto &position = event.get_data<qarn_event_position>();
		// An update that leaves the position where it was covers no stretch of playback and is not
		// reported.
		if (position.position != position.previous_position)
			report_playback_position(position.previous_position, position.position);
		return {};
	}
	case TRACK_CACHE_STATUS_UPDATED: {
		const std::string *text = std::get_if<std::string>(&event.data);
		const auto *track = std::get_if<qarn_event_track>(&event.data);
		// The event may carry the id as plain text or inside a track record. Any other payload
		// gives an empty id and ends in the warning below.
		const qarn_track_id id(text != nullptr ? *text : track != nullptr ? track->track_id : std::string());
		if (id.empty()) {
			QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::WARN)
				.append_cstr("Empty id in cache_status_updated event - should not happen");
			return {};
		}
		// One lock spans the lookup and the decoration, so the future cannot change in between. A
		// single matching track sends all entries through the decorator again.
		const timeline_lock_scope lock = future_.get_lock_scope(QARN_FFL);
		if (future_.get_track_ids().contains(id))
			decorate_entries(entry_decorator_.get(), future_);
		return {};
	}
	case AUTHENTICATION_DONE:
		return peers_.tasks != nullptr ? peers_.tasks->run_now(TASK_ACQUIRE_TOKEN, QARN_FFL) : ret_t{};
	default:
		return {};
	}
}

// The final position is reported before the client is closed. The player gives seconds and the
// report takes nanoseconds, so 12.5 becomes 12,500,000,000.
void qarn_playback_plan::on_shutdown_initialized()
{
	const bool report = should_report_final_position();
	PLAN_EVENT_WITH(log_severity::INFO, "shutdown_initialized",
			(nlohmann::json{{"should_report_final_position", report},
					{"has_vesk_connection",
					 playback_client_ && playback_client_->get_connection_state() != 0},
					{"playback_session_id", optional_json(playback_session_id_)},
					{"has_playback_token", playback_token_.valid}}));
	if (report && peers_.playback != nullptr)
		report_final_position(static_cast<duration_ns>(peers_.playback->get_position_in_entry() * 1e9));
	if (playback_client_)
		playback_client_->close();
}

} // namespace qarn
