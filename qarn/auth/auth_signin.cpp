// One sign-in from end to end: the action the task runs, the request with
// the device's credentials, the reply and its outcome, and the retry delay
// each outcome asks for.

#include "qarn/auth/auth.h"

#include "qarn/auth/auth_response.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "qarn/request/request_auth.h"
#include "qarn/request/request_manager.h"
#include "qarn/util/promise.h"
#include "util/json.h"
#include "util/panic.h"

#include <json-c/json.h>

#include <algorithm>

namespace qarn {
namespace {

constexpr duration_ns RENEW_BEFORE_EXPIRY = 2 * NS_PER_HOUR;
constexpr duration_ns MIN_NEXT_SIGNIN = 60 * NS_PER_SEC;

// Failures of the way to the back end rather than answers from it.
constexpr ret_code_t TRANSPORT_FAILURES[] = {
	FAIL_CONNECT,	   FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST,	FAIL_TIMEOUT,		   DNS_ERROR,
	FAIL_SOCKET_ERROR, FAIL_END_OF_FILE,   FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL,		   FAIL_SHUTTING_DOWN,
	T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS,
};

// A sign-in reply holds the access token: masked before it is cut, so a cut
// never leaves half a token unmasked.
std::string reply_for_log(json_object *reply)
{
	if (reply == nullptr)
		return "null";
	std::string text = json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN);
	redact_log_text(text);
	return truncate_for_log(text);
}

duration_ns retry_delay(auth_reason_t reason)
{
	switch (reason) {
	case REASON_UNAUTHORIZED_401:
		return 120 * NS_PER_SEC;
	case REASON_BAD_CONNECTION:
		return 40 * NS_PER_SEC;
	case REASON_OLD_VERSION:
		return 21600 * NS_PER_SEC;
	default:
		return 30 * NS_PER_SEC;
	}
}

} // namespace

duration_ns qarn_auth::next_signin_delay(time_point_ns now)
{
	const duration_ns until_renewal = get_access_token().expires - now - RENEW_BEFORE_EXPIRY;
	return std::max(std::min(until_renewal, AUTHENTICATE_PERIOD), MIN_NEXT_SIGNIN);
}

ret_t qarn_auth::authenticate_task(qarn_task_interface *task, qarn_promise *promise, time_point_ns now)
{
	sign_in_state_.store(sign_in_state::awaited);
	task->set_next_period(next_signin_delay(now));
	run_in_child_promise(
		promise, [this](qarn_promise *step) { return run_auth_action(step); },
		[this, task, now](qarn_promise *, ret_t result) {
			if (!result) {
				// Renewed from the token just received, not the one the run
				// started with.
				task->set_next_period(next_signin_delay(now));
				fire(AUTHENTICATION_DONE, now, std::nullopt, QARN_FFL);
			}
			return result;
		},
		QARN_FFL);
	return {};
}

ret_t qarn_auth::run_auth_action(qarn_promise *promise)
{
	switch (pending_soft_pair_) {
	case SOFT_PAIR_NONE:
		return authenticate(promise);
	case SOFT_PAIR_PAIR:
		return perform_soft_pair(promise);
	case SOFT_PAIR_UNPAIR:
		return perform_soft_unpair(promise);
	default:
		qarn_panic(QARN_FFL, "Unreachable code path reached");
	}
}

void qarn_auth::perform(qarn_promise *parent, const request_ptr &request,
			absl::AnyInvocable<ret_t(qarn_promise *, const qarn_request &, const ret_t &)> done)
{
	run_in_child_promise(
		parent,
		[this, request](qarn_promise *step) {
			if (peers_.requests == nullptr)
				return QARN_RET(FAIL_UNINITIALIZED, "No request manager for the auth host");
			return peers_.requests->perform_promise(request, step, QARN_FFL);
		},
		[request, done = std::move(done)](qarn_promise *step, ret_t result) mutable {
			return done(step, *request, result);
		},
		QARN_FFL);
}

