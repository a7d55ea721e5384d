/*
 * Answers the authentication interface from plain fields that a test may change while other
 * threads read them. The factory below creates the module through the descriptor a test registers
 * in its module table, and the getters then report whatever the fields hold at that moment.
 */
#pragma once

// The authentication module as the request layer sees it, for tests whose
// requests carry the player's access token.

#include "qarn/interfaces/auth_interface.h"
#include "qarn/module.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qarn::test {

struct fake_auth final : qarn_module_instance, qarn_auth_interface {
	fake_auth() : qarn_module_instance(MODULE_AUTH, "auth") {}
	std::optional<std::string> get_qarn_access_token() override
	{
		// The token is copied out under the lock, so a caller keeps a whole value even if the test
		// replaces it right after.
		const std::lock_guard lock(mutex);
		return token;
	}
	sign_in_state get_sign_in_state() const noexcept override { return sign_in.load(); }
	std::string get_device_id() override { return "dev-1"; }
	ret_t set_qarn_server_time(time_point_ns) override { return {}; }
	bool is_paired() override { return paired.load(); }
	auth_type get_auth_type() override { return type.load(); }
	bool is_unsupported() override { return unsupported.load(); }
	bool has_soft_pair_token() override { return soft_pair_token.load(); }

	// Guards token; a test that changes the token while requests run must hold it too. The atomic
	// fields need no lock.
	std::mutex mutex;
	std::optional<std::string> token;
	std::atomic<sign_in_state> sign_in{sign_in_state::unknown};
	std::atomic<bool> paired{true};
	std::atomic<auth_type> type{auth_type::no_credentials};
	std::atomic<bool> unsupported{false};
	std::atomic<bool> soft_pair_token{false};
};

inline ret_t make_fake_auth(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<fake_auth>();
	return {};
}

inline const qarn_module_descriptor fake_auth_descriptor{"auth", MODULE_AUTH, make_fake_auth};

} // namespace qarn::test
