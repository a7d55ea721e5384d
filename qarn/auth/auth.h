#pragma once

// The authentication module "auth" (id 10): the device's credentials, the
// access token that signs its back-end requests, the pairing with a sound
// zone, the server's clock and the sign-in task that keeps all of it fresh.
// Threads: everything on the application thread, but get_qarn_access_token
// and get_sign_in_state, which any thread may call. Locks: token_mutex_
// guards the access token only; nothing calls out while holding it but the
// event post. The sign-in's state is an atomic, written on the application
// thread alone.

#include "qarn/auth/auth_credentials.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/request.h"
#include "qarn/util/jwt.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace qarn {

class qarn_channel_db_interface;
class qarn_cmd_interface;
class qarn_collection_db_interface;
class qarn_error_set_interface;
class qarn_playback_plan_interface;
class qarn_promise;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timeline_interface;
class qarn_timezone_interface;
struct auth_response;

// The modules the authentication module works with, taken in its init hook;
// any of them may be missing.
struct auth_peers {
	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_error_set_interface *errors = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_task_manager_interface *tasks = nullptr;
	qarn_request_manager_interface *requests = nullptr;
	qarn_timezone_interface *timezone = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_collection_db_interface *collections = nullptr;
	qarn_channel_db_interface *channels = nullptr;
	qarn_playback_plan_interface *plan = nullptr;
};

// What the next run of "auth::authenticate" does.
enum soft_pair_action : int32_t {
	SOFT_PAIR_NONE = 0,
	SOFT_PAIR_PAIR = 1,
	SOFT_PAIR_UNPAIR = 2,
};

class qarn_auth final : public qarn_module_instance, public qarn_auth_interface {
public:
	static constexpr const char *AUTHENTICATE_TASK = "auth::authenticate";
	static constexpr const char *CHECK_CLOCK_TASK = "auth::check_clock";
	static constexpr const char *UPGRADE_TOKEN_TASK = "auth::upgrade_token";
	// The zone module's poll, asked for after each successful sign-in.
	static constexpr const char *POLL_SOUNDZONE_TASK = "soundzone::poll_soundzone";
	// Codes of a pairing code that fit the bounded copy (255 bytes and its end).
	static constexpr size_t MAX_PAIR_CODE_BYTES = 255;
	static constexpr duration_ns AUTHENTICATE_PERIOD = 6 * NS_PER_HOUR;

	qarn_auth();

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	// The interface.
	std::optional<std::string> get_qarn_access_token() override;
	sign_in_state get_sign_in_state() const noexcept override { return sign_in_state_.load(); }
	std::string get_device_id() override;
	[[nodiscard]] ret_t set_qarn_server_time(time_point_ns server_time) override;
	bool is_paired() override { return is_paired_; }
	auth_type get_auth_type() override { return auth_type_of(credentials_); }
	bool is_unsupported() override { return is_unsupported_; }
	[[nodiscard]] ret_t load_soundzone(json_object *record) override;
	void notify(auth_reason_t reason) override;
	void reset_auth(bool old_version) override;
	void set_paired(bool paired) override { is_paired_ = paired; }
	uint32_t get_auth_successful() override { return auth_successful_; }
	void set_auth_successful(uint32_t bits) override { auth_successful_ = bits; }
	bool is_auth_finished() override { return auth_finished_; }
	[[nodiscard]] ret_t soft_pair_device(const std::string &code) override;
	bool has_soft_pair_token() override;
	void set_soft_pair_callbacks(soft_pair_token_loader load, soft_pair_token_storer store) override;
	time_point_ns get_last_server_time() override { return last_server_time_; }
	duration_ns get_server_time_offset() override { return server_time_offset_; }

