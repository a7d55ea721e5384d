// Every stop of the player is a request recorded here; the application
// loop and the playback thread poll it and carry it out.

#include "qarn/app.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/session/error_set.h"
#include "qarn/session/session.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

constexpr duration_ns UPGRADE_ALIVE_TIME = 10 * NS_PER_SEC;

void log_quit(const char *text, int32_t flags)
{
	QARN_LOG(LOG_SESSION, log_severity::INFO).append_cstr(text).append_kv({"flags", flags}).append_cstr(")");
}

} // namespace

void qarn_session::request_quit(const char *reason, qarn_ffl ffl)
{
	if (quit_.exchange(true))
		return;
	if (log_enabled(LOG_CORVO, log_severity::INFO))
		log_builder(LOG_CORVO, log_severity::INFO, ffl)
			.append_cstr("Setting quit to true due to: ")
			.append_kv({"reason", reason != nullptr ? reason : "<null>"});
}

void qarn_session::quit_session_now(int32_t flags)
{
	log_quit("Quitting (quit_flags = ", flags);
	quit_.store(true);
	quit_flags.fetch_or(flags);
}

void qarn_session::quit_session_at_end_of_song(int32_t flags, qarn_ffl place)
{
	if (playback_ != nullptr && playback_->is_notified_playing()) {
		log_quit("Quitting at end of song (quit_flags = ", flags);
		if (error_set_ != nullptr) {
			const std::string message = fmt::sprintf("Quit at end of song requested from %s %s:%d",
								 place.func != nullptr ? place.func : "",
								 place.file != nullptr ? place.file : "", place.line);
			if (ret_t set = error_set_->set_error(DEVICE_ERROR_QUIT_AT_END_OF_SONG, message))
				log_ret(set, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		}
		quit_at_end_of_song.store(true);
	} else {
		log_quit("Quitting at end of song - not playing, so that's now (quit_flags = ", flags);
		quit_.store(true);
	}
	quit_flags.fetch_or(flags);
}

void qarn_session::quit_session_upgrade()
{
	QARN_LOG(LOG_SESSION, log_severity::INFO).append_cstr("quit_session_upgrade");
	if (error_set_ != nullptr)
		if (ret_t set = error_set_->set_error(DEVICE_ERROR_UPGRADE_REQUEST_EXIT,
						      "Upgrader requested exit after end of song."))
			log_ret(set, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	alive_until_.store(qarn_now() + UPGRADE_ALIVE_TIME);
	quit_session_at_end_of_song(0, QARN_FFL);
	// The errors reach the back end before the player goes away. Each raise
	// is applied by a posted job that plans a report 5 s later; asking for
	// the report from a job posted after them keeps that from postponing it.
	if (task_manager_ != nullptr) {
		const auto report_now = [this] {
			if (ret_t run = task_manager_->run_now(qarn_error_set::REPORT_TASK, QARN_FFL))
				log_ret(run, LOG_CORVO, log_severity::ERROR, QARN_FFL);
			return ret_t{};
		};
		if (ret_t posted = app_->post(report_now, QARN_FFL))
			log_ret(posted, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
}

} // namespace qarn
