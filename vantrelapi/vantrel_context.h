#pragma once

// The player context behind the host's opaque pointer.
// Threads: created and freed on a host thread; the engine thread owns the
// application. Locks: app_mutex guards `application` (the engine thread
// drops it at its end; free and request_exit reach the session under it);
// last_error_mutex guards last_error; state_mutex the start and end flags
// and the count of entries inside; an entry holds services_mutex shared
// while it uses the managers or the playback module, the engine thread holds
// it alone to drop them (writer-preferring); pairing_mutex, taken before
// services_mutex, keeps the pairing operations one at a time.

#include "vantrelapi/host_config.h"
#include "vantrelapi/managers/call_gate.h"
#include "vantrelapi/services_lock.h"
#include "vantrelapi/vantrel.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/ret_value.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace qarn {
class qarn_application;
class qarn_playback_interface;
class qarn_trouble_interface;
class vantrel_auth_manager;
class vantrel_controls_manager;
class vantrel_library_manager;
class vantrel_metadata_manager;
class vantrel_troubles_manager;
} // namespace qarn

struct vantrel {
	vantrel();
	~vantrel();
	vantrel(const vantrel &) = delete;
	vantrel &operator=(const vantrel &) = delete;

	int32_t table_version = 0;
	// The host's log callback, none when it gave none: what is written
	// after the player's log module has gone is handed to it at the end.
	vantrel_log_callback log_callback = nullptr;
	void *log_user_data = nullptr;
	std::mutex app_mutex;
	std::unique_ptr<qarn::qarn_application> application;
	// Found at start-up; used on the application thread only, and only
	// while `application` lives.
	qarn::qarn_trouble_interface *trouble_module = nullptr;
	// Made by the engine thread before `started` is set (the managers from
	// version 3 on) and dropped by it before the application ends.
	qarn::services_lock services_mutex;
	// Where the managers' calls wait; closed once the loop has stopped.
	const std::shared_ptr<qarn::call_gate> calls = std::make_shared<qarn::call_gate>();
	qarn::qarn_playback_interface *playback_module = nullptr;
	std::unique_ptr<qarn::vantrel_controls_manager> controls_manager;
	std::unique_ptr<qarn::vantrel_troubles_manager> troubles_manager;
	std::unique_ptr<qarn::vantrel_metadata_manager> metadata_manager;
	// Version 5 only.
	std::unique_ptr<qarn::vantrel_library_manager> library_manager;
	// Version 5: made before the start, as its token store must be read
	// then. Its pairing operations take pairing_mutex, one at a time.
	std::unique_ptr<qarn::vantrel_auth_manager> auth_manager;
	std::mutex pairing_mutex;
	qarn::ret_t last_error;
	std::mutex last_error_mutex;
	std::thread engine_thread;
	std::atomic<uint8_t> exited{0};
	std::atomic<uint8_t> started{0};

	// Start and end of the engine thread, waited for with bounds.
	std::mutex state_mutex;
	std::condition_variable state_changed;
	bool start_failed = false;
	bool thread_ended = false;
	// Host entries that read the context after a wait; free waits for them.
	int32_t entries_inside = 0;
	// Create gave up waiting: the engine thread quits once its start ends.
	std::atomic<bool> abandoned{false};
};

namespace qarn {

// How long create waits for the player to start, and free for the engine
// thread to end. The start time comes from VANTREL_START_TIMEOUT_MS when it
// is a positive number (the tests shorten it). The end's bound is a last
// resort: the quit cancels the requests in flight, so it ends within
// seconds; the bound is longer than every wait the end holds together (a
// request's whole time-out of 30 s and the modules' 10 s to shut down).
duration_ns start_timeout();
inline constexpr duration_ns END_TIMEOUT = 60 * NS_PER_SEC;

// False, with a warning, for null; false for a context that has not started.
bool is_valid_vantrel_context(const vantrel *context);

// Threads: host threads; counted under state_mutex. A thread inside an
// entry never frees the context it is in (asserted: free would wait on it).
//
// Held by a host entry that reads the context after a wait (a sleep, a
// blocking call): free deletes the context only once none is inside, so a
// free from another host thread never pulls it away under the entry.
class context_entry {
public:
	explicit context_entry(vantrel *context);
	~context_entry();
	context_entry(const context_entry &) = delete;
	context_entry &operator=(const context_entry &) = delete;

private:
	vantrel *const context_;
};

// The engine thread's last step: the process may hold a player again.
void release_player_slot();

// Stores result as the context's last error (a success clears it), logging
// the one it replaces; 0 for success, 1 for a failure, which is logged with
// the entry's place.
int LT(vantrel *context, const ret_t &result, const qarn_ffl &place);

// After the record checks: makes the context, starts its engine thread and
// waits, bounded, until the player has started. *out holds the context from
// the start and is null again when the start fails.
int32_t create_context(host_config config, vantrel **out);
void free_context(vantrel *context);
void request_exit(vantrel *context, int32_t code);
int32_t is_running(vantrel *context);
int32_t has_exited(vantrel *context);
void get_version(vantrel *context, char *buffer, int32_t length);

} // namespace qarn
