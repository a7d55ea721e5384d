#pragma once

// Threads: the application thread, but get_qarn_access_token and
// get_sign_in_state, which any thread may call. Locks: the token is read
// under the module's own mutex, the sign-in's state is an atomic.

#include "qarn/interfaces/module_id.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct json_object;

namespace qarn {

// The kind of credentials the device signs in with.
enum class auth_type : int32_t {
	no_credentials = 0,
	hardware_vendor_device = 3,
	soft_paired_device = 4,
};

// The outcome that notify records, numbered as the module's name table.
enum auth_reason_t : int32_t {
	REASON_SUCCESSFUL = 0,
	REASON_UNAUTHORIZED_401 = 1,
	REASON_FORBIDDEN_403 = 2,
	REASON_NOT_BUSINESS_ACCOUNT_406 = 3,
	REASON_NO_CREDENTIALS = 6,
	REASON_NO_SOUNDZONE = 9,
	REASON_BAD_CONNECTION = 10,
	REASON_BAD_RESPONSE = 11,
	REASON_BAD_RESPONSE_CODE = 12,
	REASON_SOUNDZONE_SUCCESSFUL = 13,
	REASON_NO_DEVICE_ID = 15,
	REASON_UNKNOWN = 16,
	REASON_OLD_VERSION = 17,
};

// Where the sign-in stands, for a download that needs the access token it
// brings: whether to wait for it or to go without.
enum class sign_in_state : int32_t {
	// Nothing is known of a sign-in to come.
	unknown = 0,
	// One is under way, or due: not yet tried since the token was lost (the
	// start, a refused token, a reset), or tried again after an attempt
	// that brought no answer on the credentials (no connection, a request
	// timed out, a server error, an unusable reply).
	awaited = 1,
	// The back end refused the device (its credentials, its zone, this
	// player's version) or it has no credentials: no retry brings a token
	// before something changes.
	failed = 2,
	// The last attempt brought a token.
	signed_in = 3,
};

// Bits of get_auth_successful.
constexpr uint32_t AUTH_SUCCESSFUL_DEVICE = 1;
constexpr uint32_t AUTH_SUCCESSFUL_SOUNDZONE = 2;

// The host's store of the soft-pair refresh token: load returns it (empty
// when none is kept), store receives a new one or an empty text to forget it.
using soft_pair_token_loader = std::function<std::string()>;
using soft_pair_token_storer = std::function<ret_t(const std::string &token)>;

// The authentication module (id 10) as the request layer, the sound zone,
// the troubles and the host's pairing calls reach it.
// Application thread, but for get_qarn_access_token and get_sign_in_state,
// which any thread may call.
class qarn_auth_interface {
public:
	static constexpr module_id module_slot = MODULE_AUTH;
	virtual ~qarn_auth_interface() = default;

	// None while no token is held. Any thread.
	virtual std::optional<std::string> get_qarn_access_token() = 0;
	// Any thread.
	virtual sign_in_state get_sign_in_state() const noexcept { return sign_in_state::unknown; }
	// The configured device id, or the platform's when that is empty.
	virtual std::string get_device_id() = 0;
	// The back end's clock as read from a reply.
	[[nodiscard]] virtual ret_t set_qarn_server_time(time_point_ns server_time) = 0;
	// Whether the device is paired with a sound zone.
	virtual bool is_paired() = 0;
	virtual auth_type get_auth_type() { return auth_type::no_credentials; }
	// The back end declared this player version unsupported.
	virtual bool is_unsupported() { return false; }

	// The sound zone hands over every zone record it loads: the record names
	// this device (REASON_SOUNDZONE_SUCCESSFUL) or not (REASON_NO_DEVICE_ID).
	[[nodiscard]] virtual ret_t load_soundzone(json_object *record)
	{
		(void)record;
		return QARN_RET(FAIL_UNSUPPORTED, "no authentication module");
	}
	// Records the outcome of a sign-in or zone check and acts on it.
	virtual void notify(auth_reason_t reason) { (void)reason; }
	// Wipes the authentication state and resets the modules whose content
	// belongs to the zone; old_version when the back end refused this build.
	virtual void reset_auth(bool old_version) { (void)old_version; }
	virtual void set_paired(bool paired) { (void)paired; }
	virtual uint32_t get_auth_successful() { return 0; }
	virtual void set_auth_successful(uint32_t bits) { (void)bits; }
	// A sign-in reply has been handled at least once.
	virtual bool is_auth_finished() { return false; }
	// Pairs with the code; an empty code unpairs.
	[[nodiscard]] virtual ret_t soft_pair_device(const std::string &code)
	{
		(void)code;
		return QARN_RET(FAIL_UNSUPPORTED, "no authentication module");
	}
	virtual bool has_soft_pair_token() { return false; }
	virtual void set_soft_pair_callbacks(soft_pair_token_loader load, soft_pair_token_storer store)
	{
		(void)load;
		(void)store;
	}
	virtual time_point_ns get_last_server_time() { return 0; }
	virtual duration_ns get_server_time_offset() { return 0; }
};

// Whether a sign-in is bringing the access token: none is held and one is
// under way or due. A request that needs the token does better to wait
// than to go without it. Any thread.
inline bool sign_in_brings_token(qarn_auth_interface &auth)
{
	if (auth.get_sign_in_state() != sign_in_state::awaited)
		return false;
	const std::optional<std::string> token = auth.get_qarn_access_token();
	return !token || token->empty();
}

} // namespace qarn