	// The access token with its claims: a copy taken under the lock.
	qarn_jwt_token get_access_token();
	// FAIL for a token that did not decode; the same text changes nothing.
	[[nodiscard]] ret_t set_qarn_access_token(const qarn_jwt_token &token);
	// Always succeeds, and always tells the modules.
	[[nodiscard]] ret_t reset_qarn_access_token();
	[[nodiscard]] ret_t set_qarn_server_time_offset(duration_ns offset);
	[[nodiscard]] ret_t check_clock_against_server_time(time_point_ns time);
	int32_t get_pending_soft_pair() const noexcept { return pending_soft_pair_; }
	const std::string &get_soft_pair_code() const noexcept { return soft_pair_code_; }
	uint32_t get_cred_hash() const noexcept { return cred_hash_; }

private:
	void register_commands(qarn_cmd_interface *cmds);
	void parse_credentials();
	void set_unsupported(bool unsupported);
	void record_success(uint32_t bit, const char *message, const char *dirty_reason);
	void record_refusal(uint32_t bit, const char *what, auth_reason_t reason, const char *dirty_reason);
	void mark_dirty(const char *reason);
	void fire(t_event type, time_point_ns time, std::optional<int32_t> payload, qarn_ffl ffl);
	[[nodiscard]] ret_t run_authenticate_in(duration_ns delay, qarn_ffl ffl);
	// Moves the sign-in closer, never further out.
	[[nodiscard]] ret_t run_authenticate_if_sooner(duration_ns delay, qarn_ffl ffl);
	// A 401 to a request signed with the token of this identity
	// (access_token_identity): withheld when it is the one held now, see
	// token_refused_.
	void withhold_refused_token(uint32_t refused_identity);
	// Keeps every token the module knows out of the log records.
	void update_log_secrets();
	std::string load_pair_token();
	[[nodiscard]] ret_t store_pair_token(const std::string &token);

	// Sign-in.
	[[nodiscard]] ret_t authenticate_task(qarn_task_interface *task, qarn_promise *promise, time_point_ns now);
	// 2 h before the held token expires, within a minute and a period.
	duration_ns next_signin_delay(time_point_ns now);
	[[nodiscard]] ret_t run_auth_action(qarn_promise *promise);
	[[nodiscard]] ret_t authenticate(qarn_promise *parent);
	[[nodiscard]] ret_t authenticate_done(const qarn_request &request, const ret_t &result);
	[[nodiscard]] ret_t authenticate_success(const qarn_request &request);
	[[nodiscard]] ret_t authenticate_finish(auth_reason_t reason, int32_t response_code);
	[[nodiscard]] ret_t finish_attempt(auth_reason_t reason, int32_t response_code);
	[[nodiscard]] ret_t finish_retry(auth_reason_t reason);
	void clear_soft_pair_token();
	[[nodiscard]] ret_t send_signin(qarn_promise *parent, const std::string &user, const std::string &password,
					std::string request_key);

	// Pairing.
	[[nodiscard]] ret_t perform_soft_pair(qarn_promise *promise);
	[[nodiscard]] ret_t soft_pair_done(qarn_promise *promise, const qarn_request &request, const ret_t &result);
	[[nodiscard]] ret_t perform_soft_unpair(qarn_promise *promise);
	[[nodiscard]] ret_t on_unpair();
	[[nodiscard]] ret_t upgrade_token(qarn_promise *promise);
	[[nodiscard]] ret_t upgrade_token_done(const qarn_request &request, const ret_t &result);
	[[nodiscard]] ret_t check_clock_task(time_point_ns now);
	// Runs request below parent; done gets the request and its outcome.
	void perform(qarn_promise *parent, const request_ptr &request,
		     absl::AnyInvocable<ret_t(qarn_promise *, const qarn_request &, const ret_t &)> done);

	auth_peers peers_;
	time_point_ns last_server_time_ = 0;
	duration_ns server_time_offset_ = 0;
	// The hash of the credentials of the last sign-in; 0 before the first.
	uint32_t cred_hash_ = 0;
	bool is_paired_ = false;
	bool is_unsupported_ = false;
	uint32_t auth_successful_ = 0;

	std::mutex token_mutex_;
	qarn_jwt_token access_token_;
	// The back end refused the held token (a 401): it is withheld from the
	// requests until a sign-in replaces it, so that they stop asking with
	// it meanwhile. Under token_mutex_.
	bool token_refused_ = false;

	// Set awaited by every run of the sign-in asked for or begun, and by the
	// end of every attempt to its outcome.
	std::atomic<sign_in_state> sign_in_state_{sign_in_state::unknown};

	std::optional<auth_credentials> credentials_;
	int32_t pending_soft_pair_ = SOFT_PAIR_NONE;
	std::string soft_pair_code_;
	bool auth_finished_ = false;
	soft_pair_token_loader load_soft_pair_token_;
	soft_pair_token_storer store_soft_pair_token_;
	// The last pairing token seen, kept only to mask it in log records.
	std::string known_pair_token_;

	qarn_task_def task_auth_;
	qarn_task_def task_check_clock_;
	qarn_task_def task_upgrade_token_;
};

extern const qarn_module_descriptor auth_module_descriptor;

// Where the sign-in stands once an attempt has ended for reason: failed
// only when the back end refused (the retry is due after every other end).
sign_in_state sign_in_state_after(auth_reason_t reason) noexcept;

// What a log record may say of a token: its claims, never its text.
std::string describe_token(const qarn_jwt_token &token);

} // namespace qarn
