// The planner's life: construction, start-up, events, module data, the
// playback thread's question and the engine's answer.

#include "qarn/prefetch_planner/prefetch_planner.h"

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/rate_limiter.h"
#include "util/thread_role.h"

#include <google/protobuf/any.pb.h>

#include <array>

namespace qarn {
namespace {

// Delay before the prepare task runs again after the device comes online, a scheduler completes or
// a play-from setting changes.
constexpr duration_ns SOON = NS_PER_SEC;
constexpr duration_ns AFTER_PLAN_CHANGE = 10 * NS_PER_SEC;

// Failures of the prepare task that raise no device error: a network or
// scheduler that is not ready yet, a full cache, nothing to fetch.
constexpr std::array<ret_code_t, 16> IGNORED_CODES = {
	FAIL_CONNECT,	     FAIL_NOT_CONNECTED,   DNS_DOES_NOT_EXIST,	   DNS_ERROR,
	FAIL_TIMEOUT,	     FAIL_SOCKET_ERROR,	   FAIL_END_OF_FILE,	   FAIL_REQUEST_QUEUE_FULL,
	FAIL_CANCEL,	     FAIL_SHUTTING_DOWN,   T_FAIL_SERVER_ERROR,	   T_FAIL_TOO_MANY_REQUESTS,
	FAIL_UNAVAILABLE,    FAIL_DISKCACHE_FULL,  FAIL_MISS_DATA,	   FAIL_NO_TRACK_FOUND,
};

// The playback thread asks every tick: its reasons for saying no share one
// limit, so a stuck state writes one line per 5 s.
rate_limiter refusal_limiter(5 * NS_PER_SEC);

// Always returns false, so try_get_next_track can log and refuse in one return statement. The log
// level is tested before the limiter, so a message that would not be written does not use up the
// permit.
bool refuse(const char *message)
{
	if (log_enabled(LOG_PREFETCH, log_severity::DEBUG) && refusal_limiter.try_acquire())
		QARN_LOG(LOG_PREFETCH, log_severity::DEBUG).append_cstr(message);
	return false;
}

// The new instance has null peers and is disabled until qarn_init runs.
ret_t make_prefetch(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_prefetch>();
	return {};
}

// Returns a pointer into the event's own variant, valid only as long as the event, or null with
// error set. An event without data and one with the wrong type get different messages.
template <typename T>
const T *payload_of(const qarn_event &event, ret_t &error)
{
	if (std::holds_alternative<std::monostate>(event.data)) {
		error = QARN_RET(FAIL_BAD_DATA, "The event %s does not include any data", event_name(event.type));
		return nullptr;
	}
	const T *value = std::get_if<T>(&event.data);
	if (value == nullptr)
		error = QARN_RET(FAIL_BAD_DATA, "The event %s includes the wrong event data type.",
				 event_name(event.type));
	return value;
}

} // namespace

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const qarn_module_descriptor prefetch_module_descriptor{"prefetch", MODULE_PREFETCH, make_prefetch};

// The task's closure holds this, so the planner must outlive any run of the task. IGNORED_CODES
// has static storage, so the pointer handed over stays valid.
qarn_prefetch::qarn_prefetch()
	: qarn_prefetch_interface(MODULE_PREFETCH, "prefetch"),
	  task_(make_task_def(
		  TASK_NAME, PERIOD, PERIOD,
		  [this](qarn_task_interface *, qarn_promise *, time_point_ns now) { return prepare(now); },
		  DEVICE_ERROR_PREFETCH_SCHEDULER, 0, IGNORED_CODES.data(), IGNORED_CODES.size()))
{
}

// Peers are looked up before read_settings, which dereferences peers_.app. A failure to schedule
// the first run is only logged, so it does not fail the module's start.
ret_t qarn_prefetch::qarn_init(qarn_application *app)
{
	peers_.app = app;
	peers_.session = app->get_session();
	peers_.tasks = app->find<qarn_task_manager_interface>();
	peers_.channels = app->find<qarn_channel_store_interface>();
	peers_.track_db = app->find<qarn_track_db_interface>();
	peers_.soundzone = app->find<qarn_soundzone_interface>();
	peers_.timeline = app->find<qarn_timeline_interface>();
	peers_.metrics = app->find<qarn_metric_collector_interface>();
	peers_.playback = app->find<qarn_playback_interface>();
	peers_.diskcache = app->find<qarn_diskcache_interface>();
	peers_.future = app->find<qarn_scheduler_interface>();
	enabled_.store(true);
	read_settings();
	if (peers_.tasks != nullptr) {
		peers_.tasks->register_task(task_);
		if (ret_t ret = peers_.tasks->run_in(TASK_NAME, FIRST_RUN, QARN_FFL))
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
	}
	return {};
}

// Until this runs the rotation factor is 0.0, which makes allotment_cap zero. The allotment itself
// is not touched here.
void qarn_prefetch::read_settings()
{
	const qarn_config &config = peers_.app->get_config();
	prefetch_play_from_ = read_play_from();
	cache_max_rotation_factor_ =
		config.get_double("prefetch", "channel_change_burst", "cache_max_rotation_factor", nullptr, 1.0);
	use_burst_allotment_ = config.get_bool("prefetch", "use_burst_allotment", nullptr, true);
	use_post_burst_trickle_ = config.get_bool("prefetch", "use_post_burst_trickle", nullptr, true);
}

// Both keys must be true. With their defaults, false and true, the feature is off until
// prefetch_play_from is set, and allow_prefetch_play_from can veto it.
bool qarn_prefetch::read_play_from() const
{
	const qarn_config &config = peers_.app->get_config();
	return config.get_bool("prefetch", "prefetch_play_from", nullptr, false) &&
	       config.get_bool("prefetch", "allow_prefetch_play_from", nullptr, true);
}

// A missing application and a name outside the bitrate table both give NA.
bitrate_t qarn_prefetch::configured_bitrate() const
{
	if (peers_.app == nullptr)
		return bitrate_t::NA;
	const std::string name = peers_.app->get_config().get_string("bitrate", nullptr);
	return bitrate_names().find_value(name).value_or(bitrate_t::NA);
}

// The clean job's target size scaled by the configured factor, with the fraction cut off: a target
// of 1000 bytes and a factor of 0.25 give 250. Without a disk cache the cap is 0.
int64_t qarn_prefetch::allotment_cap() const
{
	if (peers_.diskcache == nullptr)
		return 0;
	return static_cast<int64_t>(static_cast<double>(peers_.diskcache->get_clean_job_target_bytes()) *
				    cache_max_rotation_factor_);
}

// Can only lower the allotment: with a cap of 500, 800 becomes 500 and 300 stays 300. A negative
// balance stays negative while the cap is not below it.
int64_t qarn_prefetch::update_cache_rotation_allotment()
{
	allotment_ = std::min(allotment_, allotment_cap());
	return allotment_;
}

ret_t qarn_prefetch::run_task_in(duration_ns delay)
{
	if (peers_.tasks == nullptr)
		return {};
	return peers_.tasks->run_in(TASK_NAME, delay, QARN_FFL);
}

// Runs of the prepare task are only scheduled from here, not made inline. Events with a missing or
// wrong payload return the error from payload_of and change nothing.
ret_t qarn_prefetch::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	ret_t error;
	switch (event.type) {
	case APP_ONLINE_STATE_CHANGED: {
		const bool *online = payload_of<bool>(event, error);
		if (online == nullptr)
			return error;
		return *online ? run_task_in(SOON) : ret_t{};
	}
	case CONFIG_CHANGED: {
		const auto *key = payload_of<qarn_event_config_key>(event, error);
		if (key == nullptr)
			return error;
		return handle_config_changed(key->key_path);
	}
	// Entries chosen for the previous engine state are dropped, along with any failure hold.
	case ENGINE_LOADED:
	case ENGINE_UNLOADED:
		reset_entries();
		return {};
	case PLAYBACK_SOURCE_CHANGED:
		// A new playback source starts with a full allotment, whatever was left or overdrawn
		// before.
		allotment_ = allotment_cap();
		stage1_prefetches_ = 0;
		stage2_prefetches_ = 0;
		return {};
	case SCHEDULER_COMPLETE:
		return run_task_in(SOON);
	// The latch stays set from the first write error until a clean job completes; a repeated error
	// changes nothing.
	case CLEAN_JOB_COMPLETE:
		write_error_latched_.store(false);
		return {};
	case DISKCACHE_WRITE_ERROR:
		write_error_latched_.store(true);
		return {};
	default:
		return {};
	}
}

