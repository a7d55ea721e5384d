#include "vantrelapi/managers/vantrel_auth_manager.h"

#include "corvo-state/session_service.h"
#include "util/file_ops.h"
#include "util/unique_fd.h"
#include "vantrelapi/managers/call_service.h"

#include <fmt/printf.h>

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

namespace qarn {

using corvo_state::SessionServiceBase;

ret_t store_refresh_token_file(const std::string &path, const std::string &token)
{
	if (token.empty()) {
		ret_t removed = checked_unlink(path);
		return ret_code(removed) == FAIL_MISS_FILE ? ret_t{} : removed;
	}
	const std::string temporary = path + ".tmp";
	unique_fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
	// O_CREAT keeps the mode of a file that was there; the token's must be
	// the owner's alone.
	if (!fd.is_valid() || ::fchmod(fd.get(), 0600) != 0)
		return QARN_RET(FAIL_OPEN_FILE, "Failed to open '%s' to write", temporary);
	size_t written = 0;
	while (written < token.size()) {
		const ssize_t n = ::write(fd.get(), token.data() + written, token.size() - written);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return QARN_RET(FAIL_WRITE_FILE, "Failed to write '%s'", temporary);
		written += static_cast<size_t>(n);
	}
	if (::fsync(fd.get()) != 0)
		return QARN_RET(FAIL_WRITE_FILE, "Failed to sync '%s'", temporary);
	if (fd.close() != 0)
		return QARN_RET(FAIL_WRITE_FILE, "Failed to close '%s'", temporary);
	return rename_durably(temporary, path);
}

vantrel_auth_manager::vantrel_auth_manager(qarn_application *app, bool interactive_pairing,
					   const std::string &directory,
					   std::shared_ptr<corvo_state::session_service> service,
					   std::shared_ptr<call_gate> gate, refresh_token_getter get, refresh_token_saver save)
	: app_(app), interactive_pairing_(interactive_pairing), service_(std::move(service)), gate_(std::move(gate))
{
	if (!interactive_pairing_)
		return;
	get_refresh_token_ = std::move(get);
	save_refresh_token_ = std::move(save);
	register_soft_pair_callbacks(directory);
}

void vantrel_auth_manager::register_soft_pair_callbacks(const std::string &directory)
{
	const std::string path = directory + "/" + TOKEN_FILE;
	std::optional<std::string> stored;
	if (get_refresh_token_) {
		char buffer[256] = {};
		get_refresh_token_(buffer, 255);
		if (buffer[0] != '\0')
			stored = std::string(buffer);
	} else if (std::string text; !read_file_to_string(path, text)) {
		stored = std::move(text);
	}
	if (stored) {
		if (ret_t failed = set_refresh_token(*stored))
			log_sdk_error(fmt::sprintf("Failed to set soft pair refresh token, error: %s", ret_to_string(failed)));
	}
	// The last token seen: an empty one after it means the token was
	// forgotten (unpaired), and the host's copy goes too.
	auto seen = std::make_shared<std::string>();
	auto on_ok = [path, save = save_refresh_token_, seen](corvo_state::SubscribeSessionResponse &&message) {
		const std::string &token = message.soft_pair_refresh_token().token();
		if (token.empty() && seen->empty())
			return;
		*seen = token;
		if (save) {
			save(token.c_str());
			return;
		}
		if (ret_t failed = store_refresh_token_file(path, token))
			log_sdk_error(fmt::sprintf("Failed to save refresh token, error: %s", ret_to_string(failed)));
	};
	auto on_error = [](const std::string &text) {
		log_sdk_error(fmt::sprintf("Failed to setup subscription for token change, error: %s", text));
	};
	auto channel = std::make_shared<asyncapi2::raw_closure_response_context<corvo_state::SubscribeSessionResponse,
										 decltype(on_ok), decltype(on_error)>>(
		std::move(on_ok), std::move(on_error));
	corvo_state::SubscribeSessionRequest request;
	request.add_subs(corvo_state::SESSION_STATE_SOFT_PAIR_REFRESH_TOKEN);
	std::weak_ptr<std::vector<std::shared_ptr<void>>> subscriptions = subscriptions_;
	ret_t posted = app_->post(
		[subscriptions, service = service_, channel, request]() mutable -> ret_t {
			const auto kept = subscriptions.lock();
			if (!kept)
				return {};
			kept->push_back(service->SubscribeSession(
				std::move(request), asyncapi2::response_context<corvo_state::SubscribeSessionResponse>(channel)));
			return {};
		},
		QARN_FFL);
	if (posted)
		log_sdk_error(fmt::sprintf("Failed to set subscription for soft pair refresh token, error: %s",
					   ret_to_string(posted)));
}

ret_t vantrel_auth_manager::set_refresh_token(const std::string &token)
{
	corvo_state::SetSoftPairRefreshTokenRequest request;
	request.set_token(token);
	auto outcome = call_sync<SessionServiceBase>(*service_, &SessionServiceBase::SetSoftPairRefreshToken,
						      std::move(request));
	if (outcome.error)
		log_sdk_error(fmt::sprintf("Failed to set soft pair refresh token, error: %s",
					   outcome.error->get_message()));
	return outcome.error;
}

bool vantrel_auth_manager::is_paired()
{
	return is_paired(deadline());
}

bool vantrel_auth_manager::is_paired(const call_deadline &deadline)
{
	auto outcome = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetIsPaired,
							  corvo_state::GetIsPairedRequest{}, deadline);
	if (outcome.error) {
		log_sdk_error(fmt::sprintf("Failed to get pair state, error: %s", outcome.error->get_message()));
		return false;
	}
	return outcome.response.is_paired();
}