ret_t qarn_auth::authenticate(qarn_promise *parent)
{
	const uint32_t hash = compute_cred_hash(credentials_);
	if (hash != cred_hash_) {
		if (cred_hash_ != 0)
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::sprintf("Suspicious: authentication method has changed to %s, clearing auth data",
							    auth_type_name(get_auth_type())));
		reset_auth(false);
		cred_hash_ = hash;
	}
	std::string user;
	std::string password;
	std::string request_key;
	switch (get_auth_type()) {
	case auth_type::hardware_vendor_device: {
		const auto &hardware = std::get<hardware_vendor_device>(*credentials_);
		if (hardware.device_id.empty())
			return authenticate_finish(REASON_NO_CREDENTIALS, 0);
		QARN_LOG(LOG_AUTH, log_severity::DEBUG)
			.append_cstr("Logging in to qarn by device id '")
			.append_kv({"device_id", hardware.device_id})
			.append_cstr("' (hardware_vendor_device)");
		user = hardware.device_id;
		password = hardware.vendor_secret;
		request_key = "hard_pair_" + hardware.device_id;
		break;
	}
	case auth_type::soft_paired_device: {
		user = load_pair_token();
		if (user.empty())
			return authenticate_finish(REASON_NO_CREDENTIALS, 0);
		const qarn_jwt_token parsed(user);
		if (parsed.valid)
			QARN_LOG(LOG_AUTH, log_severity::DEBUG)
				.append_cstr("Logging in to qarn by soft paired ")
				.append_kv({"parsed_s", describe_token(parsed)});
		else
			QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Logging in to qarn by legacy soft paired token");
		// The request's label is shown in views: no part of the token.
		request_key = "soft_pair";
		break;
	}
	default:
		if (peers_.errors != nullptr)
			QARN_LOG_FAILURE(peers_.errors->set_error(DEVICE_ERROR_QARN_NO_CREDENTIALS, "no creds"), LOG_CORVO,
					 log_severity::ERROR);
		return authenticate_finish(REASON_NO_CREDENTIALS, 0);
	}
	if (peers_.errors != nullptr)
		QARN_LOG_FAILURE(peers_.errors->do_clear_error(DEVICE_ERROR_QARN_NO_CREDENTIALS, ""), LOG_CORVO,
				 log_severity::ERROR);
	return send_signin(parent, user, password, std::move(request_key));
}

ret_t qarn_auth::send_signin(qarn_promise *parent, const std::string &user, const std::string &password,
			     std::string request_key)
{
	auto request = std::make_shared<qarn_request_auth>(peers_.app->get_config(), "/auth", std::string());
	qarn_request_data &req = request->req;
	req.send_access_token = AUTH_NONE;
	// The reply holds the access token: the request layer keeps it out of
	// its records and dumps.
	req.flags |= REQUEST_FLAG_QUIET;
	req.request_key = std::move(request_key);
	json_ptr body = json_make_object();
	json_add_cstr(body.get(), "grant_type", auth_type_to_json(get_auth_type()));
	json_add_string(body.get(), "username", user);
	json_add_string(body.get(), "password", password);
	req.request_json = std::move(body);
	req.flags |= REQUEST_FLAG_JSON;
	req.set_header("X-Tesselmark-Player-Version",
		       peers_.app->get_config().get_string("corvo_version", "version", nullptr, std::string("unknown")));
	perform(parent, request, [this](qarn_promise *, const qarn_request &r, const ret_t &result) {
		return authenticate_done(r, result);
	});
	return {};
}

ret_t qarn_auth::authenticate_done(const qarn_request &request, const ret_t &result)
{
	QARN_LOG(LOG_AUTH, log_severity::DEBUG)
		.append_cstr("authenticate_done: ")
		.append_kv({"retval_s", ret_to_string(result)});
	if (ret_has_code(result, FAIL_SHUTTING_DOWN))
		return result;
	const int32_t code = request.resp.resp_code;
	if (ret_has_any_code(result, TRANSPORT_FAILURES) || code < 1)
		return ret_chain(result, authenticate_finish(REASON_BAD_CONNECTION, code));
	if (code >= 200 && code <= 299)
		return authenticate_success(request);
	switch (code) {
	case 401:
		return authenticate_finish(REASON_UNAUTHORIZED_401, code);
	case 403:
		return authenticate_finish(REASON_FORBIDDEN_403, code);
	case 406:
		return authenticate_finish(REASON_NOT_BUSINESS_ACCOUNT_406, code);
	case 426:
		return authenticate_finish(REASON_OLD_VERSION, code);
	default:
		break;
	}
	QARN_LOG(LOG_AUTH, log_severity::ERROR)
		.append_cstr("Weird auth response code: ")
		.append_kv({"response_code", code})
		.append_cstr(" data: '")
		.append_kv({"json", reply_for_log(request.resp.response_json.get())})
		.append_cstr("'");
	return authenticate_finish(REASON_BAD_RESPONSE_CODE, code);
}