// Keys arrive as full dotted paths, while the config getters take the parts separately. The burst
// and trickle switches are only stored and do not schedule a run; unknown keys are ignored.
ret_t qarn_prefetch::handle_config_changed(const std::string &key)
{
	const qarn_config &config = peers_.app->get_config();
	if (key == "prefetch.prefetch_play_from" || key == "prefetch.allow_prefetch_play_from") {
		prefetch_play_from_ = read_play_from();
		return run_task_in(SOON);
	}
	if (key == "prefetch.use_burst_allotment") {
		use_burst_allotment_ = config.get_bool("prefetch", "use_burst_allotment", nullptr, true);
	} else if (key == "prefetch.use_post_burst_trickle") {
		use_post_burst_trickle_ = config.get_bool("prefetch", "use_post_burst_trickle", nullptr, true);
	} else if (key == "prefetch.channel_change_burst.cache_max_rotation_factor") {
		cache_max_rotation_factor_ = config.get_double("prefetch", "channel_change_burst",
							       "cache_max_rotation_factor", nullptr, 1.0);
		// A lower factor trims the allotment at once. A higher one adds nothing until the playback
		// source changes.
		update_cache_rotation_allotment();
	} else if (key == "target_playback_plan_version" && peers_.tasks != nullptr) {
		return peers_.tasks->run_in_if_not_failed(TASK_NAME, AFTER_PLAN_CHANGE, QARN_FFL);
	}
	return {};
}

