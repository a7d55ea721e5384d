#pragma once

#include "qarn/interfaces/module_id.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <optional>
#include <string>

namespace qarn {

// The kind of credentials the device signs in with.
enum class auth_type : int32_t {
	no_credentials = 0,
	hardware_vendor_device = 3,
	soft_paired_device = 4,
};

// The authentication module (id 10) as the request layer and the troubles
// reach it.
class qarn_auth_interface {
public:
	static constexpr module_id module_slot = MODULE_AUTH;
	virtual ~qarn_auth_interface() = default;

	// None while no token is held. Any thread.
	virtual std::optional<std::string> get_qarn_access_token() = 0;
	// The configured device id, or the platform's when that is empty.
	virtual std::string get_device_id() = 0;
	// The back end's clock as read from a reply; on the application loop.
	[[nodiscard]] virtual ret_t set_qarn_server_time(time_point_ns server_time) = 0;
	// Whether the device is paired with a sound zone.
	virtual bool is_paired() = 0;
	virtual auth_type get_auth_type() { return auth_type::no_credentials; }
	// The back end declared this player version unsupported.
	virtual bool is_unsupported() { return false; }
};

} // namespace qarn
