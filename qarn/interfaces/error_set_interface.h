#pragma once

// Threads: set_error, do_set_error, do_clear_error and get_error from any
// thread; everything else on the application thread.
// Locks: the records are written under the error set's own mutex, which
// get_error takes when it reads them; nothing calls out while holding it.

#include "qarn/interfaces/module_id.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

struct json_object;

namespace qarn {

// Conditions of the player itself, kept as set or resolved and reported to
// the back end. The number identifies a code inside the process and in
// events; the name ("DEVICE_ERROR_" and the list's word) wherever a code is
// stored or sent. 15 and 65 are not assigned. The enumeration and the table
// of names are both made from this one list, so a name always matches its
// number.
#define QARN_DEVICE_ERROR_CODES(X) \
	X(NO_ERROR, 0) \
	X(CHANNEL_DB_GARBAGE_COLLECT, 1) \
	X(CHANNEL_SCHEDULE_FETCH, 2) \
	X(CLOCK_WRONG, 3) \
	X(COLLECTION_PURGE, 4) \
	X(DISKCACHE_CLEAN, 5) \
	X(DISKCACHE_FULL, 6) \
	X(DISKCACHE_WRITE, 7) \
	X(DISKCACHE_REPAIR_DIRECTORY_STRUCTURE, 8) \
	X(DISK_FAILURE_FLUSH, 9) \
	X(DISK_FAILURE_SESSION, 10) \
	X(INVENT_INVENTORY, 11) \
	X(MEMORY_HIGH, 12) \
	X(NOT_PLAYING, 13) \
	X(NO_VOLUME, 14) \
	X(PREFETCH_ALBUM_IMAGE, 16) \
	X(PREFETCH_COLLECTION, 17) \
	X(PREFETCH_SCHEDULER, 18) \
	X(QUIT_AT_END_OF_SONG, 19) \
	X(REINIT, 20) \
	X(RESTARTED, 21) \
	X(REST_SOCKET_ERROR, 22) \
	X(REST_UNAVAILABLE, 23) \
	X(SCHEDULE, 24) \
	X(SCROBBLE, 25) \
	X(SESSION_WRITE, 26) \
	X(SLOW_NON_PUMP, 27) \
	X(SLOW_PUMP, 28) \
	X(ENGINE_FAILED, 29) \
	X(ENGINE_PLAYBACK_ERROR_START, 30) \
	X(ENGINE_PUMP, 31) \
	X(STATS_UPLOAD, 32) \
	X(STUCK_TASK, 33) \
	X(QARN_AUTH, 34) \
	X(QARN_NO_CREDENTIALS, 35) \
	X(QARN_POLL_ACCESS_TOKEN, 36) \
	X(QARN_POLL_ACCOUNT, 37) \
	X(QARN_POLL_LOCATION, 38) \
	X(QARN_POLL_PUT_DEVICE, 39) \
	X(QARN_POLL_PUT_SOUNDZONE, 40) \
	X(QARN_POLL_SCHEDULE, 41) \
	X(QARN_POLL_SLOTS, 42) \
	X(QARN_POLL_SOUNDZONE, 43) \
	X(TEST, 44) \
	X(TRACK_DB_GARBAGE_COLLECT, 45) \
	X(TRACK_DB_MARK_DELETE, 46) \
	X(TRACK_DB_WRITE, 47) \
	X(UNPAIRED_FROM_DEVICE, 48) \
	X(UPGRADE_REQUEST_EXIT, 49) \
	X(UPGRADE_RESTARTING_NOW, 50) \
	X(UPGRADE_STARTED, 51) \
	X(UPGRADE_TOKEN, 52) \
	X(UPGRADE_CORVO, 53) \
	X(UPLOAD_DUMP, 54) \
	X(WEBSOCKET, 55) \
	X(LOW_VOLUME, 56) \
	X(BLOCKED_TRACK, 57) \
	X(PING_TESSELMARK, 58) \
	X(PING_DNS, 59) \
	X(PING_CDN, 60) \
	X(PING_CERT, 61) \
	X(VALID_IP, 62) \
	X(ONLINE_STATE, 63) \
	X(PAIRED, 64) \
	X(CHANNEL_ASSIGNED, 66) \
	X(DOWNLOADED_DATA, 67) \
	X(STATS_PROMETHEUS_UPLOAD, 68) \
	X(DISKCACHE_LOW, 69) \
	X(DISKCACHE_CRITICALLY_LOW, 70) \
	X(OPEN_AUDIO_DEVICE, 71) \
	X(RATE_LIMITED_CDN, 72) \
	X(RATE_LIMITED_API, 73) \
	X(DEVICE_DEPRECATED, 74) \
	X(POLL_FLAGS, 75)

enum qarn_error_code : int32_t {
#define QARN_DEVICE_ERROR_ENUM(name, number) DEVICE_ERROR_##name = number,
	QARN_DEVICE_ERROR_CODES(QARN_DEVICE_ERROR_ENUM)
#undef QARN_DEVICE_ERROR_ENUM
};

// The records are indexed by code number, 0 to 75.
constexpr int32_t DEVICE_ERROR_SLOTS = 76;

// The resolve deadline of an error that never resolves by itself.
constexpr time_point_ns NO_RESOLVE_DEADLINE = std::numeric_limits<time_point_ns>::max();

// The state of one code; a code never set reads as resolved and reported.
struct qarn_error_t {
	// When the error was last set from the resolved state (wall clock).
	time_point_ns occurred_at = 0;
	// When it was last cleared; 0 while it is set.
	time_point_ns resolved_at = 0;
	bool resolved = true;
	// The back end holds the record's current state.
	bool reported = true;
	// The back end's id of this error's record; empty until it made one.
	std::string id;
	// The message of the latest set or clear.
	std::string info;
	// When the latest report failed; 0: never.
	time_point_ns last_report_failed = 0;
	// Never sent to the back end; only the session file sets it.
	bool reporting_disabled = false;
	// A report of it is in flight.
	bool pending = false;
	// When the latest set or clear was applied.
	time_point_ns last_checked = 0;
	// Wall-clock time after which the health monitor clears the error.
	time_point_ns resolve_deadline = NO_RESOLVE_DEADLINE;
};

// The device error set, module "error" (id 9). Any thread sets and clears
// codes; the change is applied by a job on the application loop, announced
// with ERROR_SET or ERROR_CLEAR and reported to the back end.
class qarn_error_set_interface {
public:
	static constexpr module_id module_slot = MODULE_ERROR;
	// (code, readable name, record)
	using error_visitor = std::function<void(int32_t, const std::string &, const qarn_error_t &)>;
	// (code, level, readable name, title, record)
	using notification_visitor = std::function<void(int32_t, int32_t, const std::string &, const std::string &,
							const qarn_error_t &)>;

