// The access token and the pairing token as the module holds them, the
// commands that set them, and the masking that keeps every one of them out
// of the log records.

#include "qarn/auth/auth.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <vector>

namespace qarn {
namespace {

// A handler's one text argument, refused when missing or too long for the
// bounded copy the command keeps.
ret_t text_argument(const qarn_cmd_args &args, const char *name, std::string &out)
{
	if (ret_t r = cmd_get_arg(args, 0, name, out))
		return r;
	if (out.size() > qarn_auth::MAX_PAIR_CODE_BYTES)
		return QARN_RET(FAIL_PARAM, "The argument '%s' is longer than %d bytes", name,
				static_cast<int32_t>(qarn_auth::MAX_PAIR_CODE_BYTES));
	return {};
}

} // namespace

std::string describe_token(const qarn_jwt_token &token)
{
	return fmt::sprintf("subject: '%s' qarn_type: '%s' valid: %d issued_at: '%s' expires: '%s'", token.subject,
			    token.qarn_type, token.valid ? 1 : 0, format_time_utc(token.issued_at),
			    format_time_utc(token.expires));
}

qarn_jwt_token qarn_auth::get_access_token()
{
	const std::lock_guard lock(token_mutex_);
	return access_token_;
}

std::optional<std::string> qarn_auth::get_qarn_access_token()
{
	const std::lock_guard lock(token_mutex_);
	if (!access_token_.valid || token_refused_)
		return std::nullopt;
	return access_token_.token;
}

void qarn_auth::withhold_refused_token(uint32_t refused_identity)
{
	{
		const std::lock_guard lock(token_mutex_);
		if (token_refused_ || !access_token_.valid)
			return;
		// A late refusal of a request sent with an earlier token says
		// nothing of the one a sign-in has brought since.
		if (access_token_identity(access_token_.token) != refused_identity)
			return;
		token_refused_ = true;
	}
	QARN_LOG(LOG_AUTH, log_severity::WARN)
		.append_cstr("The back end refused the access token; requests wait for the next sign-in");
}

ret_t qarn_auth::set_qarn_access_token(const qarn_jwt_token &token)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	// The text of a token that did not decode is empty: nothing of it is
	// said here.
	if (!token.valid)
		return QARN_RET(FAIL, "Invalid jwt qarn_access_token: '%s'", token.token);
	{
		const std::lock_guard lock(token_mutex_);
		token_refused_ = false;
		if (token.token == access_token_.token)
			return {};
		access_token_ = token;
	}
	update_log_secrets();
	QARN_LOG(LOG_AUTH, log_severity::DEBUG)
		.append_cstr("Got new access token")
		.append_kv({"token_s", describe_token(token)})
		.append_cstr(", updating");
	fire(QARN_ACCESS_TOKEN_UPDATED, qarn_now(), std::nullopt, QARN_FFL);
	return {};
}

ret_t qarn_auth::reset_qarn_access_token()
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	{
		const std::lock_guard lock(token_mutex_);
		access_token_ = qarn_jwt_token();
		token_refused_ = false;
	}
	update_log_secrets();
	fire(QARN_ACCESS_TOKEN_UPDATED, qarn_now(), std::nullopt, QARN_FFL);
	return {};
}

void qarn_auth::update_log_secrets()
{
	std::vector<std::string> secrets;
	{
		const std::lock_guard lock(token_mutex_);
		if (!access_token_.token.empty())
			secrets.push_back(access_token_.token);
	}
	if (!known_pair_token_.empty())
		secrets.push_back(known_pair_token_);
	set_log_secrets("auth", std::move(secrets));
}

std::string qarn_auth::load_pair_token()
{
	if (!load_soft_pair_token_)
		return {};
	std::string token = load_soft_pair_token_();
	if (token != known_pair_token_ && !token.empty()) {
		known_pair_token_ = token;
		update_log_secrets();
	}
	return token;
}

ret_t qarn_auth::store_pair_token(const std::string &token)
{
	if (!store_soft_pair_token_)
		return QARN_RET(FAIL_UNINITIALIZED, "Soft pair callbacks not registered - cannot store the token");
	// Masked before it could show anywhere; an old token stays masked too
	// until the next one replaces it.
	if (!token.empty()) {
		known_pair_token_ = token;
		update_log_secrets();
	}
	return store_soft_pair_token_(token);
}

void qarn_auth::set_soft_pair_callbacks(soft_pair_token_loader load, soft_pair_token_storer store)
{
	load_soft_pair_token_ = std::move(load);
	store_soft_pair_token_ = std::move(store);
}

bool qarn_auth::has_soft_pair_token()
{
	return get_auth_type() == auth_type::soft_paired_device && !load_pair_token().empty();
}

void qarn_auth::clear_soft_pair_token()
{
	if (store_soft_pair_token_)
		QARN_LOG_FAILURE(store_soft_pair_token_(""), LOG_CORVO, log_severity::ERROR);
}

void qarn_auth::register_commands(qarn_cmd_interface *cmds)
{
	if (cmds == nullptr)
		return;
	// None of them is offered to the push channel: each changes who the
	// device is or what it presents.
	cmds->register_command(
		"pair",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string code;
			if (ret_t r = text_argument(args, "code", code))
				return done(r);
			QARN_LOG(LOG_CORVO, log_severity::DEBUG).append_cstr("Calling qarn_soft_pair_device(code)");
			done(soft_pair_device(code));
		},
		CMD_ON_APP_THREAD, qarn_cmd_arg{CMD_ARG_STRING, "code"});
	cmds->register_command(
		"unpair",
		[this](qarn_cmd_args, qarn_cmd_done done) {
			QARN_LOG(LOG_CORVO, log_severity::DEBUG).append_cstr("Calling qarn_soft_pair_device('') ");
			done(soft_pair_device(""));
		},
		CMD_ON_APP_THREAD);
	cmds->register_command(
		"set_soft_pair_refresh_token",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string token;
			if (ret_t r = cmd_get_arg(args, 0, "soft_pair_token", token))
				return done(r);
			done(store_pair_token(token));
		},
		CMD_ON_APP_THREAD, qarn_cmd_arg{CMD_ARG_STRING, "soft_pair_token"});
	cmds->register_command(
		"auth_reset",
		[this](qarn_cmd_args, qarn_cmd_done done) {
			reset_auth(false);
			done({});
		},
		CMD_ON_APP_THREAD);
	cmds->register_command(
		"test_set_qarn_access_token",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string text;
			if (ret_t r = cmd_get_arg(args, 0, "token", text))
				return done(r);
			done(set_qarn_access_token(text.empty() ? qarn_jwt_token() : qarn_jwt_token(text)));
		},
		CMD_ON_APP_THREAD, qarn_cmd_arg{CMD_ARG_STRING, "token"});
	cmds->register_command(
		"test_reset_qarn_access_token",
		[this](qarn_cmd_args, qarn_cmd_done done) { done(reset_qarn_access_token()); }, CMD_ON_APP_THREAD);
}

} // namespace qarn
