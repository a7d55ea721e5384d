// The module's life: construction, start-up, events, module data, tasks and
// the file operations it drives on the loop.

#include "qarn/track_db_module/track_db.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/fetch_track.h"
#include "qarn/config.h"
#include "qarn/diskcache_cleaner/clean_module.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/slow_timer.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/socket/diskio.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/content_provider.h"
#include "qarn/util/promise.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <google/protobuf/any.pb.h>

namespace qarn {
namespace {

// Runs the track database as a module on the application loop, with files_ doing the file work.
// The constructor only prepares an empty database and the task table; qarn_init then looks up the
// peer modules, builds files_ with real paths, registers the tasks and opens the files. From then
// on work arrives as periodic tasks, as events, or through the hooks that files_ calls back.
// Changes of provider, bitrate or cache key all pass through update_flagged_key, and a changed
// setting goes through handle_config_change. An empty ret_t means success throughout.
constexpr duration_ns DAY = 86400 * NS_PER_SEC;
constexpr duration_ns REOPEN_DELAY = NS_PER_SEC;

// Used in both directions, by pack_data and unpack_data, so a number outside 1 to 4 is neither
// written nor taken in: 3 stays 3, while 0 and 5 become NA.
bitrate_t bitrate_from_data(int value)
{
	return value >= 1 && value <= 4 ? static_cast<bitrate_t>(value) : bitrate_t::NA;
}

bitrate_t bitrate_setting(const qarn_config &config)
{
	// What the engine stores under: a key of no bitrate would flag no
	// cached track offline, and offline nothing would play.
	return stored_bitrate(bitrate_names().find_value(config.get_string("bitrate", nullptr)).value_or(bitrate_t::NA));
}

// An absent, zero or negative window takes the built-in value, and so does
// one beyond a century: the window is added to the time a track was synced,
// which a longer one would carry past what a time point can hold.
duration_ns offline_window_setting(const qarn_config &config)
{
	constexpr int64_t builtin_secs = 2592000;
	// 100 * 365 * 86400 is 3,153,600,000 seconds, too large for 32 bits. In nanoseconds it is
	// about 3.15e18, which a signed 64-bit count (up to about 9.22e18) holds with room for a
	// present-day time added to it.
	constexpr int64_t max_secs = 100 * 365 * (NS_PER_DAY / NS_PER_SEC);
	const int64_t secs = config.get_int64("track_db_max_allowed_offline_secs", nullptr);
	// The range is checked in seconds, before the multiplication, so the product cannot overflow.
	if (secs > 0 && secs <= max_secs)
		return secs * NS_PER_SEC;
	QARN_LOG(LOG_TRACKDB, log_severity::NOTICE)
		.append_string(fmt::sprintf("Setting track_db_max_allowed_offline_secs is %d, using %d seconds", secs,
					    builtin_secs));
	return builtin_secs * NS_PER_SEC;
}

// The track id an event carries, in whichever payload form it comes.
const std::string *track_id_of(const qarn_event &event)
{
	// The returned pointer points into the event and is good only as long as the event is; work
	// that runs later must copy the id. Null means the payload is of another type.
	if (const auto *text = std::get_if<std::string>(&event.data))
		return text;
	if (const auto *track = std::get_if<qarn_event_track>(&event.data))
		return &track->track_id;
	if (const auto *started = std::get_if<qarn_event_track_started>(&event.data))
		return &started->track_id;
	return nullptr;
}

} // namespace

// files_ starts with empty paths and empty hooks so that it is never null: the getters in the
// header dereference it without a check, even before qarn_init.
qarn_track_db::qarn_track_db(qarn_application *)
	: qarn_track_db_interface(MODULE_TRACK_DB, "track_db"),
	  files_(std::make_unique<qarn_track_db_files>(track_db_paths{}, track_db_files_hooks{})),
	  flagged_image_key_(resource_type::ALBUM_IMAGE, content_provider_id::NONE, bitrate_t::NA, "")
{
	define_tasks();
}

qarn_track_db::~qarn_track_db() = default;

// Builds the definitions without registering them. The bodies capture this and use peers that are
// still null here, so they may run only after qarn_init.
void qarn_track_db::define_tasks()
{
	struct plan {
		const char *name;
		duration_ns period;
		duration_ns retry;
		int32_t device_error;
		std::vector<ret_code_t> success;
		qarn_task_fn fn;
	};
	// Result codes a task body may return without the run counting as a failure.
	const std::vector<ret_code_t> unavailable{FAIL_UNAVAILABLE, FAIL_SHUTTING_DOWN};
	const std::vector<ret_code_t> read_only{FAIL_READ_ONLY};
	const plan plans[] = {
		{CHECK_INTEGRITY_TASK, 365 * DAY, 365 * DAY, DEVICE_ERROR_TRACK_DB_MARK_DELETE, unavailable,
		 [this](qarn_task_interface *, qarn_promise *, time_point_ns) {
			 // The periodic run does nothing for files that are not marked corrupt. The check that
			 // matters is the one requested through the first hook of make_hooks.
			 if (!files_->is_corrupt())
				 return ret_t{};
			 const qarn_timer timer(QARN_FFL, NS_PER_SEC, "check_integrity");
			 // The result of the check is what the task reports, even when the reopening below
			 // fails; open_files arranges its own retries for FAIL_AGAIN.
			 ret_t ret = files_->check_integrity();
			 // A rebuild may leave the files to a retry.
			 if (!files_->is_open())
				 (void)open_files(1);
			 return ret;
		 }},
		{MARK_DELETE_TASK, 600 * NS_PER_SEC, 20 * NS_PER_SEC, DEVICE_ERROR_TRACK_DB_MARK_DELETE, unavailable,
		 [this](qarn_task_interface *, qarn_promise *, time_point_ns) { return mark_delete_body(); }},
		{GARBAGE_COLLECT_TASK, DAY / 2, 20 * NS_PER_SEC, DEVICE_ERROR_TRACK_DB_GARBAGE_COLLECT, unavailable,
		 [this](qarn_task_interface *, qarn_promise *, time_point_ns) {
			 // Stops before the index is sorted or compacted. FAIL_UNAVAILABLE is among this
			 // task's accepted codes, so a loading collection is no device error.
			 if (collection_db_ != nullptr && collection_db_->is_any_collection_loading())
				 return QARN_RET(FAIL_UNAVAILABLE, "A collection is loading.");
			 return garbage_collect();
		 }},
		{WRITEBACK_TASK, 60 * NS_PER_SEC, 60 * NS_PER_SEC, DEVICE_ERROR_DISK_FAILURE_FLUSH, read_only,
		 [this](qarn_task_interface *, qarn_promise *promise, time_point_ns) { return writeback_index(promise); }},
		{INVENTORY_TASK, DAY, DAY, DEVICE_ERROR_INVENT_INVENTORY, read_only,
		 [this](qarn_task_interface *task, qarn_promise *promise, time_point_ns) {
			 return invent_inventory_body(task, promise);
		 }},
		{UPDATE_TRACK_TASK, 60 * NS_PER_SEC, 120 * NS_PER_SEC, 0, {FAIL_READ_ONLY, FAIL_UNAVAILABLE},
		 [this](qarn_task_interface *task, qarn_promise *promise, time_point_ns now) {
			 return update_track_body(task, promise, now);
		 }},
	};
	// The loop is bounded by tasks_, not by plans, so the two must have the same number of rows. A
	// new task needs a row above and a larger array in the header.
	for (size_t i = 0; i < tasks_.size(); ++i) {
		const plan &p = plans[i];
		tasks_[i] = make_task_def(p.name, p.period, p.retry, p.fn, p.device_error, 0, p.success.data(),
					  p.success.size());
	}
}

// The hooks are given by position, so their order must match the fields of track_db_files_hooks:
// integrity check, cache wipe, writable state, clearing of the stores. They capture this, which is
// sound because the module owns files_.
track_db_files_hooks qarn_track_db::make_hooks()
{
	return {
		[this] { log_task_request(run_task_now(CHECK_INTEGRITY_TASK, QARN_FFL)); },
		[this] {
			// Posted instead of called, so that the wipe does not run nested inside the files_
			// call that raised the hook. If posting fails, the failure is logged and no wipe
			// follows.
			const ret_t posted = app_->post(
				[this] {
					wipe_disk_cache();
					return ret_t{};
				},
				QARN_FFL);
			QARN_LOG_FAILURE(posted, LOG_CORVO, log_severity::ERROR);
		},
		[this](bool writable, const std::string &message) {
			// One device error stands for the writable state: true clears it, false sets it with
			// the message.
			if (error_set_ == nullptr)
				return;
			const ret_t ret = writable ? error_set_->do_clear_error(DEVICE_ERROR_TRACK_DB_WRITE, "")
						   : error_set_->set_error(DEVICE_ERROR_TRACK_DB_WRITE, message);
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
		},
		[this] { clear_stores(); },
	};
}

// For requests whose failure must not fail the caller: the error is logged and dropped.
void qarn_track_db::log_task_request(const ret_t &ret) const
{
	QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
}

// Without a task manager this reports success and runs nothing, so callers such as
// mark_all_not_offline still succeed.
ret_t qarn_track_db::run_task_now(const char *name, qarn_ffl ffl)
{
	if (task_manager_ == nullptr)
		return {};
	return task_manager_->run_now(name, ffl);
}

// Reads all the cached settings again, whichever one changed. The bitrate and the disk cache
// switch are not among them: qarn_init and handle_config_change treat those separately, because
// changing them affects stored tracks.
void qarn_track_db::read_settings()
{
	const qarn_config &config = app_->get_config();
	filter_explicit_ = config.get_bool("filter_explicit", nullptr);
	const track_update_cycles cycles = track_update_cycles::from_config(config);
	full_update_cycle_ = cycles.full;
	boost_update_cycle_ = cycles.boost;
	max_allowed_offline_ = offline_window_setting(config);
}

ret_t qarn_track_db::qarn_init(qarn_application *app)
{
	// A second start would replace files_ while its files are open, so it is refused.
	if (files_->is_open())
		return QARN_RET(FAIL, "Track DB already initialized");
	app_ = app;
	task_manager_ = app->find<qarn_task_manager_interface>();
	collection_db_ = app->find<qarn_collection_db_interface>();
	timeline_ = app->find<qarn_timeline_interface>();
	diskcache_ = app->find<qarn_diskcache_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	scheduler_ = app->find<qarn_scheduler_interface>();
	error_set_ = app->find<qarn_error_set_interface>();
	cmds_ = app->find<qarn_cmd_interface>();
	cleaner_ = app->find<qarn_clean_mod>();
	fetch_peers_ = {app,
			app->get_session(),
			app->find<qarn_auth_interface>(),
			this,
			soundzone_,
			task_manager_,
			scheduler_,
			{app->find<qarn_request_manager_interface>(), app->find<qarn_metric_collector_interface>(),
			 app->get_session()}};

	// With a session the six paths come from its state files and the directory stays empty and
	// unused. Without one they all lie in the configured cache directory.
	const qarn_session_interface *session = app->get_session();
	const std::string directory =
		session != nullptr ? std::string() : app->get_config().get_string("diskcache_dir", nullptr, "cache");
	track_db_paths paths = session != nullptr
				       ? track_db_paths{session->get_state_file_path("track_db"),
							session->get_state_file_path("track_index"),
							session->get_state_file_path("track_db_tmp"),
							session->get_state_file_path("track_index_tmp"),
							session->get_state_file_path("track_index_next"),
							session->get_state_file_path("track_index_journal")}
				       : track_db_paths::in_directory(directory);
	// Replaces the constructor's empty instance. The peers are looked up before this, so the hooks
	// find them set from the first call on.
	files_ = std::make_unique<qarn_track_db_files>(std::move(paths), make_hooks());

	// Before open_files, so that an integrity check requested during opening finds its task
	// registered.
	register_tasks();
	read_settings();

	// Only a missing bitrate is filled in from the settings. One already in the key, such as one
	// set by unpack_data, is kept, and so is the provider below.
	if (flagged_key_.get_bitrate() == bitrate_t::NA)
		flagged_key_.set_bitrate(bitrate_setting(app->get_config()));
	const auto zone_provider = static_cast<content_provider_id>(
		soundzone_ != nullptr ? soundzone_->get_content_provider() : 0);
	if (flagged_key_.get_eid() == content_provider_id::NONE)
		flagged_key_.set_eid(zone_provider);
	// Always the album image of the audio key's provider.
	flagged_image_key_ = qarn_track_full_resource_key::album_image(flagged_key_.get_eid());

	disk_cache_enabled_ = app->get_config().get_bool("diskcache", "enabled", nullptr);
	// Set before the files are opened, so that opening already works under the right setting.
	files_->set_disk_cache_enabled(disk_cache_enabled_);
	return open_files(1);
}

// The first delays differ from the periods in define_tasks: mark-delete first runs after 24
// seconds and then every 600, garbage collection after 10 minutes and then every half day. The
// inventory is requested at once.
void qarn_track_db::register_tasks()
{
	if (task_manager_ == nullptr)
		return;
	for (const qarn_task_def &def : tasks_)
		task_manager_->register_task(def);
	// A year ahead, so in practice the check runs only when the files ask for it through their
	// hook.
	log_task_request(task_manager_->run_in(CHECK_INTEGRITY_TASK, 365 * DAY, QARN_FFL));
	log_task_request(task_manager_->run_in(MARK_DELETE_TASK, 24 * NS_PER_SEC, QARN_FFL));
	log_task_request(task_manager_->run_in(GARBAGE_COLLECT_TASK, 600 * NS_PER_SEC, QARN_FFL));
	log_task_request(task_manager_->run_in(WRITEBACK_TASK, 60 * NS_PER_SEC, QARN_FFL));
	log_task_request(task_manager_->run_now(INVENTORY_TASK, QARN_FFL));
	log_task_request(task_manager_->run_in(UPDATE_TRACK_TASK, 5 * NS_PER_SEC, QARN_FFL));
}

// Returns success both when the files are open and when a retry has been scheduled, so callers
// that need open files must ask is_open. Any failure other than FAIL_AGAIN is returned and ends
// the attempts.
ret_t qarn_track_db::open_files(int32_t attempt)
{
	ret_t ret = files_->open(attempt);
	if (!ret) {
		opened();
		return {};
	}
	if (ret->get_code() != FAIL_AGAIN || app_ == nullptr)
		return ret;
	QARN_LOG(LOG_TRACKDB, log_severity::INFO)
		.append_string(fmt::sprintf("Failed opening '%s', retrying shortly", files_->paths().db));
	// Made once and used again by later retries.
	if (!reopen_timer_)
		reopen_timer_ = make_deadline_timer(app_->get_loop(), "track_db reopen", QARN_FFL);
	// An error here means the wait did not run out, as when qarn_shutdown cancels it, and then
	// nothing is reopened. Otherwise attempt 1 is followed by 2, 3 and so on, a second apart,
	// until opening succeeds or fails for another reason.
	reopen_timer_->async_wait_after(REOPEN_DELAY, [this, attempt](const ret_t &fired) {
		if (fired)
			return;
		if (ret_t again = open_files(attempt + 1))
			QARN_LOG_FAILURE(again, LOG_CORVO, log_severity::ERROR);
	});
	// The module runs without files until a retry succeeds.
	return {};
}

// Reached after every successful open, including retries and rebuilds, so the flag keeps the
// command from being registered twice.
void qarn_track_db::opened()
{
	if (command_registered_ || cmds_ == nullptr)
		return;
	// Passes the key already in use with force set, whereas a change of key passes a new one
	// without force.
	cmds_->register_command(
		"track_db::update_offline_flags",
		[this](qarn_cmd_args, qarn_cmd_done done) { done(update_offline_flags(flagged_key_, true)); },
		CMD_ON_APP_THREAD);
	command_registered_ = true;
}

ret_t qarn_track_db::qarn_shutdown(qarn_application *)
{
	// Cancelled before the files shut down; a retry firing later would open them again.
	if (reopen_timer_)
		reopen_timer_->cancel();
	// A failure is logged only, so the module's own shutdown still reports success.
	if (ret_t ret = files_->shutdown())
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
	return {};
}

// Works in three steps when given a promise: begin prepares the work on the loop, run does the
// disk work on the worker, and finish takes the outcome back into files_. Without a promise,
// files_ does it all before returning.
ret_t qarn_track_db::writeback_index(qarn_promise *promise)
{
	// With a promise this times the preparation only, since the function returns before the disk
	// work is done.
	const qarn_timer timer(QARN_FFL, NS_PER_SEC, "writeback_index");
	if (promise == nullptr || app_ == nullptr)
		return files_->writeback_index();
	std::shared_ptr<qarn_track_db_files::pending_index_writeback> pending;
	// A failure here, or having nothing to write, returns before a child promise exists, so none
	// is left unresolved.
	if (ret_t ret = files_->begin_index_writeback(pending))
		return ret;
	if (!pending->has_work())
		return {};
	auto *child = new qarn_promise_child(promise, QARN_FFL);
	// The worker's function captures only pending, never this, which keeps files_ to the loop.
	// Both functions share ownership of pending, so it lives until the completion has used it. The
	// completion must resolve the child, since the task run waits for it.
	app_->get_loop().get_diskio().enqueue([pending] { return pending->run(); }, QARN_FFL,
					      [this, pending, child](const ret_t &done) {
						      child->resolve(files_->finish_index_writeback(*pending, done));
					      });
	return {};
}

ret_t qarn_track_db::garbage_collect()
{
	QARN_LOG(LOG_TRACKDB, log_severity::INFO).append_cstr("garbage_collect");
	if (!files_->is_open())
		return QARN_RET(FAIL, "");
	if (files_->is_read_only())
		return QARN_RET(FAIL_READ_ONLY, "Cannot garbage_collect in read-only mode");
	const time_point_ns start = steady_now();
	// Sorting counts towards part 1 but lies outside the timer below, which covers the compaction
	// alone.
	files_->sort_index();
	{
		const qarn_timer timer(QARN_FFL, NS_PER_SEC, "garbage_collect_db");
		if (ret_t ret = files_->garbage_collect_db(false))
			return ret;
	}
	const duration_ns part1 = steady_now() - start;
	if (part1 > 5 * NS_PER_SEC)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string("garbage_collect part1 took > 5 secs. part1: " + format_duration_seconds(part1));
	// Requested after the compaction, so that the index written is the one that matches the
	// compacted database. If the compaction fails, no write-back is asked for.
	if (ret_t ret = run_task_now(WRITEBACK_TASK, QARN_FFL))
		return ret;
	// Part 1 is taken off again: with 6 seconds up to the compaction's end and 7 in total, part 2
	// is 1 second and only the first warning appears.
	const duration_ns part2 = steady_now() - start - part1;
	if (part2 > 5 * NS_PER_SEC)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string("garbage_collect part 2 took > 5 secs. part1: " + format_duration_seconds(part1) +
				       "  part2: " + format_duration_seconds(part2));
	return {};
}

ret_t qarn_track_db::mark_all_not_offline()
{
	if (ret_t ret = files_->mark_all_not_offline())
		return ret;
	// Asks for the write at once instead of leaving the cleared flags to the next periodic
	// write-back, up to 60 seconds away.
	return run_task_now(WRITEBACK_TASK, QARN_FFL);
}

ret_t qarn_track_db::recreate_database()
{
	ret_t ret = files_->recreate_database();
	// The rebuild itself was the first attempt, so the retries go on from 2. open_files then calls
	// opened itself, and may return success while a retry is still pending.
	if (ret && ret->get_code() == FAIL_AGAIN)
		return open_files(2);
	if (!ret)
		opened();
	return ret;
}

void qarn_track_db::clear_stores()
{
	if (collection_db_ != nullptr)
		collection_db_->clear();
	// Calling an empty std::function throws, and this one is empty until set_neighbours has been
	// given it.
	if (neighbours_.clear_channels)
		neighbours_.clear_channels();
}

void qarn_track_db::wipe_disk_cache()
{
	QARN_LOG(LOG_TRACKDB, log_severity::NOTICE).append_cstr("The track_db is to wipe the disk cache");
	// A missing cleaner is treated as a failure and logged below; it never reaches the caller.
	const ret_t ret = cleaner_ != nullptr ? cleaner_->wipe(false, false)
					   : QARN_RET(FAIL_UNAVAILABLE, "No cleaner to wipe the disk cache");
	QARN_LOG(LOG_TRACKDB, log_severity::NOTICE).append_cstr("The track_db has done wipe the disk cache");
	QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
}

// Supplies the module's side of an update run, while run_track_update_cycle decides when each hook
// is called.
ret_t qarn_track_db::update_track_body(qarn_task_interface *task, qarn_promise *promise, time_point_ns now)
{
	track_update_cycle_hooks hooks;
	hooks.is_online = [this] {
		const qarn_session_interface *session = app_->get_session();
		// No session counts as offline.
		return session != nullptr && session->get_online_state() == qarn_session_interface::ONLINE;
	};
	// The arguments go unused because select_tracks_for_update takes what it needs from the module
	// itself.
	hooks.select = [this](time_point_ns, const track_update_cycles &) { return select_tracks_for_update(); };
	hooks.fetch = [this](std::vector<qarn_track_id> ids, qarn_promise *step, time_point_ns start) {
		std::vector<std::string> texts;
		texts.reserve(ids.size());
		for (const qarn_track_id &id : ids)
			texts.emplace_back(id.view());
		// Held in a member because the fetch goes on after this hook returns; a local pointer
		// would give up its hold on the fetcher at once. Assigning it also lets go of the previous
		// run's batch.
		update_fetch_ = make_track_fetcher_factory()(fetch_peers_, std::move(texts));
		if (!update_fetch_)
			return QARN_RET(FAIL_LIMIT, "No track fetch for %zu tracks", ids.size());
		return update_fetch_->start_fetch(step, start);
	};
	return run_track_update_cycle(*this, track_update_cycles{full_update_cycle_, boost_update_cycle_}, hooks, task,
				      promise, now);
}

// An event whose payload is not of the expected type gives FAIL_BAD_DATA; event types not listed
// here are ignored with success.
ret_t qarn_track_db::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	switch (event.type) {
	case TRACK_STARTED: {
		const std::string *id = track_id_of(event);
		if (id == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No track id in %s", event.to_string());
		// Captures its own copies of the id and the time, since track_id_of points into an event
		// that may be gone when the posted function runs.
		return app->post(
			[this, track = qarn_track_id(*id), time = event.time] { return set_time_played(track, time); },
			QARN_FFL);
	}
	case APP_ONLINE_STATE_CHANGED: {
		const bool *online = std::get_if<bool>(&event.data);
		if (online == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No online state in %s", event.to_string());
		// Going offline does nothing. Coming online asks only for a failed update to be run again,
		// not for a fresh one each time the connection returns.
		if (*online && task_manager_ != nullptr)
			log_task_request(task_manager_->run_now_if_failed(UPDATE_TRACK_TASK, QARN_FFL));
		return {};
	}
	case CONFIG_CHANGED: {
		const auto *key = std::get_if<qarn_event_config_key>(&event.data);
		if (key == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No key in %s", event.to_string());
		return handle_config_change(key->key_path);
	}
	case L_PREFETCH_DID_COMPLETE: {
		const std::string *text = track_id_of(event);
		if (text == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No track id in %s", event.to_string());
		return mark_prefetch_track_success(qarn_track_id(*text), event.time);
	}
	case L_PREFETCH_DID_FAIL: {
		const auto *failed = std::get_if<qarn_event_prefetch_failed>(&event.data);
		if (failed == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No failed track in %s", event.to_string());
		return mark_prefetch_track_fail(qarn_track_id(failed->track_id), event.time,
						failed->permanently_failed);
	}
	case CONTENT_PROVIDER_CHANGED:
		return update_flagged_key([this](qarn_track_full_resource_key &key) {
			key.set_eid(static_cast<content_provider_id>(
				soundzone_ != nullptr ? soundzone_->get_content_provider() : 0));
		});
	case ENGINE_GOT_CACHE_KEY: {
		std::string text;
		if (const auto *cache_key = std::get_if<qarn_event_cache_key>(&event.data))
			text = cache_key->key;
		else if (const auto *plain = std::get_if<std::string>(&event.data))
			text = *plain;
		else
			return QARN_RET(FAIL_BAD_DATA, "No cache key in %s", event.to_string());
		// Under a new key (the device's own secret was made anew) the files
		// of the old one no longer read: the cleaner removes them soon, not
		// at its next round, and their tracks are fetched again.
		const std::string_view before = flagged_key_.get_cache_key();
		// Must be worked out before the update: before is a view into flagged_key_, which the
		// update may replace. From empty to "a" is a first key and not a replacement, "a" to "a"
		// is no change, and "a" to "b" is a replacement.
		const bool replaced = !before.empty() && before != text;
		ret_t moved = update_flagged_key([&text](qarn_track_full_resource_key &key) {
			key = qarn_track_full_resource_key(key.get_type(), key.get_eid(), key.get_bitrate(), text);
		});
		// Asked for after the flags have been worked out under the new key, and even if that
		// failed; the caller still gets the result of the flag update.
		if (replaced && cleaner_ != nullptr)
			cleaner_->request_clean();
		return moved;
	}
	default:
		return {};
	}
}

// The change is made to a copy, so update_offline_flags receives the new key while flagged_key_
// still holds the old one to compare with. Assigning flagged_key_ here first would hide the
// difference.
ret_t qarn_track_db::update_flagged_key(const std::function<void(qarn_track_full_resource_key &)> &change)
{
	qarn_track_full_resource_key key = flagged_key_;
	change(key);
	return update_offline_flags(key, false);
}

ret_t qarn_track_db::handle_config_change(const std::string &key)
{
	const qarn_config &config = app_->get_config();
	if (key == "bitrate")
		return update_flagged_key(
			[&config](qarn_track_full_resource_key &k) { k.set_bitrate(bitrate_setting(config)); });
	if (key == "filter_explicit") {
		filter_explicit_ = config.get_bool("filter_explicit", nullptr);
	} else if (key == "track_db_full_update_cycle_secs" || key == "track_db_boost_update_cycle_secs") {
		// Read before the task is requested, so that the run already uses the new cycles.
		read_settings();
		log_task_request(run_task_now(UPDATE_TRACK_TASK, QARN_FFL));
	} else if (key == "track_db_max_allowed_offline_secs") {
		read_settings();
		// The window decides which tracks are legally aligned: with 30 days, a track synced 31
		// days ago is out, and with 40 it is in again. What was scheduled under the old window is
		// therefore planned anew.
		if (scheduler_ != nullptr)
			log_task_request(scheduler_->abort_and_reschedule(QARN_FFL));
	} else if (key == "diskcache.enabled") {
		const bool enabled = config.get_bool("diskcache", "enabled", nullptr);
		// Recreating deletes both files, so an event that leaves the value as it was must not get
		// that far.
		if (enabled == disk_cache_enabled_)
			return {};
		disk_cache_enabled_ = enabled;
		// Before the rebuild, so that the new files are made under the new setting.
		files_->set_disk_cache_enabled(enabled);
		QARN_LOG(LOG_TRACKDB, log_severity::NOTICE)
			.append_string(fmt::sprintf("Recreating track database since diskcache was %s",
						    enabled ? "enabled" : "disabled"));
		log_task_request(recreate_database());
	}
	return {};
}

// Keeps the flagged audio key only. The image key is not packed, because qarn_init derives it from
// the audio key's provider.
ret_t qarn_track_db::pack_data(google::protobuf::Any *any)
{
	track_db_module_data data;
	auto *key = data.mutable_flagged_resource_key();
	key->set_resource_type(static_cast<int32_t>(flagged_key_.get_type()));
	key->set_eid(content_provider_to_data(flagged_key_.get_eid()));
	key->set_bitrate(static_cast<Bitrate>(bitrate_from_data(static_cast<int>(flagged_key_.get_bitrate()))));
	key->set_cache_key(flagged_key_.get_cache_key());
	if (qarn_pack_from(*any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

// Replaces the whole audio key but leaves the image key as it is until qarn_init derives it. On
// failure the present key stays.
ret_t qarn_track_db::unpack_data(const google::protobuf::Any &any)
{
	track_db_module_data data;
	if (qarn_unpack_to(any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	const auto &key = data.flagged_resource_key();
	flagged_key_ = qarn_track_full_resource_key(static_cast<resource_type>(key.resource_type()),
						    content_provider_from_data(key.eid()),
						    bitrate_from_data(key.bitrate()), key.cache_key());
	return {};
}

namespace {

// Only constructs the module; files, peers and tasks wait for qarn_init.
ret_t make_track_db(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_track_db>(app);
	return {};
}

} // namespace

// A const at namespace scope would be private to this source file; the extern declaration in the
// header is what lets other files link to it.
const qarn_module_descriptor track_db_module_descriptor{"track_db", MODULE_TRACK_DB, make_track_db};

} // namespace qarn
