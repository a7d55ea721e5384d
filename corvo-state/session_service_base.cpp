#include "corvo-state/session_service_base.h"

namespace corvo_state {

namespace {

using asyncapi2::dispatch_parsed;

const asyncapi2::method_info session_methods[] = {
	{0, "SubscribeSession", 1},
	{1, "GetToken", 0},
	{2, "Pair", 0},
	{3, "Unpair", 0},
	{4, "GetPairResult", 0},
	{5, "GetSoftPairRefreshToken", 0},
	{6, "SetSoftPairRefreshToken", 0},
	{7, "GetIsPaired", 0},
	{9, "Log", 0},
	{10, "GetAppVersionUpdate", 0},
	{11, "GetErrors", 0},
	{12, "GetAccount", 0},
	{13, "GetLocation", 0},
	{14, "GetSoundZone", 0},
	{15, "GetDevice", 0},
	{16, "GetVersions", 0},
	{17, "SetOnlineStatus", 0},
	{18, "ReportRequestStatus", 0},
	{19, "SetEnvironment", 0},
	{20, "SetAllowPrefetchPlayFrom", 0},
	{21, "SetWebserverEnabled", 0},
	{22, "GetTroubles", 0},
};

const asyncapi2::dispatch_fn<SessionServiceBase> session_dispatch[] = {
	dispatch_parsed<SessionServiceBase, SubscribeSessionRequest, SubscribeSessionResponse, &SessionServiceBase::SubscribeSession>,
	dispatch_parsed<SessionServiceBase, GetTokenRequest, TokenResponse, &SessionServiceBase::GetToken>,
	dispatch_parsed<SessionServiceBase, PairRequest, PairResponse, &SessionServiceBase::Pair>,
	dispatch_parsed<SessionServiceBase, UnpairRequest, UnpairResponse, &SessionServiceBase::Unpair>,
	dispatch_parsed<SessionServiceBase, GetPairResultRequest, PairResultResponse, &SessionServiceBase::GetPairResult>,
	dispatch_parsed<SessionServiceBase, GetSoftPairRefreshTokenRequest, SoftPairRefreshTokenResponse, &SessionServiceBase::GetSoftPairRefreshToken>,
	dispatch_parsed<SessionServiceBase, SetSoftPairRefreshTokenRequest, SetSoftPairRefreshTokenResponse, &SessionServiceBase::SetSoftPairRefreshToken>,
	dispatch_parsed<SessionServiceBase, GetIsPairedRequest, IsPairedResponse, &SessionServiceBase::GetIsPaired>,
	dispatch_parsed<SessionServiceBase, LogRequest, LogResponse, &SessionServiceBase::Log>,
	dispatch_parsed<SessionServiceBase, GetAppVersionUpdateRequest, AppVersionUpdateResponse, &SessionServiceBase::GetAppVersionUpdate>,
	dispatch_parsed<SessionServiceBase, GetErrorsRequest, ErrorsResponse, &SessionServiceBase::GetErrors>,
	dispatch_parsed<SessionServiceBase, GetAccountRequest, AccountResponse, &SessionServiceBase::GetAccount>,
	dispatch_parsed<SessionServiceBase, GetLocationRequest, LocationResponse, &SessionServiceBase::GetLocation>,
	dispatch_parsed<SessionServiceBase, GetSoundZoneRequest, SoundZoneResponse, &SessionServiceBase::GetSoundZone>,
	dispatch_parsed<SessionServiceBase, GetDeviceRequest, DeviceResponse, &SessionServiceBase::GetDevice>,
	dispatch_parsed<SessionServiceBase, GetVersionsRequest, VersionsResponse, &SessionServiceBase::GetVersions>,
	dispatch_parsed<SessionServiceBase, SetOnlineStatusRequest, SetOnlineStatusResponse, &SessionServiceBase::SetOnlineStatus>,
	dispatch_parsed<SessionServiceBase, ReportRequestStatusRequest, ReportRequestStatusResponse, &SessionServiceBase::ReportRequestStatus>,
	dispatch_parsed<SessionServiceBase, SetEnvironmentRequest, SetEnvironmentResponse, &SessionServiceBase::SetEnvironment>,
	dispatch_parsed<SessionServiceBase, SetAllowPrefetchPlayFromRequest, SetAllowPrefetchPlayFromResponse, &SessionServiceBase::SetAllowPrefetchPlayFrom>,
	dispatch_parsed<SessionServiceBase, SetWebserverEnabledRequest, SetWebserverEnabledResponse, &SessionServiceBase::SetWebserverEnabled>,
	dispatch_parsed<SessionServiceBase, GetTroublesRequest, TroublesResponse, &SessionServiceBase::GetTroubles>,
};

const asyncapi2::service_info session_info = {"corvo_state.SessionService", session_methods, 22};

} // namespace

asyncapi2::lifetime SessionServiceBase::call(uint32_t method_index, const std::string &request,
				 std::shared_ptr<asyncapi2::raw_response_context> context)
{
	return asyncapi2::dispatch_call(*this, session_methods, session_dispatch, "no such method in SessionService",
					method_index, request, std::move(context));
}

const asyncapi2::service_info &SessionServiceBase::info() const
{
	return session_info;
}

} // namespace corvo_state
