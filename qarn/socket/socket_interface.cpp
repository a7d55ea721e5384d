/*
 * Renders sockets for logs and diagnostics. Decorators start from the common fields of
 * base_to_json and nest the JSON of the layer below, so one call on the top of a stack describes
 * it down to the bottom.
 */
#include "qarn/socket/socket_interface.h"

#include "qarn/log/log_entry.h"
#include "qarn/log/log_tags.h"

#include <json-c/json_object.h>

namespace qarn {

log_kv socket_id_kv(int id)
{
	return {"socket_id", int32_t{id}};
}

const std::string &socket_status_name(int status) noexcept
{
	static const name_table<int> names{
		{
			{SOCKET_CLOSED, "CLOSED"},
			{SOCKET_RESOLVING, "RESOLVING"},
			{SOCKET_RESOLVED, "RESOLVED"},
			{SOCKET_CONNECTING, "CONNECTING"},
			{SOCKET_CONNECTED, "CONNECTED"},
		},
		SOCKET_CLOSED,
		"CLOSED",
	};
	return names.name_of(status);
}

json_ptr qarn_socket_interface::base_to_json()
{
	// Read once, so that "state" and "state_int" agree even if the status changes meanwhile.
	const int state = status();
	json_ptr json{json_object_new_object()};
	json_object_object_add(json.get(), "name", json_object_new_string(name != nullptr ? name : ""));
	json_object_object_add(json.get(), "ffl", json_object_new_string(ffl.to_string().c_str()));
	json_object_object_add(json.get(), "state",
			       json_object_new_string(socket_status_name(state).c_str()));
	json_object_object_add(json.get(), "state_int", json_object_new_int(state));
	return json;
}

json_ptr qarn_socket_inherited::to_json()
{
	json_ptr json = base_to_json();
	// json_object_object_add takes over the reference, hence release(); a missing layer is shown
	// as JSON null.
	json_object_object_add(json.get(), "sock", inner ? inner->to_json().release() : nullptr);
	return json;
}

} // namespace qarn