	virtual ~qarn_error_set_interface() = default;

	// A copy of the code's record; FAIL_BAD_INDEX for a code outside 0..75,
	// leaving out untouched.
	[[nodiscard]] virtual ret_t get_error(int32_t code, qarn_error_t &out) = 0;
	// "DEVICE_ERROR_TEST"; the name of code 0 for a number without one.
	virtual const std::string &get_error_name(int32_t code) = 0;
	// "TEST": the name without its prefix, blanks for underscores.
	virtual std::string get_error_display_name(int32_t code) = 0;
	// Every assigned code in ascending order. Application thread.
	virtual void for_each_error_code(const error_visitor &visit) = 0;
	// The notification errors in the order the troubles list shows them.
	// Application thread.
	virtual void for_each_notification_error(const notification_visitor &visit) = 0;
	// Aligns the records with the "errors" member of the sound zone's
	// record; null reads as an empty array. Application thread.
	[[nodiscard]] virtual ret_t sync_errors_from_remote(json_object *errors) = 0;

	// Return the result of posting the job.
	[[nodiscard]] virtual ret_t do_clear_error(int32_t code, const std::string &message) = 0;
	[[nodiscard]] virtual ret_t set_error(int32_t code, const std::string &message) = 0;
	// Sets the code; once the wall-clock deadline has passed the health
	// monitor clears it. A set error keeps its first deadline.
	[[nodiscard]] virtual ret_t do_set_error(int32_t code, time_point_ns resolve_deadline, const std::string &message) = 0;
};

// Whether the code is set now; false for a code out of range. Any thread.
inline bool device_error_is_set(qarn_error_set_interface &errors, int32_t code)
{
	qarn_error_t error;
	return !errors.get_error(code, error) && !error.resolved;
}

} // namespace qarn
