#include "vantrelapi/vantrel_context.h"

#include "qarn/app.h"
#include "qarn/build_identity.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/thread_name.h"
#include "util/thread_role.h"
#include "vantrelapi/engine_thread.h"
#include "vantrelapi/managers/vantrel_auth_manager.h"
#include "vantrelapi/managers/vantrel_controls_manager.h"
#include "vantrelapi/managers/vantrel_library_manager.h"
#include "vantrelapi/managers/vantrel_metadata_manager.h"
#include "vantrelapi/managers/vantrel_troubles_manager.h"
#include "vantrelapi/sdk_console_log_handler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

vantrel::vantrel() = default;
vantrel::~vantrel() = default;

namespace qarn {
namespace {

constexpr duration_ns DEFAULT_START_TIMEOUT = 60 * NS_PER_SEC;
constexpr duration_ns RUN_STATE_SLEEP = 100 * NS_PER_MS;
// Free's last wait, for a call a handed line set off on another host
// thread: a hand-over that used up free's time still lets it leave.
constexpr duration_ns LAST_WAIT_FLOOR = 2 * NS_PER_SEC;
// Free's hand-over, likewise: a wait that used up free's time still lets
// the host have the lines, the reason a context is kept among them.
constexpr duration_ns HAND_OVER_FLOOR = 2 * NS_PER_SEC;

// The host entries whose failures are counted apart: the tables have some
// 50 that carry a result.
constexpr size_t ENTRY_KEYS = 64;

// One player per process: taken by a create before anything is built, so a
// second create is refused before its modules could touch the process-wide
// state of the running one (the log gate, the clock offset); given back by
// the engine thread once its application is gone.
std::atomic<bool> player_slot_taken{false};

// The host entries the calling thread is inside, for the contract check.
thread_local int32_t entries_of_this_thread = 0;

// Waits, bounded, until no host entry is inside the context. False when one
// still is: the context must stay allocated.
bool wait_for_entries(vantrel *context, duration_ns bound)
{
	std::unique_lock lock(context->state_mutex);
	return context->state_changed.wait_for(lock, std::chrono::nanoseconds(bound),
					       [context] { return context->entries_inside == 0; });
}

// Waits, bounded, until the engine thread has ended, and joins it. False
// when it did not end in time: the thread still runs and the context must
// stay allocated.
bool join_engine_thread(vantrel *context, duration_ns bound)
{
	std::unique_lock lock(context->state_mutex);
	const bool ended = context->state_changed.wait_for(lock, std::chrono::nanoseconds(bound),
							   [context] { return context->thread_ended; });
	lock.unlock();
	if (!ended) {
		QARN_LOG(LOG_SDK, log_severity::ERROR)
			.append_cstr("The player's thread did not end in time; its context is kept");
		return false;
	}
	if (context->engine_thread.joinable())
		context->engine_thread.join();
	return true;
}

void log_last_error(vantrel *context)
{
	const std::lock_guard lock(context->last_error_mutex);
	if (context->last_error)
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_ret(context->last_error);
}

// The exit job, on the application thread.
void apply_exit(qarn_session_interface &session, int32_t code)
{
	switch (code) {
	case VANTREL_EXIT_NORMAL:
		QARN_LOG(LOG_SDK, log_severity::DEBUG).append_cstr("Corvo request exit normal");
		session.request_quit("Normal exit requested by API", QARN_FFL);
		break;
	case VANTREL_EXIT_RESTART:
		QARN_LOG(LOG_SDK, log_severity::DEBUG).append_cstr("Corvo request exit restart");
		session.quit_flags.store(qarn_session_interface::QUIT_FLAG_RESTART);
		session.request_quit("Restart requested by API", QARN_FFL);
		break;
	case VANTREL_EXIT_ON_END_OF_SONG:
		QARN_LOG(LOG_SDK, log_severity::DEBUG).append_cstr("Corvo request exit on end of song");
		session.quit_session_at_end_of_song(0, QARN_FFL);
		break;
	case VANTREL_EXIT_ON_END_OF_SONG_UPGRADE:
		QARN_LOG(LOG_SDK, log_severity::DEBUG).append_cstr("Corvo request exit on end of song (upgrade)");
		session.quit_session_upgrade();
		break;
	case VANTREL_EXIT_HARD:
		QARN_LOG(LOG_SDK, log_severity::DEBUG).append_cstr("Corvo request hard exit");
		session.quit_flags.store(qarn_session_interface::QUIT_FLAG_HARD);
		session.request_quit("Hard quit requested by API", QARN_FFL);
		break;
	default:
		break;
	}
}

} // namespace

duration_ns start_timeout()
{
	const char *text = std::getenv("VANTREL_START_TIMEOUT_MS");
	if (text == nullptr)
		return DEFAULT_START_TIMEOUT;
	char *end = nullptr;
	const long long ms = std::strtoll(text, &end, 10);
	if (end == text || *end != '\0' || ms <= 0 || ms > 3600 * 1000)
		return DEFAULT_START_TIMEOUT;
	return ms * NS_PER_MS;
}

bool is_valid_vantrel_context(const vantrel *context)
{
	if (context == nullptr) {
		QARN_LOG(LOG_SDK, log_severity::WARN).append_cstr("You must create a Vantrel context before using this API");
		return false;
	}
	return context->started.load() != 0;
}

context_entry::context_entry(vantrel *context) : context_(context)
{
	++entries_of_this_thread;
	const std::lock_guard lock(context_->state_mutex);
	++context_->entries_inside;
}

context_entry::~context_entry()
{
	--entries_of_this_thread;
	// Signalled under the lock: free deletes the context as soon as it sees
	// no entry inside, which it cannot see before this has let go of it.
	const std::lock_guard lock(context_->state_mutex);
	QARN_ASSERT_CONTRACT(context_->entries_inside > 0, "a host entry leaves a context it never entered");
	--context_->entries_inside;
	context_->state_changed.notify_all();
}

void release_player_slot()
{
	player_slot_taken.store(false);
}

int LT(vantrel *context, const ret_t &result, const qarn_ffl &place)
{
	// Every entry's failure comes through here: each entry, and each place
	// a replaced failure was made, is bounded apart, so one entry called in
	// a loop hides no other's.
	static constinit log_keyed_bound<ENTRY_KEYS> replaced_failures;
	static constinit log_keyed_bound<ENTRY_KEYS> entry_failures;
	{
		const std::lock_guard lock(context->last_error_mutex);
		if (const ret_t &replaced = context->last_error) {
			QARN_LOG_KEYED(replaced_failures, log_caller_key(replaced->get_ffl()), replaced->get_ffl(), LOG_CORVO,
				       log_severity::ERROR)
				.append_ret(replaced);
		}
		context->last_error = result;
	}
	if (!result)
		return 0;
	QARN_LOG_KEYED(entry_failures, log_caller_key(place), place, LOG_SDK, log_severity::ERROR)
		.append_cstr("API ")
		.append_string(place.func != nullptr ? place.func : "")
		.append_cstr(" ")
		.append_string(place.file != nullptr ? place.file : "")
		.append_cstr(":")
		.append_string(std::to_string(place.line))
		.append_cstr(" error: '")
		.append_string(ret_to_string(result))
		.append_cstr("'");
	return 1;
}

int32_t create_context(host_config config, vantrel **out)
{
	if (player_slot_taken.exchange(true)) {
		std::printf("Another player runs in this process. Can't create vantrel context.\n");
		std::fflush(stdout);
		*out = nullptr;
		return VANTREL_CREATE_START_FAILED;
	}
	auto context = std::make_unique<vantrel>();
	context->table_version = config.table_version;
	context->log_callback = config.log_callback;
	context->log_user_data = config.log_user_data;
	*out = context.get();
	set_thread_name("vantrel");
	vantrel *raw = context.get();
	context->engine_thread = std::thread([raw, config = std::move(config)]() mutable {
		run_engine_thread(raw, std::move(config));
	});
	{
		std::unique_lock lock(raw->state_mutex);
		raw->state_changed.wait_for(lock, std::chrono::nanoseconds(start_timeout()),
					    [raw] { return raw->started.load() != 0 || raw->start_failed; });
		if (raw->started.load() != 0 && !raw->start_failed) {
			context.release();
			return VANTREL_CREATE_OK;
		}
	}
	// Failed or too slow: the engine thread winds down by itself once its
	// start has ended.
	std::printf("The player did not start. Can't create vantrel context.\n");
	raw->abandoned.store(true);
	*out = nullptr;
	const time_point_ns end = steady_now() + END_TIMEOUT;
	if (!join_engine_thread(raw, END_TIMEOUT)) {
		(void)context.release();
		return VANTREL_CREATE_START_FAILED;
	}
	hand_queued_records_to_host(raw->log_callback, raw->log_user_data, end);
	return VANTREL_CREATE_START_FAILED;
}

void free_context(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return;
	// The player's own threads would wait for themselves.
	if (in_thread_role(thread_role::APPLICATION) || in_thread_role(thread_role::PLAYBACK) ||
	    in_host_log_callback()) {
		QARN_LOG(LOG_SDK, log_severity::ERROR)
			.append_cstr("vantrel_free is refused on the player's own threads, in a callback");
		return;
	}
	QARN_ASSERT_CONTRACT(entries_of_this_thread == 0, "vantrel_free from inside a host entry of the same thread");
	if (context->table_version >= 3)
		log_last_error(context);
	{
		const std::lock_guard lock(context->app_mutex);
		qarn_session_interface *session = context->application ? context->application->get_session() : nullptr;
		// Every kind of exit, a hard one too, ends with the engine thread
		// joined, so that the host may unload the library afterwards.
		if (session != nullptr && !session->should_quit(true))
			session->request_quit("vantrel_free", QARN_FFL);
	}
	const time_point_ns end = steady_now() + END_TIMEOUT;
	const auto time_left = [end] { return std::max<duration_ns>(end - steady_now(), 0); };
	const bool ended = join_engine_thread(context, END_TIMEOUT);
	bool left = ended && wait_for_entries(context, time_left());
	// The log module went with the player: what was written since, this
	// free's own records too, reaches the host now, within free's bound.
	// While the player's thread still runs, its log module carries them.
	const auto hand_over = [context, end] {
		tell_held_log_counts();
		hand_queued_records_to_host(context->log_callback, context->log_user_data,
					    std::max(end, steady_now() + HAND_OVER_FLOOR));
	};
	if (ended)
		hand_over();
	// A line handed over may have set off a call on another host thread.
	left = left && wait_for_entries(context, std::max(time_left(), LAST_WAIT_FLOOR));
	if (left) {
		delete context;
		return;
	}
	if (ended) {
		QARN_LOG(LOG_SDK, log_severity::ERROR)
			.append_cstr("A host call was still inside the player at its end; its context is kept");
		hand_over();
	}
	std::printf("The player did not end in time; its context is kept.\n");
	std::fflush(stdout);
}

void request_exit(vantrel *context, int32_t code)
{
	if (!is_valid_vantrel_context(context))
		return;
	const std::lock_guard lock(context->app_mutex);
	ret_t posted = context->application
			       ? context->application->post(
					 [app = context->application.get(), code]() -> ret_t {
						 if (qarn_session_interface *session = app->get_session())
							 apply_exit(*session, code);
						 return {};
					 },
					 QARN_FFL)
			       : QARN_RET(FAIL_SHUTTING_DOWN, "The player has exited");
	if (posted)
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_ret(posted);
}

int32_t is_running(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return 0;
	const context_entry entry(context);
	qarn_sleep(RUN_STATE_SLEEP);
	return context->exited.load() != 0 ? 0 : 1;
}

int32_t has_exited(vantrel *context)
{
	if (context == nullptr)
		return 1;
	return context->exited.load() != 0 ? 1 : 0;
}

void get_version(vantrel *, char *buffer, int32_t length)
{
	if (buffer == nullptr || length <= 0)
		return;
	std::memset(buffer, 0, static_cast<size_t>(length));
	std::strncpy(buffer, VANTREL_VERSION, static_cast<size_t>(length) - 1);
}

} // namespace qarn
