#include "qarn/session/session.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config_commands.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/port_unix.h"
#include "qarn/request/request_manager.h"
#include "qarn/session/play_mode.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/util/promise.h"
#include "util/panic.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

constexpr duration_ns SAVE_PERIOD = 20 * NS_PER_SEC;
// A change's save comes a second later, paced: a stream of changes (a
// backlog worked off one entry a second, each with a flag of its own)
// rewrites the file once in the task manager's paced gap, not at its pace.
constexpr duration_ns SAVE_DELAY_AFTER_CHANGE = NS_PER_SEC;
// A change that must survive a power cut but may come every tick (what is
// heard of a play while the output fades it out): the file holds it to
// within half a second, at two writes a second while such changes last,
// a fade's length and not the whole track.
constexpr duration_ns SAVE_DELAY_SOON = 500 * NS_PER_MS;

// The levels the session's reset clears: everything that came from the
// back end or from run-time changes.
constexpr uint32_t SESSION_RESET_MASK = 93;

[[nodiscard]] ret_t make_session(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	auto session = std::make_unique<qarn_session>(app);
	ret_t merged = session->get_config().update_merged(false);
	module = std::move(session);
	return merged;
}

} // namespace

const qarn_module_descriptor session_module_descriptor{"session", MODULE_SESSION, make_session};

qarn_session::qarn_session(qarn_application *app)
	: qarn_module_instance(MODULE_SESSION, "session"), app_(app),
	  config_(std::make_unique<qarn_config>(config_listener{
		  [this](const std::vector<json_diff_entry> &diffs) { return process_diffs(diffs); },
		  [this] { mark_dirty("config_change"); }})),
	  make_directory_(create_dir),
	  save_task_(make_task_def(
		  SAVE_TASK, SAVE_PERIOD, SAVE_PERIOD,
		  [this](qarn_task_interface *, qarn_promise *promise, time_point_ns) { return save_body(promise); }, 0,
		  0, nullptr, 0))
{
	// Only the built-in level is there yet: the host's settings and the
	// stored levels come later, so the built-in text decides the starting
	// mode until the session file restores the last one.
	play_mode_setting mode = PLAY_MODE_AUTO;
	if (ret_t parsed = parse_play_mode(config_->get_string("default_play_mode", nullptr, "auto"), mode))
		log_ret(parsed, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	play_mode_.store(mode);
	corvo_build_ = compose_build_text(*config_);
}

qarn_session::~qarn_session() = default;

ret_t qarn_session::qarn_init(qarn_application *app)
{
	app_ = app;
	error_set_ = app->find<qarn_error_set_interface>();
	task_manager_ = app->find<qarn_task_manager_interface>();
	playback_ = app->find<qarn_playback_interface>();
	request_manager_ = app->find<qarn_request_manager_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	playback_plan_ = app->find<qarn_playback_plan_interface>();
	lookup_os_version();
	if (auto *cmds = app->find<qarn_cmd_interface>()) {
		register_config_commands(*config_, *cmds);
		register_commands(*cmds);
	}
	alive_until_.store(0);
	if (ret_t merged = config_->update_merged(false))
		return merged;
	if (initialized_)
		qarn_panic(QARN_FFL, "You can not initialize the session twice!");

	make_cache_directory(0);
	started_time_.store(qarn_now());
	reset_online_estimator();
	if (task_manager_ != nullptr)
		task_manager_->register_task(save_task_);
	lookup_os_version();
	initialized_ = true;
	return {};
}

ret_t qarn_session::qarn_shutdown(qarn_application *)
{
	if (!initialized_)
		qarn_panic(QARN_FFL, "You can not shutdown session twice!");
	initialized_ = false;
	if (cache_dir_timer_)
		cache_dir_timer_->cancel();
	return {};
}

ret_t qarn_session::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	if (app == nullptr)
		qarn_panic(QARN_FFL, fmt::sprintf("Can't send event %d - no app", static_cast<int32_t>(event.type)));
	switch (event.type) {
	case CONFIG_CHANGED:
		mark_dirty("t_event::CONFIG_CHANGED");
		apply_threshold(event.get_data<qarn_event_config_key>().key_path);
		break;
	case PLAYBACK_SOURCE_CHANGED:
		mark_dirty("Channel ID (schedule_id) changed");
		break;
	case WEB_REQUEST_STATUS_UPDATED:
		(void)report_web_request_status(event.get_data<bool>(), event.time, event.ffl);
		break;
	default:
		break;
	}
	return {};
}

ret_t qarn_session::qarn_reset(qarn_application *)
{
	quit_.store(false);
	return config_->reset(SESSION_RESET_MASK);
}

bool qarn_session::should_quit(bool explicit_only) const noexcept
{
	if (quit_.load())
		return true;
	return !explicit_only && quit_at_end_of_song.load();
}

std::string qarn_session::get_user_agent() const
{
	return fmt::sprintf("Corvo-%s-%s; gzip", config_->get_string("platform", nullptr), corvo_build_);
}

