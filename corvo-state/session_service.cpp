#include "corvo-state/session_service.h"

#include "corvo-state/answer.h"
#include "corvo-state/module_missing.h"
#include "qarn/app.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/trouble_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/soundzone/soundzone.h"
#include "qarn/upgrade/upgrade_corvo.h"
#include "util/string.h"

using namespace qarn;

namespace corvo_state {

namespace {

// The host's lines counted apart at once (a slot is given back once its
// interval is over); the rest share one count.
constexpr size_t HOST_LINE_KEYS = 512;

const std::pair<int32_t, const char *> environment_texts[] = {
	{ENVIRONMENT_UNSPECIFIED, ""},
	{ENVIRONMENT_STAGING, "staging"},
	{ENVIRONMENT_PRODUCTION, "production"},
};

} // namespace

const char *environment_text(int32_t environment) noexcept
{
	for (const auto &[value, text] : environment_texts)
		if (value == environment)
			return text;
	return nullptr;
}

BitRate to_bit_rate(const std::string &word) noexcept
{
	BitRate value = BIT_RATE_NORMAL;
	if (BitRate_Parse(word, &value) && value != BIT_RATE_UNSPECIFIED)
		return value;
	return BIT_RATE_NORMAL;
}

session_service_peers session_service_peers::find_in(qarn_application &app)
{
	session_service_peers peers;
	peers.auth = app.find<qarn_auth_interface>();
	if (auto *zone = dynamic_cast<qarn_soundzone *>(app.find<qarn_soundzone_interface>()))
		peers.zone_records = [zone] { return zone->get_records(); };
	peers.session = app.find<qarn_session_interface>();
	peers.errors = app.find<qarn_error_set_interface>();
	peers.troubles = app.find<qarn_trouble_interface>();
	peers.troubles_module = dynamic_cast<const qarn_module_instance *>(peers.troubles);
	peers.upgrade = app.find<qarn_upgrade_corvo>();
	peers.channels = app.find<qarn_channel_db_interface>();
	return peers;
}

session_service::session_service(qarn_application *app, session_service_peers peers)
	: service_base(STATE_TYPE_SESSION, app), peers_(peers)
{
	pair_result_.set_code(-1);
	if (!peers_.auth)
		return;
	peers_.auth->set_soft_pair_callbacks([this] { return soft_pair_refresh_token_; },
					     [this](const std::string &token) { return set_soft_pair_refresh_token(token); });
}

session_service::~session_service()
{
	// The authentication module outlives the service; it must not call back.
	if (peers_.auth)
		peers_.auth->set_soft_pair_callbacks({}, {});
}

template <class Response, class Member>
asyncapi2::lifetime session_service::read_cache(const Member &member, const asyncapi2::response_context<Response> &context)
{
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	Response response;
	response.CopyFrom(member);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime session_service::SubscribeSession(SubscribeSessionRequest &&request,
						       asyncapi2::response_context<SubscribeSessionResponse> context)
{
	return subscribe(request, context);
}

asyncapi2::lifetime session_service::GetToken(GetTokenRequest &&, asyncapi2::response_context<TokenResponse> context)
{
	TokenResponse cached;
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	cached.set_token(token_);
	context.resolve(std::move(cached));
	return {};
}

asyncapi2::lifetime session_service::Pair(PairRequest &&request, asyncapi2::response_context<PairResponse> context)
{
	return answer(pair(request.code()), context);
}

asyncapi2::lifetime session_service::Unpair(UnpairRequest &&, asyncapi2::response_context<UnpairResponse> context)
{
	return answer(pair({}), context);
}

asyncapi2::lifetime session_service::GetPairResult(GetPairResultRequest &&,
						    asyncapi2::response_context<PairResultResponse> context)
{
	context.resolve(PairResultResponse(pair_result_));
	return {};
}

asyncapi2::lifetime session_service::GetSoftPairRefreshToken(
	GetSoftPairRefreshTokenRequest &&, asyncapi2::response_context<SoftPairRefreshTokenResponse> context)
{
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	SoftPairRefreshTokenResponse response;
	response.set_token(soft_pair_refresh_token_);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime session_service::SetSoftPairRefreshToken(
	SetSoftPairRefreshTokenRequest &&request, asyncapi2::response_context<SetSoftPairRefreshTokenResponse> context)
{
	return answer(set_soft_pair_refresh_token(request.token()), context);
}

asyncapi2::lifetime session_service::GetIsPaired(GetIsPairedRequest &&,
						  asyncapi2::response_context<IsPairedResponse> context)
{
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	IsPairedResponse response;
	response.set_is_paired(is_paired_);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime session_service::Log(LogRequest &&request, asyncapi2::response_context<LogResponse> context)
{
	const int32_t severity = request.severity();
	if (severity < LOG_SEVERITY_DEBUG || severity > LOG_SEVERITY_ERROR)
		return answer(QARN_RET(FAIL_PARAM, "unsupported log level: %d", severity), context);
	// One site for all the host's lines: each line it repeats is bounded
	// apart, at each severity, so a flood of one hides none of the others;
	// a line's key, once its interval is over, gives its slot to the next,
	// so a host that numbers or stamps its lines has them written.
	static constinit log_keyed_bound<HOST_LINE_KEYS> host_lines;
	const std::string &message = request.message();
	QARN_LOG_KEYED(host_lines, log_name_key(message), QARN_FFL, LOG_APPLICATION,
		       static_cast<log_severity>(severity - 1))
		.append_kv({"message", message});
	return answer({}, context);
}

asyncapi2::lifetime session_service::GetAppVersionUpdate(GetAppVersionUpdateRequest &&,
							  asyncapi2::response_context<AppVersionUpdateResponse> context)
{
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	AppVersionUpdateResponse response;
	response.set_version(app_version_);
	response.set_uri(app_uri_);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime session_service::GetErrors(GetErrorsRequest &&, asyncapi2::response_context<ErrorsResponse> context)
{
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	session_result current;
	fill(SESSION_STATE_ERRORS, current);
	context.resolve(std::move(*current.response().mutable_errors()));
	return {};
}

asyncapi2::lifetime session_service::GetAccount(GetAccountRequest &&, asyncapi2::response_context<AccountResponse> context)
{
	return read_cache(account_, context);
}

asyncapi2::lifetime session_service::GetLocation(GetLocationRequest &&,
						  asyncapi2::response_context<LocationResponse> context)
{
	return read_cache(location_, context);
}

asyncapi2::lifetime session_service::GetSoundZone(GetSoundZoneRequest &&,
						   asyncapi2::response_context<SoundZoneResponse> context)
{
	return read_cache(sound_zone_, context);
}

asyncapi2::lifetime session_service::GetDevice(GetDeviceRequest &&, asyncapi2::response_context<DeviceResponse> context)
{
	return read_cache(device_, context);
}

asyncapi2::lifetime session_service::GetVersions(GetVersionsRequest &&,
						  asyncapi2::response_context<VersionsResponse> context)
{
	return read_cache(versions_, context);
}

asyncapi2::lifetime session_service::SetOnlineStatus(SetOnlineStatusRequest &&request,
						      asyncapi2::response_context<SetOnlineStatusResponse> context)
{
	if (!peers_.session)
		return answer(module_missing("unable to get session module", QARN_FFL), context);
	QARN_LOG(LOG_CORVO_STATE, log_severity::DEBUG)
		.append_cstr("setting online state: ")
		.append_kv({"online", request.online()});
	peers_.session->set_online_state(request.online() ? online_state::online : online_state::offline, QARN_FFL);
	return answer({}, context);
}

asyncapi2::lifetime session_service::ReportRequestStatus(ReportRequestStatusRequest &&request,
							  asyncapi2::response_context<ReportRequestStatusResponse> context)
{
	if (!peers_.session)
		return answer(module_missing("unable to get session module", QARN_FFL), context);
	(void)peers_.session->report_web_request_status(request.success(), qarn_now() - get_clock_offset(), QARN_FFL);
	return answer({}, context);
}

asyncapi2::lifetime session_service::SetEnvironment(SetEnvironmentRequest &&request,
						     asyncapi2::response_context<SetEnvironmentResponse> context)
{
	if (!peers_.session)
		return answer(module_missing("unable to get session module", QARN_FFL), context);
	const char *text = environment_text(request.environment());
	if (!text)
		return answer(QARN_RET(FAIL_PARAM, "unknown environment: %d", static_cast<int32_t>(request.environment())),
			   context);
	qarn_config &config = peers_.session->get_config();
	// Unspecified is no choice of the host's: the configured environment
	// takes over again, where an empty text would override it.
	if (*text == '\0') {
		(void)config.del(config_level::RUNTIME, "environment", nullptr);
		return answer({}, context);
	}
	config.set_string(config_level::RUNTIME, text, "environment", nullptr);
	return answer({}, context);
}

asyncapi2::lifetime session_service::SetAllowPrefetchPlayFrom(
	SetAllowPrefetchPlayFromRequest &&request, asyncapi2::response_context<SetAllowPrefetchPlayFromResponse> context)
{
	if (!peers_.session)
		return answer(module_missing("unable to get session module", QARN_FFL), context);
	peers_.session->get_config().set_bool(config_level::RUNTIME, request.allow(), "prefetch",
					      "allow_prefetch_play_from", nullptr);
	return answer({}, context);
}

asyncapi2::lifetime session_service::SetWebserverEnabled(SetWebserverEnabledRequest &&request,
							  asyncapi2::response_context<SetWebserverEnabledResponse> context)
{
	if (!peers_.session)
		return answer(module_missing("unable to get session module", QARN_FFL), context);
	peers_.session->get_config().set_bool(config_level::RUNTIME, request.enabled(), "webserver", nullptr);
	return answer({}, context);
}

asyncapi2::lifetime session_service::GetTroubles(GetTroublesRequest &&, asyncapi2::response_context<TroublesResponse> context)
{
	if (!peers_.troubles || !peers_.troubles_module || peers_.troubles_module->get_state() != MODULE_INITIALISED)
		return answer(module_missing("Failed to initiate troubles interface", QARN_FFL), context);
	std::vector<qarn_trouble_t> troubles;
	if (ret_t failed = peers_.troubles->get_troubles(troubles))
		return answer(failed, context);
	TroublesResponse response;
	for (const qarn_trouble_t &trouble : troubles) {
		auto *out = response.add_troubles();
		out->set_name(trouble.name);
		out->set_value(trouble.result);
		out->set_comment(trouble.comment);
	}
	context.resolve(std::move(response));
	return {};
}

ret_t session_service::pair(const std::string &code)
{
	if (!peers_.auth)
		return module_missing("unable to get auth module", QARN_FFL);
	if (!code.empty()) {
		pair_result_.set_code(-1);
		pair_result_.set_message("Pairing in progress");
	}
	return peers_.auth->soft_pair_device(code);
}

ret_t session_service::set_soft_pair_refresh_token(const std::string &token)
{
	if (token == soft_pair_refresh_token_)
		return {};
	soft_pair_refresh_token_ = token;
	session_result result;
	fill(SESSION_STATE_SOFT_PAIR_REFRESH_TOKEN, result);
	notifications().notify(result);
	return {};
}

void session_service::set_pair_result(int32_t code, const char *message, int32_t response_code, session_result &out)
{
	if (pair_result_.code() == code && pair_result_.message() == message &&
	    pair_result_.response_code() == response_code)
		return;
	pair_result_.set_code(code);
	pair_result_.set_message(message);
	pair_result_.set_response_code(response_code);
	fill(SESSION_STATE_PAIR_RESULT, out);
}

} // namespace corvo_state
