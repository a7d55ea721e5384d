#pragma once

// The method table of corvo_state.SessionService: one typed operation per rpc of
// corvo-state/session.proto, addressed by its index there.
// Threads: the application thread, like every state service.

#include "corvo-state/service.h"
#include "protos/corvo-state/session.pb.h"

namespace corvo_state {

class SessionServiceBase : public asyncapi2::service {
public:
	asyncapi2::lifetime call(uint32_t method_index, const std::string &request,
				 std::shared_ptr<asyncapi2::raw_response_context> context) override;
	const asyncapi2::service_info &info() const override;

	virtual asyncapi2::lifetime SubscribeSession(SubscribeSessionRequest &&request, asyncapi2::response_context<SubscribeSessionResponse> context) = 0;
	virtual asyncapi2::lifetime GetToken(GetTokenRequest &&request, asyncapi2::response_context<TokenResponse> context) = 0;
	virtual asyncapi2::lifetime Pair(PairRequest &&request, asyncapi2::response_context<PairResponse> context) = 0;
	virtual asyncapi2::lifetime Unpair(UnpairRequest &&request, asyncapi2::response_context<UnpairResponse> context) = 0;
	virtual asyncapi2::lifetime GetPairResult(GetPairResultRequest &&request, asyncapi2::response_context<PairResultResponse> context) = 0;
	virtual asyncapi2::lifetime GetSoftPairRefreshToken(GetSoftPairRefreshTokenRequest &&request, asyncapi2::response_context<SoftPairRefreshTokenResponse> context) = 0;
	virtual asyncapi2::lifetime SetSoftPairRefreshToken(SetSoftPairRefreshTokenRequest &&request, asyncapi2::response_context<SetSoftPairRefreshTokenResponse> context) = 0;
	virtual asyncapi2::lifetime GetIsPaired(GetIsPairedRequest &&request, asyncapi2::response_context<IsPairedResponse> context) = 0;
	virtual asyncapi2::lifetime Log(LogRequest &&request, asyncapi2::response_context<LogResponse> context) = 0;
	virtual asyncapi2::lifetime GetAppVersionUpdate(GetAppVersionUpdateRequest &&request, asyncapi2::response_context<AppVersionUpdateResponse> context) = 0;
	virtual asyncapi2::lifetime GetErrors(GetErrorsRequest &&request, asyncapi2::response_context<ErrorsResponse> context) = 0;
	virtual asyncapi2::lifetime GetAccount(GetAccountRequest &&request, asyncapi2::response_context<AccountResponse> context) = 0;
	virtual asyncapi2::lifetime GetLocation(GetLocationRequest &&request, asyncapi2::response_context<LocationResponse> context) = 0;
	virtual asyncapi2::lifetime GetSoundZone(GetSoundZoneRequest &&request, asyncapi2::response_context<SoundZoneResponse> context) = 0;
	virtual asyncapi2::lifetime GetDevice(GetDeviceRequest &&request, asyncapi2::response_context<DeviceResponse> context) = 0;
	virtual asyncapi2::lifetime GetVersions(GetVersionsRequest &&request, asyncapi2::response_context<VersionsResponse> context) = 0;
	virtual asyncapi2::lifetime SetOnlineStatus(SetOnlineStatusRequest &&request, asyncapi2::response_context<SetOnlineStatusResponse> context) = 0;
	virtual asyncapi2::lifetime ReportRequestStatus(ReportRequestStatusRequest &&request, asyncapi2::response_context<ReportRequestStatusResponse> context) = 0;
	virtual asyncapi2::lifetime SetEnvironment(SetEnvironmentRequest &&request, asyncapi2::response_context<SetEnvironmentResponse> context) = 0;
	virtual asyncapi2::lifetime SetAllowPrefetchPlayFrom(SetAllowPrefetchPlayFromRequest &&request, asyncapi2::response_context<SetAllowPrefetchPlayFromResponse> context) = 0;
	virtual asyncapi2::lifetime SetWebserverEnabled(SetWebserverEnabledRequest &&request, asyncapi2::response_context<SetWebserverEnabledResponse> context) = 0;
	virtual asyncapi2::lifetime GetTroubles(GetTroublesRequest &&request, asyncapi2::response_context<TroublesResponse> context) = 0;
};

} // namespace corvo_state
