// Start-up, the loop iteration and shutdown of the application, and the
// passes over all modules that they run.

#include "qarn/app.h"
#include "qarn/cache_folder_lock.h"
#include "qarn/config.h"
#include "qarn/interfaces/crash_reporter_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/session_file.h"
#include "qarn/slow_timer.h"
#include "qarn/trace.h"
#include "qarn/trace_file.h"
#include "util/panic.h"
#include "util/rate_limiter.h"
#include "util/thread_name.h"
#include "util/time.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <cstdio>

namespace qarn {
namespace {

// Spaces records that would repeat on every iteration; the first passes.
rate_limiter waiting_log_limiter{NS_PER_SEC};
rate_limiter quit_log_limiter{5 * NS_PER_SEC};

constexpr duration_ns shutdown_limit = 10 * NS_PER_SEC;
constexpr duration_ns shutdown_step = 10 * NS_PER_MS;
constexpr duration_ns app_loop_silence_limit = 180 * NS_PER_SEC;
constexpr duration_ns playback_silence_limit = 120 * NS_PER_SEC;

[[noreturn]] void panic_bad_state(qarn_ffl ffl, const char *format, const qarn_module_instance &module)
{
	qarn_panic(ffl, fmt::sprintf(format, module.name, module.get_state()));
}

} // namespace

std::atomic<qarn_application *> qarn_application::running_application{nullptr};

ret_t qarn_application::start()
{
	return init_modules({SESSION_FILE_NAME, std::string(SESSION_FILE_NAME) + SESSION_BACKUP_SUFFIX});
}

ret_t qarn_application::init_modules(const std::vector<std::string> &session_names)
{
	qarn_timer timer(QARN_FFL, 5 * NS_PER_SEC, "qarn_application::init_modules too slow.");
	session_ = find<qarn_session_interface>();
	if (session_ == nullptr)
		return QARN_RET(FAIL_MODULE, "No session module");

	qarn_application *none = nullptr;
	if (!running_application.compare_exchange_strong(none, this))
		return QARN_RET(FAIL_BUSY, "Can't start corvo twice!");

	loop_.init(thread_role::APPLICATION);
	set_os_thread_name("corvo");
	if (ret_t r = claim_cache_folder())
		return r;
	if (get_config().get_bool("autostart_trace", nullptr))
		if (ret_t traced = start_trace_in_log_dir(get_config(), get_config().get_string("trace_name", nullptr)))
			log_ret(traced, LOG_CORVO, log_severity::ERROR, QARN_FFL);

	QARN_LOG(LOG_CORVO, log_severity::NOTICE)
		.append_cstr("Initializing corvo build: '")
		.append_kv({"build", session_->get_corvo_build()})
		.append_cstr("' platform: '")
		.append_kv({"platform", get_config().get_string("platform", nullptr)})
		.append_cstr("'");

	if (ret_t r = load_session_at_start(*this, session_names))
		return r;

	// Every family exists before any module or thread can count into it.
	if (auto *collector = find<qarn_metric_collector_interface>())
		collector->get_metrics().create_families();
	ret_t result = qarn_init();
	if (result) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("qarn_init() failed: ").append_ret(result);
		return result;
	}
	initialized_.store(true);
	if (ret_t saved = save(nullptr))
		log_ret(saved, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return fire_event_synchronously(qarn_event{L_SESSION_LOADED, qarn_now(), QARN_FFL, {}});
}

ret_t qarn_application::claim_cache_folder()
{
	const std::string folder = get_config().get_string("diskcache_dir", nullptr, "cache");
	// No folder, nothing to share; the session says so.
	if (folder.empty() || cache_lock_.is_valid())
		return {};
	ret_t locked = lock_cache_folder(folder, cache_lock_);
	if (ret_has_code(locked, FAIL_BUSY)) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_cstr("Not starting: another player uses the cache folder '")
			.append_kv({"diskcache_dir", folder})
			.append_cstr("'");
		return locked;
	}
	// Starting unlocked there would let a second player in beside us.
	if (ret_has_code(locked, FAIL_ALREADY_EXISTS)) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("Not starting: ").append_ret(locked);
		return locked;
	}
	// A folder that cannot be made or locked (a storage not mounted yet)
	// holds nothing a second player could destroy now; the session's own
	// attempts at it report it.
	if (locked)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_cstr("Starting without the cache folder's lock: ")
			.append_ret(locked);
	return {};
}