std::string qarn_session::get_state_file_path(const std::string &name) const
{
	return config_->get_string("diskcache_dir", nullptr, "cache") + "/qarn_" + name + ".ss";
}

std::string qarn_session::get_os_version() const
{
	return config_->get_string("os_version", nullptr);
}

void qarn_session::mark_dirty(const char *reason)
{
	// Only the first change since the last save asks for one.
	if ((dirty.fetch_or(DIRTY_CHANGE) & DIRTY_CHANGE) != 0)
		return;
	QARN_LOG(LOG_SESSION, log_severity::INFO)
		.append_cstr("Session marked dirty: ")
		.append_kv({"reason", reason != nullptr ? reason : "<null>"});
	ask_for_save(SAVE_DELAY_AFTER_CHANGE, true);
}

void qarn_session::mark_dirty_soon()
{
	// The first since the last save asks for one; a change's save, due
	// sooner, keeps its time.
	if ((dirty.fetch_or(DIRTY_SOON) & DIRTY_SOON) != 0)
		return;
	ask_for_save(SAVE_DELAY_SOON, false);
}

void qarn_session::ask_for_save(duration_ns delay, bool paced)
{
	if (app_ == nullptr || task_manager_ == nullptr)
		return;
	qarn_application *app = app_;
	qarn_task_manager_interface *tasks = task_manager_;
	// Before start-up has finished the start-up sequence saves by itself. A
	// paced save that failed waits for its back-off.
	const ret_t posted = app->post(
		[app, tasks, delay, paced] {
			if (!app->is_initialized())
				return ret_t{};
			return paced ? tasks->run_paced(SAVE_TASK, delay, true, QARN_FFL)
				     : tasks->run_within(SAVE_TASK, delay, QARN_FFL);
		},
		QARN_FFL);
	if (posted)
		log_ret(posted, LOG_SESSION, log_severity::WARN, QARN_FFL);
}

ret_t qarn_session::save_body(qarn_promise *promise)
{
	if (dirty.load() == 0) {
		QARN_LOG(LOG_SESSION, log_severity::INFO).append_cstr("Session not saved");
		return {};
	}
	QARN_LOG(LOG_SESSION, log_severity::INFO).append_cstr("Saving session");
	ret_t saved = app_->save(promise);
	if (ret_has_code(saved, FAIL_BAD_DATA))
		QARN_LOG(LOG_SESSION, log_severity::ERROR)
			.append_cstr("Error saving - forgot to update session version? Auto-fixing");
	return saved;
}

// One attempt; an access refusal (a storage not mounted yet) is tried again
// a second later on a timer, so the application thread never waits. When
// the last attempt fails the player goes on without a disk cache and says
// so as a device error.
void qarn_session::make_cache_directory(int32_t failed_attempts)
{
	const std::string directory = config_->get_string("diskcache_dir", nullptr, "cache");
	if (directory.empty()) {
		QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Cache dir is configured to '', running anyway");
		return;
	}
	ret_t created = ret_drop_code(make_directory_(directory), FAIL_ALREADY_EXISTS);
	if (!created) {
		if (failed_attempts > 0)
			QARN_LOG(LOG_SESSION, log_severity::INFO)
				.append_cstr("Succeeded creating cache directory '")
				.append_kv({"diskcache_dir", directory})
				.append_cstr("' after ")
				.append_kv({"tries", failed_attempts})
				.append_cstr(" attempts");
		return;
	}
	if (!ret_has_code(created, FAIL_ACCESS_DENIED)) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("Failed creating cache directory. Giving up");
		give_up_cache_directory(directory, created);
		return;
	}
	QARN_LOG(LOG_SESSION, log_severity::ERROR)
		.append_cstr("Failed creating cache directory '")
		.append_kv({"diskcache_dir", directory})
		.append_cstr("' - retrying");
	log_ret(created, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	if (failed_attempts + 1 >= CACHE_DIR_ATTEMPTS) {
		give_up_cache_directory(directory, created);
		return;
	}
	if (!cache_dir_timer_)
		cache_dir_timer_ = make_deadline_timer(app_->get_loop(), "session cache directory", QARN_FFL);
	cache_dir_timer_->async_wait_after(cache_dir_retry_, [this, failed_attempts](const ret_t &fired) {
		if (!fired)
			make_cache_directory(failed_attempts + 1);
	});
}

void qarn_session::give_up_cache_directory(const std::string &directory, const ret_t &failure)
{
	if (error_set_ == nullptr)
		return;
	const std::string message = fmt::sprintf("Cannot create the cache directory '%s', running without a disk cache: %s",
						 directory, ret_to_string(failure));
	if (ret_t set = error_set_->set_error(DEVICE_ERROR_DISKCACHE_WRITE, message))
		log_ret(set, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

void qarn_session::fire(t_event type, qarn_event_data data, time_point_ns time, qarn_ffl ffl)
{
	if (ret_t fired = app_->fire_event(qarn_event{type, time, ffl, std::move(data)}))
		log_ret(fired, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

} // namespace qarn
