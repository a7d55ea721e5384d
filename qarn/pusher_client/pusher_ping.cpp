// Pings and pongs of the push channel: the back end learns that the player
// is alive, which device, zone, location and account it serves, and its build.

#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/pusher_client/pusher_handlers.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

std::string id_or_empty(qarn_soundzone_interface *zone, std::string (qarn_soundzone_interface::*get)())
{
	return zone != nullptr ? (zone->*get)() : std::string();
}

} // namespace

ret_t qarn_pusher_handlers::send_pong_on(const std::string &uri)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	// One pong not yet sent answers every ping before it.
	if (pusher_client.is_queued(uri))
		return {};
	json_ptr data = json_make_object();
	json_add_cstr(data.get(), "Pong", "Pong");
	json_add_string(data.get(), "Version", session != nullptr ? session->get_corvo_build() : std::string());
	json_add_string(data.get(), "Device", id_or_empty(soundzone, &qarn_soundzone_interface::get_device_id));
	json_add_string(data.get(), "SoundZone", id_or_empty(soundzone, &qarn_soundzone_interface::get_soundzone_id));
	json_add_string(data.get(), "Location", id_or_empty(soundzone, &qarn_soundzone_interface::get_location_id));
	json_add_string(data.get(), "Account", id_or_empty(soundzone, &qarn_soundzone_interface::get_account_id));
	json_ptr message = json_make_object();
	json_add_cstr(message.get(), "Type", "Message");
	json_add_string(message.get(), "URI", uri);
	json_object_object_add(message.get(), "Data", data.release());
	push_completion none;
	return pusher_client.send_message(message, none);
}

ret_t qarn_pusher_handlers::ping_handler(const std::string &uri, json_object *)
{
	if (uri.size() <= 3)
		return QARN_RET(FAIL, "Invalid ping url");
	// ".../ping" is answered on ".../pong"; the ending is not examined.
	std::string pong = uri;
	pong[pong.size() - 3] = 'o';
	return send_pong_on(pong);
}

ret_t qarn_pusher_handlers::send_pong()
{
	const std::string account = id_or_empty(soundzone, &qarn_soundzone_interface::get_account_id);
	if (account.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "Unknown account");
	return send_pong_on(fmt::sprintf("/accounts/%s/Account/Account/pong", account));
}

} // namespace qarn