ret_t qarn_application::qarn_init()
{
	QARN_ASSERT_APPLICATION_THREAD();
	ret_t result;
	qarn_timer timer(QARN_FFL, 2 * NS_PER_SEC, "The qarn_application::qarn_init.");
	const int32_t count = static_cast<int32_t>(modules_.size());
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("initializing ")
		.append_kv({"count", count})
		.append_cstr(" modules");

	session_ = find<qarn_session_interface>();
	playback_ = find<qarn_playback_interface>();

	for (const auto &module : modules_) {
		if (!module)
			continue;
		qarn_timer module_timer(QARN_FFL, NS_PER_SEC, [&module] {
			return fmt::sprintf("The module:%s is qarn_init too slow.", module->name);
		});
		const int32_t state = module->get_state();
		if (state != MODULE_ALLOCATED && state != MODULE_SHUT_DOWN)
			panic_bad_state(QARN_FFL, "Module %s is in bad state %d doing init", *module);
		QARN_LOG(LOG_MODULE, log_severity::DEBUG)
			.append_cstr("Initing module: ")
			.append_kv({"name", module->name});
		if (ret_t failed = init_module(module.get())) {
			QARN_LOG(LOG_CORVO, log_severity::ERROR)
				.append_string(fmt::sprintf("Failed initializing module '%s'", module->name));
			log_ret(failed, LOG_CORVO, log_severity::ERROR, QARN_FFL);
			ret_t wrapped = ret_chain(failed, qarn_make_ret_fmt(FAIL_MODULE, QARN_FFL,
									  "Unable to init module '%s'",
									  module->name));
			result = ret_chain_move(std::move(result), std::move(wrapped));
		}
		module->set_state(MODULE_INITIALISED);
	}

	for (const auto &module : modules_) {
		if (!module || module->get_state() != MODULE_INITIALISED)
			continue;
		qarn_timer module_timer(QARN_FFL, NS_PER_SEC, [&module] {
			return fmt::sprintf("The module:%s is qarn_post_init too slow.", module->name);
		});
		if (ret_t failed = module->qarn_post_init(this)) {
			QARN_LOG(LOG_CORVO, log_severity::ERROR)
				.append_string(fmt::sprintf("Failed post initializing module '%s'", module->name));
			log_ret(failed, LOG_CORVO, log_severity::ERROR, QARN_FFL);
			ret_t wrapped = ret_chain(failed, qarn_make_ret_fmt(FAIL_MODULE, QARN_FFL,
									  "Unable to post init module '%s'",
									  module->name));
			result = ret_chain_move(std::move(result), std::move(wrapped));
		}
	}

	quit_handled_ = false;
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("Completed init of ")
		.append_kv({"count", count})
		.append_cstr(" modules");
	return result;
}

ret_t qarn_application::qarn_reset()
{
	QARN_ASSERT_APPLICATION_THREAD();
	const int32_t count = static_cast<int32_t>(modules_.size());
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("Resetting ")
		.append_kv({"count", count})
		.append_cstr(" modules");
	for (int32_t id = count - 1; id >= 0; --id) {
		qarn_module_instance *module = modules_[id].get();
		if (module == nullptr) {
			QARN_LOG(LOG_MODULE, log_severity::DEBUG)
				.append_cstr("Module ")
				.append_kv({"count", id})
				.append_cstr(" is not present at reset");
			continue;
		}
		QARN_LOG(LOG_MODULE, log_severity::DEBUG)
			.append_cstr("Resetting module ")
			.append_kv({"name", module->name});
		const int32_t state = module->get_state();
		if (state != MODULE_ALLOCATED && state != MODULE_SHUT_DOWN)
			panic_bad_state(QARN_FFL, "Module %s is in bad state %d doing reset", *module);
		if (ret_t failed = module->qarn_reset(this))
			return ret_chain(failed, qarn_make_ret_fmt(FAIL_MODULE, QARN_FFL,
								   "Unable to reset module '%s'", module->name));
	}
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("Completed reset of ")
		.append_kv({"count", count})
		.append_cstr(" modules");
	return {};
}