ret_t qarn_auth::authenticate_success(const qarn_request &request)
{
	const int32_t code = request.resp.resp_code;
	auth_response reply;
	if (parse_auth_response(request.resp.response_json.get(), reply))
		return authenticate_finish(REASON_BAD_RESPONSE, code);
	if (reply.token.empty()) {
		QARN_LOG(LOG_AUTH, log_severity::ERROR).append_cstr("got no access token in auth request");
		return authenticate_finish(REASON_BAD_RESPONSE, code);
	}
	if (ret_t refused = set_qarn_access_token(qarn_jwt_token(reply.token)))
		return ret_chain(refused, authenticate_finish(REASON_BAD_RESPONSE, code));
	// A reply whose keys are null names no zone: the zone module only takes
	// replies that carry them, and the zone id it holds decides below.
	if (reply.keys && peers_.soundzone != nullptr) {
		json_ptr shown = auth_response_to_json(reply);
		peers_.soundzone->load_auth_json(shown.get());
	}
	const bool zone_known = peers_.soundzone != nullptr && !peers_.soundzone->get_soundzone_id().empty();
	return authenticate_finish(zone_known ? REASON_SUCCESSFUL : REASON_NO_SOUNDZONE, code);
}

ret_t qarn_auth::authenticate_finish(auth_reason_t reason, int32_t response_code)
{
	ret_t result = finish_attempt(reason, response_code);
	// After the retry the attempt asked for, which marks the sign-in due.
	sign_in_state_.store(sign_in_state_after(reason));
	return result;
}

ret_t qarn_auth::finish_attempt(auth_reason_t reason, int32_t response_code)
{
	auth_finished_ = true;
	const time_point_ns now = qarn_now();
	switch (reason) {
	case REASON_SUCCESSFUL:
		QARN_LOG(LOG_AUTH, log_severity::DEBUG).append_cstr("QARN authentication completed successfully");
		break;
	case REASON_BAD_CONNECTION:
	case REASON_BAD_RESPONSE_CODE:
		QARN_LOG(LOG_AUTH, log_severity::DEBUG).append_cstr("Auth request failed - bad connection");
		notify(reason);
		return finish_retry(reason);
	case REASON_OLD_VERSION:
		QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("Unsupported old player - stopping audio data");
		break;
	default: {
		reset_auth(false);
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("QARN AUTH FAILED WITH '%s' resp_code: %d  auth_type: %s",
						    auth_reason_name(reason), response_code, auth_type_name(get_auth_type())));
		if (get_auth_type() == auth_type::hardware_vendor_device)
			QARN_LOG(LOG_AUTH, log_severity::DEBUG)
				.append_cstr("Authenticated: Device ID: '")
				.append_kv({"device_id", std::get<hardware_vendor_device>(*credentials_).device_id})
				.append_cstr("'");
		if (ret_t r = run_authenticate_in(0, QARN_FFL))
			return r;
		break;
	}
	}
	notify(reason);
	fire(reason == REASON_SUCCESSFUL ? L_AUTH_SUCCESS : L_AUTH_FAILED, now, reason, QARN_FFL);
	return finish_retry(reason);
}

ret_t qarn_auth::finish_retry(auth_reason_t reason)
{
	if (reason == REASON_SUCCESSFUL) {
		if (peers_.tasks == nullptr)
			return {};
		return peers_.tasks->run_now(POLL_SOUNDZONE_TASK, QARN_FFL);
	}
	const duration_ns delay = retry_delay(reason);
	const double seconds = to_seconds(delay);
	ret_t scheduled = run_authenticate_in(delay, QARN_FFL);
	std::string message;
	switch (reason) {
	case REASON_UNAUTHORIZED_401:
		if (get_auth_type() == auth_type::soft_paired_device) {
			clear_soft_pair_token();
			message = fmt::sprintf("Got 401 unauthorized, so clearing the soft pair token, and calling auth again "
					       "in %0.2f seconds",
					       seconds);
		} else {
			message = fmt::sprintf("Unauthorized? Retrying in %0.2f seconds.", seconds);
		}
		break;
	case REASON_NO_SOUNDZONE:
		message = fmt::sprintf("No soundzone? Retrying in %0.2f seconds.", seconds);
		break;
	case REASON_BAD_CONNECTION:
		message = fmt::sprintf("Bad connection - retrying in %0.2f seconds.", seconds);
		break;
	case REASON_BAD_RESPONSE:
	case REASON_BAD_RESPONSE_CODE:
		message = fmt::sprintf("Bad response or response code - retrying in %0.2f seconds.", seconds);
		break;
	case REASON_OLD_VERSION:
		message = fmt::sprintf("Deprecated old player - retrying in %0.2f seconds.", seconds);
		break;
	default:
		message = fmt::sprintf("%s (%d) - retrying in %0.2f seconds", auth_reason_name(reason),
				       static_cast<int32_t>(reason), seconds);
		break;
	}
	return ret_chain(scheduled, qarn_make_ret(FAIL_AUTH, QARN_FFL, message));
}

} // namespace qarn
