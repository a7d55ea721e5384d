// Pairing by code, unpairing, and the upgrade of a legacy pairing token.
// Each is an action the next run of the sign-in task performs in place of a
// sign-in; starting one only records it and brings that run forward.

#include "qarn/auth/auth.h"

#include "qarn/auth/auth_response.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_auth.h"
#include "util/json.h"

#include <json-c/json.h>

namespace qarn {
namespace {

constexpr duration_ns PAIR_START_DELAY = 100 * NS_PER_MS;
constexpr std::string_view EN_DASH = "\xE2\x80\x93";

// "ABC-DEF" and "ABC–DEF" (en dash) become "ABCDEF"; every other code stays.
std::string normalise_code(const std::string &code)
{
	if (code.size() == 7 && code[3] == '-')
		return code.substr(0, 3) + code.substr(4);
	if (code.size() == 9 && std::string_view(code).substr(3, 3) == EN_DASH)
		return code.substr(0, 3) + code.substr(6);
	return code;
}

} // namespace

ret_t qarn_auth::soft_pair_device(const std::string &code)
{
	// An overlong code is no request to unpair.
	if (code.size() > MAX_PAIR_CODE_BYTES)
		return QARN_RET(FAIL_PARAM, "A pairing code of %d bytes is longer than %d", static_cast<int32_t>(code.size()),
				static_cast<int32_t>(MAX_PAIR_CODE_BYTES));
	soft_pair_code_ = normalise_code(code);
	pending_soft_pair_ = soft_pair_code_.empty() ? SOFT_PAIR_UNPAIR : SOFT_PAIR_PAIR;
	return run_authenticate_in(PAIR_START_DELAY, QARN_FFL);
}

ret_t qarn_auth::perform_soft_pair(qarn_promise *promise)
{
	if (pending_soft_pair_ != SOFT_PAIR_PAIR)
		return QARN_RET(FAIL, "Unexpected soft_pair_action - shouldn't be here");
	if (!store_soft_pair_token_)
		return QARN_RET(FAIL, "Soft pair callbacks not registered - cannot pair");
	if (soft_pair_code_.empty())
		return QARN_RET(FAIL, "No pending soft pair key - shouldn't be here");
	QARN_LOG(LOG_AUTH, log_severity::DEBUG).append_cstr("Making soft pair request...");
	const qarn_config &config = peers_.app->get_config();
	auto request = std::make_shared<qarn_request_auth>(config, "/devices/pair", std::string());
	request->req.send_access_token = AUTH_NONE;
	// The reply holds the pairing token.
	request->req.flags |= REQUEST_FLAG_QUIET;
	json_ptr body = json_make_object();
	json_add_string(body.get(), "code", soft_pair_code_);
	json_object_object_add(body.get(), "product_limitation", config.get_object("product_limitation", nullptr).release());
	if (peers_.soundzone != nullptr)
		peers_.soundzone->get_device_json(body.get());
	request->req.request_json = std::move(body);
	perform(promise, request, [this](qarn_promise *step, const qarn_request &r, const ret_t &result) {
		return soft_pair_done(step, r, result);
	});
	return {};
}

ret_t qarn_auth::soft_pair_done(qarn_promise *promise, const qarn_request &request, const ret_t &result)
{
	const int32_t code = request.resp.resp_code;
	if (result || code != 200) {
		pending_soft_pair_ = SOFT_PAIR_NONE;
		fire(L_SOFT_PAIR_FAILED, qarn_now(), code, QARN_FFL);
		return ret_chain(result, QARN_RET(FAIL, "Failed to pair device! retcode=%d", code));
	}
	json_object *token = nullptr;
	if (!json_object_object_get_ex(request.resp.response_json.get(), "device_id", &token) ||
	    !json_object_is_type(token, json_type_string)) {
		pending_soft_pair_ = SOFT_PAIR_NONE;
		fire(L_SOFT_PAIR_FAILED, qarn_now(), std::nullopt, QARN_FFL);
		return QARN_RET(FAIL_MISS_DATA, "Soft pair must have failed, got no valid reply!");
	}
	const std::string text(json_object_get_string(token), static_cast<size_t>(json_object_get_string_len(token)));
	QARN_LOG(LOG_AUTH, log_severity::DEBUG).append_cstr("Successfully soft-paired!");
	if (peers_.errors != nullptr)
		QARN_LOG_FAILURE(peers_.errors->do_clear_error(DEVICE_ERROR_UNPAIRED_FROM_DEVICE, ""), LOG_CORVO,
				 log_severity::ERROR);
	if (ret_t refused = store_pair_token(text)) {
		pending_soft_pair_ = SOFT_PAIR_NONE;
		return ret_chain(refused, QARN_RET(FAIL, "FAILED saving soft pair token!"));
	}
	set_paired(true);
	pending_soft_pair_ = SOFT_PAIR_NONE;
	fire(L_SOFT_PAIRED, qarn_now(), std::nullopt, QARN_FFL);
	return authenticate(promise);
}

ret_t qarn_auth::perform_soft_unpair(qarn_promise *promise)
{
	if (pending_soft_pair_ != SOFT_PAIR_UNPAIR)
		return QARN_RET(FAIL, "Unexpected soft_pair_action - shouldn't be here");
	if (!soft_pair_code_.empty())
		return QARN_RET(FAIL, "Soft unpair should not have a pending key");
	const std::string zone = peers_.soundzone != nullptr ? peers_.soundzone->get_soundzone_id() : std::string();
	if (zone.empty())
		return on_unpair();
	auto request = std::make_shared<qarn_request_auth>(peers_.app->get_config(), "/sound_zones/%s/device", zone);
	request->req.flags |= REQUEST_FLAG_DELETE;
	perform(promise, request, [this](qarn_promise *, const qarn_request &, const ret_t &result) {
		if (result)
			QARN_LOG(LOG_AUTH, log_severity::WARN)
				.append_string(fmt::sprintf("Failed to unpair soundzone: %s", ret_to_string(result)));
		// The device forgets its zone whether or not the back end heard.
		return on_unpair();
	});
	return {};
}

ret_t qarn_auth::on_unpair()
{
	if (store_soft_pair_token_)
		if (ret_t r = store_soft_pair_token_(""))
			return r;
	if (peers_.errors != nullptr)
		QARN_LOG_FAILURE(peers_.errors->set_error(DEVICE_ERROR_UNPAIRED_FROM_DEVICE, "unpaired"), LOG_CORVO,
				 log_severity::ERROR);
	reset_auth(false);
	pending_soft_pair_ = SOFT_PAIR_NONE;
	fire(L_SOFT_UNPAIRED, qarn_now(), std::nullopt, QARN_FFL);
	return run_authenticate_in(0, QARN_FFL);
}

ret_t qarn_auth::upgrade_token(qarn_promise *promise)
{
	if (get_auth_type() != auth_type::soft_paired_device) {
		QARN_LOG(LOG_AUTH, log_severity::DEBUG).append_cstr("Only supposed to upgrade soft paired devices");
		return {};
	}
	if (!load_soft_pair_token_)
		return QARN_RET(FAIL, "No pair_token_load_callback");
	const std::string token = load_pair_token();
	if (token.empty())
		return QARN_RET(FAIL, "Empty pairing token");
	const qarn_jwt_token decoded(token);
	if (decoded.valid) {
		QARN_LOG(LOG_AUTH, log_severity::DEBUG)
			.append_cstr("Soft pair token")
			.append_kv({"token_s", describe_token(decoded)})
			.append_cstr(" is valid");
		return {};
	}
	auto request = std::make_shared<qarn_request_auth>(peers_.app->get_config(), "/devices/pair/upgrade", std::string());
	// The reply holds the new pairing token.
	request->req.flags = REQUEST_FLAG_API_VERSION | REQUEST_FLAG_JSON | REQUEST_FLAG_QUIET;
	perform(promise, request, [this](qarn_promise *, const qarn_request &r, const ret_t &result) {
		return upgrade_token_done(r, result);
	});
	return {};
}

ret_t qarn_auth::upgrade_token_done(const qarn_request &request, const ret_t &result)
{
	if (result)
		return result;
	auth_response reply;
	if (parse_auth_response(request.resp.response_json.get(), reply))
		return QARN_RET(FAIL_MISS_DATA, "Pair Upgrade failed, no json response!");
	const qarn_jwt_token decoded(reply.token);
	if (!decoded.valid)
		return QARN_RET(FAIL, "New soft pair token is a invalid jwt token");
	if (ret_t refused = store_pair_token(reply.token))
		return ret_chain(refused, QARN_RET(FAIL, "FAILED saving upgraded token token!"));
	QARN_LOG(LOG_AUTH, log_severity::DEBUG)
		.append_cstr("Successfully upgraded token= ")
		.append_string(describe_token(decoded));
	return run_authenticate_in(0, QARN_FFL);
}

} // namespace qarn
