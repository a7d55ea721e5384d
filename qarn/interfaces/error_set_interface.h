#pragma once

#include "qarn/interfaces/module_id.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>

namespace qarn {

// Conditions of the player itself, kept as set or resolved and reported to
// the back end. The number identifies a code inside the process.
enum qarn_error_code : int32_t {
	DEVICE_ERROR_NO_ERROR = 0,
	DEVICE_ERROR_DISKCACHE_CLEAN = 5,
	DEVICE_ERROR_DISKCACHE_FULL = 6,
	DEVICE_ERROR_DISKCACHE_WRITE = 7,
	DEVICE_ERROR_DISKCACHE_REPAIR_DIRECTORY_STRUCTURE = 8,
	DEVICE_ERROR_DISK_FAILURE_FLUSH = 9,
	DEVICE_ERROR_DISK_FAILURE_SESSION = 10,
	DEVICE_ERROR_INVENT_INVENTORY = 11,
	DEVICE_ERROR_NO_VOLUME = 14,
	DEVICE_ERROR_PREFETCH_SCHEDULER = 18,
	DEVICE_ERROR_RESTARTED = 21,
	DEVICE_ERROR_REST_SOCKET_ERROR = 22,
	DEVICE_ERROR_REST_UNAVAILABLE = 23,
	DEVICE_ERROR_SCHEDULE = 24,
	DEVICE_ERROR_SESSION_WRITE = 26,
	DEVICE_ERROR_ENGINE_FAILED = 29,
	DEVICE_ERROR_ENGINE_PLAYBACK_ERROR_START = 30,
	DEVICE_ERROR_ENGINE_PUMP = 31,
	DEVICE_ERROR_STUCK_TASK = 33,
	DEVICE_ERROR_TRACK_DB_GARBAGE_COLLECT = 45,
	DEVICE_ERROR_TRACK_DB_MARK_DELETE = 46,
	DEVICE_ERROR_TRACK_DB_WRITE = 47,
	DEVICE_ERROR_LOW_VOLUME = 56,
	DEVICE_ERROR_BLOCKED_TRACK = 57,
	DEVICE_ERROR_PING_TESSELMARK = 58,
	DEVICE_ERROR_PING_CDN = 60,
	// A number of its own, outside the codes the back end assigns.
	DEVICE_ERROR_TRACK_DB_INTEGRITY = 65,
	DEVICE_ERROR_DISKCACHE_LOW = 69,
	DEVICE_ERROR_DISKCACHE_CRITICALLY_LOW = 70,
	DEVICE_ERROR_RATE_LIMITED_CDN = 72,
	DEVICE_ERROR_RATE_LIMITED_API = 73,
};

// The records are indexed by code number.
constexpr int32_t DEVICE_ERROR_SLOTS = 76;

// The state of one code; a code never set reads as resolved.
struct qarn_error_t {
	time_point_ns occurred_at = 0;
	time_point_ns resolved_at = 0;
	bool resolved = true;
	// The message of the latest set or clear.
	std::string info;
	time_point_ns last_checked = 0;
	// Wall-clock time at which a set error resolves itself; 0: never.
	time_point_ns resolve_deadline = 0;
};

// The device error set, module "error" (id 9). Any thread sets and clears
// codes; the change is applied by a job on the application loop.
class qarn_error_set_interface {
public:
	static constexpr module_id module_slot = MODULE_ERROR;
	virtual ~qarn_error_set_interface() = default;

	// A copy of the code's record; code must be in 0..75.
	virtual qarn_error_t get_error(int32_t code) = 0;
	// Return the result of posting the job.
	[[nodiscard]] virtual ret_t do_clear_error(int32_t code, const std::string &message) = 0;
	[[nodiscard]] virtual ret_t set_error(int32_t code, const std::string &message) = 0;
	// Sets the code until the wall-clock deadline, after which it reads as
	// resolved.
	[[nodiscard]] virtual ret_t do_set_error(int32_t code, time_point_ns resolve_deadline, const std::string &message) = 0;
};

} // namespace qarn