// Setting next_prefetch_time_ to 0 lifts a failure hold. The allotment is kept.
void qarn_prefetch::reset_entries()
{
	const std::lock_guard lock(mutex_);
	current_entry_.clear();
	next_entry_.clear();
	next_prefetch_time_ = 0;
	last_time_completed_.store(0);
	prefetch_count_ = 0;
}

// Unlike reset_entries, this leaves both entries and the hold in place but zeroes the allotment,
// which update_cache_rotation_allotment cannot raise again.
ret_t qarn_prefetch::qarn_reset(qarn_application *)
{
	last_time_completed_.store(0);
	prefetch_count_ = 0;
	allotment_ = 0;
	return {};
}

// The tests that need no lock come first. On success the prepared entry moves to the current slot
// and occupies it until done, clear_current_entry or reset_entries empties it, so one download is
// handed out at a time.
bool qarn_prefetch::try_get_next_track(time_point_ns now)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	if (!enabled_.load())
		return refuse("Not prefetching - Prefetch disabled");
	if (peers_.session != nullptr &&
	    (peers_.session->should_quit(false) || peers_.session->reinit_at_end_of_song.load()))
		return refuse("Not prefetching - player is about to quit");
	// A missing session counts as offline.
	if (peers_.session == nullptr || peers_.session->get_online_state() != qarn_session_interface::ONLINE)
		return refuse("Not prefetching - device not online");
	const std::unique_lock lock(mutex_, std::try_to_lock);
	if (!lock.owns_lock())
		return refuse("Not prefetching - ID mutex locked, waiting...");
	// Zero means no hold, and a call exactly at the hold's end passes. The wait is logged in
	// seconds: 90000000000 ns left is written as 90.
	if (next_prefetch_time_ != 0 && now < next_prefetch_time_) {
		if (log_enabled(LOG_PREFETCH, log_severity::DEBUG) && refusal_limiter.try_acquire())
			QARN_LOG(LOG_PREFETCH, log_severity::DEBUG)
				.append_cstr("Not prefetching -  Next prefetch time is not due until ")
				.append_kv({"wait_time", static_cast<double>(next_prefetch_time_ - now) / 1e9})
				.append_cstr(" s");
		return false;
	}
	if (!current_entry_.empty())
		return refuse("Currently prefetching, will not return a new track");
	if (next_entry_.empty())
		return refuse("Not prefetching - No entry available");
	current_entry_ = std::move(next_entry_);
	// A moved-from entry need not be empty, so it is cleared explicitly; otherwise the same track
	// could be handed out twice.
	next_entry_.clear();
	return true;
}

// Returns a copy made under the lock, so later changes to the slot do not reach the caller.
qarn_prefetch_entry qarn_prefetch::get_current_entry()
{
	const std::lock_guard lock(mutex_);
	return current_entry_;
}

qarn_prefetch_entry qarn_prefetch::get_next_entry()
{
	const std::lock_guard lock(mutex_);
	return next_entry_;
}

time_point_ns qarn_prefetch::get_next_prefetch_time()
{
	const std::lock_guard lock(mutex_);
	return next_prefetch_time_;
}

// Ids are compared by hash only. The emptiness test keeps an idle slot from matching an empty id.
bool qarn_prefetch::is_downloading(const qarn_track_id &track_id)
{
	const std::lock_guard lock(mutex_);
	return !current_entry_.empty() && current_entry_.track_id.get_hash() == track_id.get_hash();
}

void qarn_prefetch::clear_current_entry()
{
	const std::lock_guard lock(mutex_);
	current_entry_.clear();
}

// The event carries its own copy of the id, so it does not depend on the lifetime of track_id.
ret_t qarn_prefetch::fire_failed(const qarn_track_id &track_id, bool permanent, time_point_ns now)
{
	if (peers_.app == nullptr)
		return {};
	return peers_.app->fire_event(qarn_event{L_PREFETCH_DID_FAIL, now, QARN_FFL,
						 qarn_event_prefetch_failed{permanent, std::string(track_id.view())}});
}

