#pragma once

// Pairing for the exported tables: whether the device is paired, pairing and
// unpairing by code with the outcome watched until the zone's device id
// changes (or, paired again with the same zone, until the time limit finds
// the pairing complete with the id it had), and the soft-pair refresh
// token kept with the host (its
// callbacks, or an owner-only file in the cache directory).
// Threads: construction on the application thread before its loop runs;
// every other operation on host threads, the pairing ones (pair, unpair and
// the outcome) from one host thread at a time, which the caller ensures;
// the pairing bookkeeping is theirs alone. Each operation waits at most
// TIMEOUT_MS for all its steps together, and not at all once the gate closes.

#include "util/clock.h"
#include "util/ret_value.h"
#include "vantrelapi/managers/call_gate.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvo_state {
class session_service;
}

namespace qarn {

class qarn_application;

// -1: no outcome yet; 0: done; greater than 0: failed.
struct pair_state {
	int32_t code = -1;
	std::string message;
	std::string device_id;
};

enum vantrel_auth_status : int {
	VANTREL_AUTH_STATUS_UNKNOWN = 0,
	VANTREL_AUTH_STATUS_PAIRED = 1,
	VANTREL_AUTH_STATUS_NOT_PAIRED = 2,
	VANTREL_AUTH_STATUS_UNSUPPORTED = 3,
};

// The host's token store: get fills a buffer of the given size (leaving it
// empty for none); save receives each new token, and the empty text when the
// token is forgotten.
using refresh_token_getter = std::function<void(char *buffer, int size)>;
using refresh_token_saver = std::function<void(const char *token)>;

class vantrel_auth_manager {
public:
	static constexpr int64_t TIMEOUT_MS = 15000;
	static constexpr duration_ns PAIRING_LIMIT = 35 * NS_PER_SEC;
	static constexpr const char *TOKEN_FILE = "tesselmark_refresh_token";

	vantrel_auth_manager(qarn_application *app, bool interactive_pairing, const std::string &directory,
			     std::shared_ptr<corvo_state::session_service> service, std::shared_ptr<call_gate> gate,
			     refresh_token_getter get, refresh_token_saver save);

	bool is_paired();
	[[nodiscard]] ret_t get_soundzone(std::string &id, std::string &name);
	[[nodiscard]] ret_t pair(const std::string &code);
	[[nodiscard]] ret_t unpair();
	// One poll of the outcome.
	[[nodiscard]] ret_t get_pair_result();
	[[nodiscard]] ret_t fill_pair_result(pair_state &out);
	int get_auth_status();

private:
	void register_soft_pair_callbacks(const std::string &directory);
	[[nodiscard]] ret_t set_refresh_token(const std::string &token);
	bool is_paired(const call_deadline &deadline);
	[[nodiscard]] ret_t do_pair(const std::string &code, const call_deadline &deadline);
	[[nodiscard]] ret_t poll_pair_result(const call_deadline &deadline);
	[[nodiscard]] ret_t refresh_device_id(const call_deadline &deadline);
	call_deadline deadline() const { return call_deadline::after(gate_, TIMEOUT_MS); }

	pair_state state_;
	time_point_ns pair_started_ = 0;
	bool pairing_ = false;
	qarn_application *const app_;
	const bool interactive_pairing_;
	const std::shared_ptr<corvo_state::session_service> service_;
	const std::shared_ptr<call_gate> gate_;
	refresh_token_getter get_refresh_token_;
	refresh_token_saver save_refresh_token_;
	// Shared with the subscribing job only weakly: a job that runs after the
	// manager has gone (a start that failed) finds nothing to add to.
	const std::shared_ptr<std::vector<std::shared_ptr<void>>> subscriptions_ =
		std::make_shared<std::vector<std::shared_ptr<void>>>();
};

// The token file written whole and readable by its owner only: a temporary
// file beside it, renamed over it. An empty token removes the file.
[[nodiscard]] ret_t store_refresh_token_file(const std::string &path, const std::string &token);

} // namespace qarn
