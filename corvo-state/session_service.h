#pragma once

// The session state service: the device's standing with the back end
// (token, pairing, account, location, zone, device, versions, errors,
// troubles) from caches refreshed by application events, a few runtime
// settings, and the soft-pair refresh token that the host keeps.
// Threads: the application thread, including the authentication module's
// token callbacks; the registry locks for itself.

#include "corvo-state/service_base.h"
#include "corvo-state/session_service_base.h"
#include "qarn/soundzone/soundzone_records.h"

#include <functional>

#include <map>
#include <string>

namespace qarn {
class qarn_application;
class qarn_auth_interface;
class qarn_channel_store_interface;
class qarn_error_set_interface;
class qarn_module_instance;
class qarn_session_interface;
class qarn_trouble_interface;
class qarn_upgrade_corvo;
struct qarn_event_error_info;
} // namespace qarn

namespace corvo_state {

using session_result = typed_state_result<SubscribeSessionResponse>;

// The modules the service reads, taken once at start-up; null is missing.
struct session_service_peers {
	qarn::qarn_auth_interface *auth = nullptr;
	// The sound zone module's records of the account, location, zone and
	// device, copied under its lock.
	std::function<qarn::soundzone_records()> zone_records;
	qarn::qarn_session_interface *session = nullptr;
	qarn::qarn_error_set_interface *errors = nullptr;
	qarn::qarn_trouble_interface *troubles = nullptr;
	// The troubles module's state: it answers once initialised.
	const qarn::qarn_module_instance *troubles_module = nullptr;
	qarn::qarn_upgrade_corvo *upgrade = nullptr;
	qarn::qarn_channel_store_interface *channels = nullptr;

	static session_service_peers find_in(qarn::qarn_application &app);
};

class session_service final : public SessionServiceBase, public service_base {
public:
	session_service(qarn::qarn_application *app, session_service_peers peers);
	~session_service() override;

#define SESSION_METHOD(name, request_type, response_type)                                     \
	asyncapi2::lifetime name(request_type &&request,                                      \
				 asyncapi2::response_context<response_type> context) override
	SESSION_METHOD(SubscribeSession, SubscribeSessionRequest, SubscribeSessionResponse);
	SESSION_METHOD(GetToken, GetTokenRequest, TokenResponse);
	SESSION_METHOD(Pair, PairRequest, PairResponse);
	SESSION_METHOD(Unpair, UnpairRequest, UnpairResponse);
	SESSION_METHOD(GetPairResult, GetPairResultRequest, PairResultResponse);
	SESSION_METHOD(GetSoftPairRefreshToken, GetSoftPairRefreshTokenRequest, SoftPairRefreshTokenResponse);
	SESSION_METHOD(SetSoftPairRefreshToken, SetSoftPairRefreshTokenRequest, SetSoftPairRefreshTokenResponse);
	SESSION_METHOD(GetIsPaired, GetIsPairedRequest, IsPairedResponse);
	SESSION_METHOD(Log, LogRequest, LogResponse);
	SESSION_METHOD(GetAppVersionUpdate, GetAppVersionUpdateRequest, AppVersionUpdateResponse);
	SESSION_METHOD(GetErrors, GetErrorsRequest, ErrorsResponse);
	SESSION_METHOD(GetAccount, GetAccountRequest, AccountResponse);
	SESSION_METHOD(GetLocation, GetLocationRequest, LocationResponse);
	SESSION_METHOD(GetSoundZone, GetSoundZoneRequest, SoundZoneResponse);
	SESSION_METHOD(GetDevice, GetDeviceRequest, DeviceResponse);
	SESSION_METHOD(GetVersions, GetVersionsRequest, VersionsResponse);
	SESSION_METHOD(SetOnlineStatus, SetOnlineStatusRequest, SetOnlineStatusResponse);
	SESSION_METHOD(ReportRequestStatus, ReportRequestStatusRequest, ReportRequestStatusResponse);
	SESSION_METHOD(SetEnvironment, SetEnvironmentRequest, SetEnvironmentResponse);
	SESSION_METHOD(SetAllowPrefetchPlayFrom, SetAllowPrefetchPlayFromRequest, SetAllowPrefetchPlayFromResponse);
	SESSION_METHOD(SetWebserverEnabled, SetWebserverEnabledRequest, SetWebserverEnabledResponse);
	SESSION_METHOD(GetTroubles, GetTroublesRequest, TroublesResponse);
#undef SESSION_METHOD

	[[nodiscard]] qarn::ret_t on_event(const qarn::qarn_event &event) override;
	[[nodiscard]] qarn::ret_t init() override;
	std::unique_ptr<state_result> build_state(const std::set<int32_t> &states) override;

	// Stores a new soft-pair refresh token and tells its subscribers at once.
	[[nodiscard]] qarn::ret_t set_soft_pair_refresh_token(const std::string &token);

private:
	template <class Response, class Member>
	asyncapi2::lifetime read_cache(const Member &member, const asyncapi2::response_context<Response> &context);

	[[nodiscard]] qarn::ret_t pair(const std::string &code);
	void set_pair_result(int32_t code, const char *message, int32_t response_code, session_result &out);

	[[nodiscard]] qarn::ret_t get_token(session_result &out);
	[[nodiscard]] qarn::ret_t get_is_paired(session_result &out);
	[[nodiscard]] qarn::ret_t get_app_version_update(session_result &out);
	[[nodiscard]] qarn::ret_t get_errors(session_result &out);
	[[nodiscard]] qarn::ret_t get_versions(session_result &out);
	[[nodiscard]] qarn::ret_t get_account(session_result &out);
	[[nodiscard]] qarn::ret_t get_location(session_result &out);
	[[nodiscard]] qarn::ret_t get_sound_zone(session_result &out);
	[[nodiscard]] qarn::ret_t get_device(session_result &out);
	void update_error(const qarn::qarn_event_error_info &error, bool resolved, session_result &out);
	// loaded: the event's channel or collection id, null when it has none.
	[[nodiscard]] qarn::ret_t on_channel_loaded(const qarn::qarn_event &event, const qarn::qarn_event_track *loaded,
						    session_result &out);
	void refresh_after_sign_in(session_result &out);

	void fill(int32_t state, session_result &out) const;

	const session_service_peers peers_;

	std::string token_;
	std::string soft_pair_refresh_token_;
	bool is_paired_ = false;
	std::string app_version_;
	std::string app_uri_;
	std::map<int32_t, Error> errors_;
	VersionsResponse versions_;
	AccountResponse account_;
	LocationResponse location_;
	SoundZoneResponse sound_zone_;
	DeviceResponse device_;
	PairResultResponse pair_result_;
};

// The configuration's bit-rate word as the messages carry it.
BitRate to_bit_rate(const std::string &word) noexcept;
// The text SetEnvironment writes; none for a value outside the table.
const char *environment_text(int32_t environment) noexcept;

} // namespace corvo_state