// A set result means failure. Success is counted and debited, a busy worker is only logged, a
// shutdown fires a non-permanent failure, and any other code also starts the hold and is returned
// to the caller.
ret_t qarn_prefetch::done(const qarn_track_id &track_id, const prefetch_outcome &outcome)
{
	const std::string id(track_id.view());
	QARN_LOG(LOG_PREFETCH, log_severity::INFO)
		.append_cstr("qarn_prefetch::done, id: '")
		.append_kv({"track_id", id})
		.append_cstr("', status: '")
		.append_kv({"ret_string", ret_to_string(outcome.result)})
		.append_cstr("', prefetched_bytes: ")
		.append_kv({"total_size", outcome.total_size})
		.append_cstr(" prefetch_count: '")
		.append_kv({"prefetch_count", prefetch_count_})
		.append_cstr("'");
	// The slot is freed before events fire and the task is run, so both find the planner idle.
	clear_current_entry();
	const time_point_ns now = qarn_now();
	ret_t error;
	if (!outcome.result) {
		if (!track_id.empty()) {
			++prefetch_count_;
			last_time_completed_.store(now);
			// The last debit may overdraw: with 3145728 bytes left, a download of unknown size
			// takes 5242880 and leaves -2097152. After that nothing more is debited.
			if (allotment_ > 0) {
				int64_t debit = outcome.total_size;
				if (debit <= 0) {
					QARN_LOG(LOG_PREFETCH, log_severity::WARN)
						.append_cstr("unexpected resource size: '")
						.append_kv({"prefetch_resource_size", outcome.total_size})
						.append_cstr("'");
					debit = UNKNOWN_SIZE_DEBIT;
				}
				allotment_ -= debit;
			}
			if (peers_.metrics != nullptr)
				peers_.metrics->get_metrics().families().prefetch_tracks_total.Increment();
			if (peers_.app != nullptr)
				if (ret_t fired = peers_.app->fire_event_with_string(L_PREFETCH_DID_COMPLETE, now, QARN_FFL, id))
					QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);
		}
	} else if (ret_has_code(outcome.result, FAIL_BUSY)) {
		// The engine's worker was busy: nothing was tried, so nothing is held.
		QARN_LOG_FAILURE(outcome.result, LOG_OFFLINE, log_severity::INFO);
	} else if (ret_has_code(outcome.result, FAIL_SHUTTING_DOWN)) {
		if (ret_t fired = fire_failed(track_id, false, now))
			QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);
	} else {
		error = ret_chain(outcome.result,
				  QARN_RET(FAIL, "!! PREFETCH FAILED !! track_id: '%s' prefetch_count: %d", id,
					   prefetch_count_));
		if (!track_id.empty()) {
			if (ret_has_code(outcome.result, T_FAIL_UNAVAILABLE_LEGAL_REASONS) && peers_.track_db != nullptr)
				(void)peers_.track_db->sync_track(track_id);
			// Only FAIL_NOT_FOUND marks the track as permanently failed.
			const bool permanent = ret_has_code(outcome.result, FAIL_NOT_FOUND);
			if (permanent)
				QARN_LOG(LOG_PREFETCH, log_severity::WARN)
					.append_kv({"message", "Marking track as permanently failed"})
					.append_cstr(" track id: ")
					.append_kv({"track_id", id});
			if (ret_t fired = fire_failed(track_id, permanent, now))
				QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);
		}
		// Taken after the event has fired and released at the end of this branch, before run_now:
		// the mutex is not recursive, so a callback into a locking method would deadlock. A
		// failure at 1000 s blocks hand-outs until 1600 s.
		const std::lock_guard lock(mutex_);
		next_prefetch_time_ = now + FAILURE_HOLD;
	}
	// Planning runs again after every outcome, and its error is chained to the download's.
	ret_t run = peers_.tasks != nullptr ? peers_.tasks->run_now(TASK_NAME, QARN_FFL) : ret_t{};
	return ret_chain(error, std::move(run));
}

// Only the completion time, count and allotment are saved; entries, hold and stage counters are
// not.
ret_t qarn_prefetch::pack_data(google::protobuf::Any *any)
{
	prefetch_module_data data;
	{
		const std::lock_guard lock(mutex_);
		to_timestamp(last_time_completed_.load(), *data.mutable_last_time_prefetch_completed());
		data.set_prefetch_count(prefetch_count_);
		data.set_cache_rotation_bytes_allotment(allotment_);
	}
	if (any == nullptr || qarn_pack_from(*any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

// Parsing into a local message first leaves the state unchanged on failure. The allotment is
// restored as saved, without applying the current cap.
ret_t qarn_prefetch::unpack_data(const google::protobuf::Any &any)
{
	prefetch_module_data data;
	if (qarn_unpack_to(any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	const std::lock_guard lock(mutex_);
	last_time_completed_.store(from_timestamp(data.last_time_prefetch_completed()));
	prefetch_count_ = data.prefetch_count();
	allotment_ = data.cache_rotation_bytes_allotment();
	return {};
}

} // namespace qarn