bool qarn_application::loop_iteration(time_point_ns now, duration_ns timeout)
{
	// Formatted once: the loop turns many times a second.
	static const std::string place = QARN_FFL.to_string();
	qarn_timer timer(QARN_FFL, 10 * NS_PER_SEC, place);

	if (session_ == nullptr) {
		if (ret_t ran = loop_.run_for(timeout))
			QARN_LOG_FAILURE(ran, LOG_CORVO, log_severity::ERROR);
		return true;
	}
	QARN_ASSERT_APPLICATION_THREAD();
	if (session_->quit_at_end_of_song.load() && playback_ != nullptr &&
	    !playback_->is_expecting_playback()) {
		if (log_enabled(LOG_PLAYBACK, log_severity::INFO) && quit_log_limiter.try_acquire())
			log_builder(LOG_PLAYBACK, log_severity::INFO, QARN_FFL)
				.append_cstr("quit_at_end_of_song = true and not longer expecting "
					     "playback : quitting");
		session_->request_quit("quit_at_end_of_song", QARN_FFL);
	}

	if (session_->should_quit(true)) {
		if (!quit_handled_) {
			if (ret_t saved = save(nullptr))
				log_ret(saved, LOG_CORVO, log_severity::ERROR, QARN_FFL);
			qarn_sentry_end_session();
			if (ret_t fired = fire_event_synchronously(
				    qarn_event{SHUTDOWN_INITIALIZED, now, QARN_FFL, {}}))
				log_ret(fired, LOG_CORVO, log_severity::ERROR, QARN_FFL);
			quit_handled_ = true;
		}
		if (is_finished())
			return false;
	}

	last_loop_time_.store(steady_now());
	if (ret_t ran = loop_.run_for(timeout))
		log_ret(ran, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return true;
}

void qarn_application::shutdown_modules()
{
	QARN_ASSERT_APPLICATION_THREAD();
	QARN_LOG(LOG_CORVO, log_severity::DEBUG).append_cstr("shutdown_modules");
	// A start refused before the modules began (the cache folder in use, a
	// session that would not load) has nothing to tell them nor to wait for:
	// a module that never ran never reports finished.
	if (!modules_began()) {
		release_after_shutdown();
		return;
	}
	qarn_sentry_set_shutdown_started();
	const time_point_ns now = qarn_now();

	if (!quit_handled_) {
		if (ret_t fired = fire_event_synchronously(qarn_event{SHUTDOWN_INITIALIZED, now, QARN_FFL, {}}))
			QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);
		quit_handled_ = true;
	}
	if (ret_t fired = fire_event_synchronously(qarn_event{L_SESSION_UNLOADED, now, QARN_FFL, {}}))
		log_ret(fired, LOG_CORVO, log_severity::ERROR, QARN_FFL);

	const bool hard =
		session_ != nullptr && (session_->quit_flags.load() & qarn_session_interface::QUIT_FLAG_HARD) != 0;
	if (hard) {
		std::fputs("Quitting hard - no shutdown procedure", stderr);
		std::fflush(stderr);
		// The modules still shut down, so that none is left initialised for
		// the destructor; only the waits for their work are skipped.
		if (ret_t down = qarn_shutdown())
			log_ret(down, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	} else {
		const int32_t wait_ms = session_ != nullptr ? get_config().get_int("shutdown_wait_time_ms", nullptr) : 0;
		loop_iteration(now, wait_ms * NS_PER_MS);
		if (ret_t down = qarn_shutdown())
			log_ret(down, LOG_CORVO, log_severity::ERROR, QARN_FFL);

		QARN_LOG(LOG_CORVO, log_severity::DEBUG).append_cstr("Waiting for app to finish");
		const time_point_ns start = steady_now();
		while (!is_finished()) {
			if (steady_now() - start >= shutdown_limit)
				break;
			loop_iteration(now, shutdown_step);
		}
		if (!is_finished()) {
			// Reported, not fatal: the host's process goes on and the loop is
			// disposed all the same.
			json_ptr state = loop_.to_json();
			const std::string text =
				fmt::sprintf("Did not shut down correctly in 10 seconds, %s",
					     json_object_to_json_string_ext(state.get(), JSON_C_TO_STRING_PLAIN));
			std::fprintf(stderr, "%s\n", text.c_str());
			QARN_LOG(LOG_CORVO, log_severity::ERROR).append_string(text);
		} else {
			QARN_LOG(LOG_CORVO, log_severity::DEBUG).append_cstr("app to finished");
		}
	}

	release_after_shutdown();
}

bool qarn_application::modules_began() const
{
	for (const auto &module : modules_)
		if (module && module->get_state() != MODULE_ALLOCATED)
			return true;
	return false;
}

void qarn_application::release_after_shutdown()
{
	loop_.dispose();
	// Nothing of this player writes into the folder any more.
	cache_lock_.close();
	qarn_application *self = this;
	running_application.compare_exchange_strong(self, nullptr);
	trace_shutdown();
}

ret_t qarn_application::qarn_shutdown()
{
	ret_t result;
	const int32_t count = static_cast<int32_t>(modules_.size());
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("Shutting down ")
		.append_kv({"count", count})
		.append_cstr(" modules");
	for (int32_t id = count - 1; id >= 0; --id) {
		qarn_module_instance *module = modules_[id].get();
		if (module == nullptr)
			continue;
		const int32_t state = module->get_state();
		if (state == MODULE_ALLOCATED) {
			QARN_LOG(LOG_MODULE, log_severity::DEBUG)
				.append_cstr("Module ")
				.append_kv({"name", module->name})
				.append_cstr("not inited - not shut down");
			continue;
		}
		if (state != MODULE_INITIALISED)
			panic_bad_state(QARN_FFL, "Module %s is in bad state %d doing shutdown", *module);
		QARN_LOG(LOG_MODULE, log_severity::DEBUG)
			.append_cstr("Shutting down module ")
			.append_kv({"name", module->name});
		// Only the failure of the module handled last (the lowest id) is kept.
		if (ret_t failed = module->qarn_shutdown(this))
			result = ret_chain(failed, qarn_make_ret_fmt(FAIL_MODULE, QARN_FFL,
								     "Unable to shutdown module '%s'",
								     module->name));
		module->set_state(MODULE_SHUT_DOWN);
	}
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("Completed shutdown of ")
		.append_kv({"count", count})
		.append_cstr(" modules");
	return result;
}

bool qarn_application::is_finished()
{
	for (const auto &module : modules_) {
		if (!module || module->is_finished())
			continue;
		if (log_enabled(LOG_CORVO, log_severity::DEBUG) && waiting_log_limiter.try_acquire())
			log_builder(LOG_CORVO, log_severity::DEBUG, QARN_FFL)
				.append_cstr("Waiting for '")
				.append_kv({"name", module->name})
				.append_cstr("' to finish");
		return false;
	}
	if (loop_.is_empty())
		return true;
	if (log_enabled(LOG_CORVO, log_severity::DEBUG) && waiting_log_limiter.try_acquire())
		log_builder(LOG_CORVO, log_severity::DEBUG, QARN_FFL)
			.append_cstr("Waiting for select to get empty,")
			.append_cstr(" sockets: ")
			.append_kv({"num_sockets", static_cast<int64_t>(loop_.get_sockets().size())})
			.append_cstr(" timers: ")
			.append_kv({"num_timers", static_cast<int64_t>(loop_.get_timers().size())})
			.append_cstr(" runnables: ")
			.append_kv({"num_runnables", loop_.get_runnable_count()});
	return false;
}

ret_t qarn_application::check_alive(time_point_ns steady)
{
	const time_point_ns last = last_loop_time_.load();
	if (last > 0) {
		const duration_ns interval = steady - last;
		if (interval > app_loop_silence_limit)
			return QARN_RET(FAIL, "app Loop is too slow or not alive with interval: %s",
					format_duration_seconds(interval));
		QARN_LOG(LOG_SESSION, log_severity::INFO)
			.append_string(fmt::sprintf("app Loop was running %s ago",
						    format_duration_seconds(interval)));
	}
	if (playback_ != nullptr)
		return playback_->check_alive(steady, playback_silence_limit);
	return QARN_RET(FAIL_NOT_READY, "Playback not available or not initialized");
}

} // namespace qarn