ret_t vantrel_auth_manager::get_soundzone(std::string &id, std::string &name)
{
	auto outcome = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetSoundZone,
							  corvo_state::GetSoundZoneRequest{}, deadline());
	if (outcome.error) {
		log_sdk_error(fmt::sprintf("Failed to get soundzone, error: %s", outcome.error->get_message()));
		return outcome.error;
	}
	id = outcome.response.id();
	name = outcome.response.name();
	return {};
}

ret_t vantrel_auth_manager::pair(const std::string &code)
{
	const call_deadline until = deadline();
	if (is_paired(until))
		return QARN_RET(T_FAIL_ALREADY_PAIRED, "Device already paired");
	if (!interactive_pairing_)
		return QARN_RET(FAIL_AUTH, "Failed to pair with code, interactive pairing is disabled");
	return do_pair(code, until);
}

ret_t vantrel_auth_manager::unpair()
{
	const call_deadline until = deadline();
	if (!is_paired(until))
		return qarn_make_ret(T_FAIL_ALREADY_PAIRED, QARN_FFL);
	if (!interactive_pairing_)
		return QARN_RET(FAIL_AUTH, "Failed to unpair, interactive pairing is disabled");
	return do_pair({}, until);
}

ret_t vantrel_auth_manager::do_pair(const std::string &code, const call_deadline &deadline)
{
	auto device = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetDevice,
							 corvo_state::GetDeviceRequest{}, deadline);
	corvo_state::PairRequest request;
	request.set_code(code);
	auto paired = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::Pair, std::move(request),
							 deadline);
	if (device.error && paired.error)
		return ret_chain_copy(device.error, paired.error);
	if (paired.error)
		return paired.error;
	if (device.error)
		return device.error;
	state_ = pair_state{-1, {}, device.response.id()};
	pair_started_ = steady_now();
	pairing_ = true;
	return {};
}

ret_t vantrel_auth_manager::get_pair_result()
{
	return poll_pair_result(deadline());
}

ret_t vantrel_auth_manager::poll_pair_result(const call_deadline &deadline)
{
	auto result = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetPairResult,
							 corvo_state::GetPairResultRequest{}, deadline);
	auto device = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetDevice,
							 corvo_state::GetDeviceRequest{}, deadline);
	if (!result.error) {
		state_.code = result.response.code();
		state_.message = result.response.message();
	}
	if (state_.code <= 0 && !device.error) {
		if (device.response.id() != state_.device_id) {
			state_.device_id = device.response.id();
			pairing_ = false;
		} else if (steady_now() - pair_started_ > PAIRING_LIMIT) {
			// Paired again with the zone it had, the device keeps its id:
			// the service's word that the pairing is complete stands.
			const bool complete = state_.code == 0 && !state_.device_id.empty();
			state_.code = complete ? 0 : 2;
			state_.message = complete ? "pairing complete" : "pairing timed out, no device id set";
			pairing_ = false;
		} else if (state_.code == 0) {
			state_.code = -1;
			state_.message = "waiting for device id";
		}
	}
	return ret_chain_copy(result.error, device.error);
}

ret_t vantrel_auth_manager::fill_pair_result(pair_state &out)
{
	const call_deadline until = deadline();
	if (pairing_) {
		if (ret_t failed = poll_pair_result(until))
			return failed;
		if (state_.code != -1 || pairing_) {
			out = state_;
			return {};
		}
	}
	if (!pairing_ && state_.code != -1) {
		out = state_;
		return {};
	}
	if (is_paired(until)) {
		if (ret_t failed = refresh_device_id(until))
			return failed;
		out = pair_state{0, "Device is paired", state_.device_id};
		return {};
	}
	out = state_;
	return {};
}

ret_t vantrel_auth_manager::refresh_device_id(const call_deadline &deadline)
{
	auto device = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetDevice,
							 corvo_state::GetDeviceRequest{}, deadline);
	if (device.error)
		return device.error;
	state_.device_id = device.response.id();
	return {};
}

int vantrel_auth_manager::get_auth_status()
{
	const call_deadline until = deadline();
	auto versions = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetVersions,
							   corvo_state::GetVersionsRequest{}, until);
	if (versions.error) {
		log_sdk_error(fmt::sprintf("Failed to get auth status, error: %s", versions.error->get_message()));
		return VANTREL_AUTH_STATUS_UNKNOWN;
	}
	auto paired = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetIsPaired,
							 corvo_state::GetIsPairedRequest{}, until);
	if (paired.error) {
		log_sdk_error(fmt::sprintf("Failed to get auth status, error: %s", paired.error->get_message()));
		return VANTREL_AUTH_STATUS_UNKNOWN;
	}
	if (versions.response.is_unsupported())
		return VANTREL_AUTH_STATUS_UNSUPPORTED;
	return paired.response.is_paired() ? VANTREL_AUTH_STATUS_PAIRED : VANTREL_AUTH_STATUS_NOT_PAIRED;
}

} // namespace qarn
