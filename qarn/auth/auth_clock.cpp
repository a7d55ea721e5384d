// The back end's clock: the offset its replies give, which the player's
// wall clock follows, and the periodic check that reports a clock far off.

#include "qarn/auth/auth.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/log/log.h"
#include "util/time.h"
#include "util/timezone.h"

#include <cstdlib>

namespace qarn {
namespace {

constexpr time_point_ns EARLIEST_SERVER_TIME = 1470009600 * NS_PER_SEC; // 2016-08-01
constexpr time_point_ns EARLIEST_WALL_TIME = 1388534400 * NS_PER_SEC;   // 2014-01-01
constexpr duration_ns APPLIED_OFFSET_CHANGE = 15 * NS_PER_SEC;
constexpr duration_ns WRONG_CLOCK_OFFSET = 900 * NS_PER_SEC;

} // namespace

ret_t qarn_auth::set_qarn_server_time(time_point_ns server_time)
{
	if (server_time == 0)
		return {};
	if (server_time < EARLIEST_SERVER_TIME) {
		const std::string local = peers_.timezone != nullptr ? format_time_in_zone_ms(*peers_.timezone, server_time)
								     : std::string();
		return QARN_RET(FAIL_BAD_DATA, "Server time is broken: %s %s", format_time_utc(server_time), local);
	}
	last_server_time_ = server_time;
	return set_qarn_server_time_offset(clock_offset_to(server_time));
}

ret_t qarn_auth::set_qarn_server_time_offset(duration_ns offset)
{
	const duration_ns change = offset - server_time_offset_;
	const bool jumped = change > APPLIED_OFFSET_CHANGE || change < -APPLIED_OFFSET_CHANGE;
	const bool follow = peers_.app != nullptr && peers_.app->get_config().get_bool("server_time", nullptr, false);
	if (follow) {
		if (jumped) {
			QARN_LOG(LOG_AUTH, log_severity::DEBUG)
				.append_cstr("Server time offset wrong! Changing time offset from ")
				.append_kv({"old_offset", to_seconds(server_time_offset_)})
				.append_cstr(" to ")
				.append_kv({"new_offset", to_seconds(offset)});
			set_clock_offset(offset);
		}
	} else {
		set_clock_offset(0);
		if (jumped)
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::sprintf(
					"Server time is offset: %0.3f, but server_time is false, so no update will be done.",
					to_seconds(offset)));
	}
	server_time_offset_ = offset;
	return {};
}

ret_t qarn_auth::check_clock_against_server_time(time_point_ns time)
{
	const duration_ns offset = server_time_offset_;
	if (offset > WRONG_CLOCK_OFFSET || offset < -WRONG_CLOCK_OFFSET) {
		ret_t wrong = QARN_RET(FAIL, "Clock is way off server time: %s vs %s (%0.3f seconds)", format_time_utc(time),
				       format_time_utc(time + offset), to_seconds(offset));
		if (peers_.errors != nullptr)
			QARN_LOG_FAILURE(peers_.errors->set_error(DEVICE_ERROR_CLOCK_WRONG,
								  fmt::sprintf("Server-time / Local-time offset: %s%s",
									       offset < 0 ? "-" : "",
									       format_iso8601_duration(std::llabs(offset)))),
					 LOG_CORVO, log_severity::ERROR);
		return wrong;
	}
	if (peers_.errors != nullptr)
		QARN_LOG_FAILURE(peers_.errors->do_clear_error(DEVICE_ERROR_CLOCK_WRONG, ""), LOG_CORVO, log_severity::ERROR);
	return {};
}

ret_t qarn_auth::check_clock_task(time_point_ns now)
{
	ret_t checked = check_clock_against_server_time(now);
	if (now >= EARLIEST_WALL_TIME)
		return checked;
	return ret_chain(checked, QARN_RET(FAIL, "Clock set to a very old time: %s", format_time_utc(now)));
}

} // namespace qarn
