// The module frame: construction and start, the persisted record, the
// outcome of a sign-in or zone check (notify), the wipe that follows a
// refusal, the zone record's check, the events and the status view.

#include "qarn/auth/auth.h"

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/cmd.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "qarn/port_unix.h"
#include "qarn/request/request_manager.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/util/random.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/time.h"
#include "util/timezone.h"

#include <json-c/json.h>

#include <array>

namespace qarn {
namespace {

constexpr duration_ns AUTHENTICATE_RETRY = 10 * NS_PER_SEC;
constexpr duration_ns CLOCK_CHECK_PERIOD = 60 * NS_PER_SEC;
constexpr duration_ns UPGRADE_PERIOD = 7 * NS_PER_DAY;
constexpr duration_ns FIRST_CLOCK_CHECK = 20 * NS_PER_SEC;
constexpr duration_ns FIRST_UPGRADE = 60 * NS_PER_SEC;
constexpr duration_ns RESET_SIGNIN_DELAY = 60 * NS_PER_SEC;
constexpr duration_ns FORBIDDEN_SIGNIN_DELAY = 5 * NS_PER_SEC;
constexpr duration_ns UNAUTHORIZED_MIN_DELAY = 30 * NS_PER_SEC;
constexpr duration_ns UNAUTHORIZED_MAX_DELAY = 120 * NS_PER_SEC;

// Failures of the sign-in that say nothing about the device's standing.
constexpr std::array<ret_code_t, 5> AUTH_TOLERATED{FAIL_UNAVAILABLE, FAIL_TIMEOUT, FAIL_SOCKET_ERROR, FAIL_AUTH,
						    FAIL_SHUTTING_DOWN};

bool is_device_refusal(auth_reason_t reason)
{
	switch (reason) {
	case REASON_UNAUTHORIZED_401:
	case REASON_FORBIDDEN_403:
	case REASON_NOT_BUSINESS_ACCOUNT_406:
	case REASON_NO_CREDENTIALS:
	case REASON_NO_SOUNDZONE:
	case REASON_UNKNOWN:
		return true;
	default:
		return false;
	}
}

} // namespace

sign_in_state sign_in_state_after(auth_reason_t reason) noexcept
{
	if (reason == REASON_SUCCESSFUL)
		return sign_in_state::signed_in;
	// The back end has refused the device, or this player: no retry brings
	// a token before something changes.
	if (is_device_refusal(reason) || reason == REASON_OLD_VERSION)
		return sign_in_state::failed;
	// No connection, a request timed out, an odd or unusable reply: the
	// retry is due and may well bring the token.
	return sign_in_state::awaited;
}

namespace {

ret_t make_auth_module(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	// The clock offset is the running player's: this module sets it only
	// in qarn_init, which a start refused for another player never reaches.
	module = std::make_unique<qarn_auth>();
	return {};
}

} // namespace

const qarn_module_descriptor auth_module_descriptor{"auth", MODULE_AUTH, make_auth_module};

qarn_auth::qarn_auth() : qarn_module_instance(MODULE_AUTH, "auth")
{
	task_auth_ = make_task_def(
		AUTHENTICATE_TASK, AUTHENTICATE_PERIOD, AUTHENTICATE_RETRY,
		[this](qarn_task_interface *task, qarn_promise *promise, time_point_ns now) {
			return authenticate_task(task, promise, now);
		},
		DEVICE_ERROR_QARN_AUTH, 0, AUTH_TOLERATED.data(), AUTH_TOLERATED.size());
	task_check_clock_ = make_task_def(
		CHECK_CLOCK_TASK, CLOCK_CHECK_PERIOD, CLOCK_CHECK_PERIOD,
		[this](qarn_task_interface *, qarn_promise *, time_point_ns now) { return check_clock_task(now); }, 0, 0,
		nullptr, 0);
	task_upgrade_token_ = make_task_def(
		UPGRADE_TOKEN_TASK, UPGRADE_PERIOD, UPGRADE_PERIOD,
		[this](qarn_task_interface *, qarn_promise *promise, time_point_ns) { return upgrade_token(promise); },
		DEVICE_ERROR_UPGRADE_TOKEN, 0, nullptr, 0);
}

ret_t qarn_auth::qarn_init(qarn_application *app)
{
	peers_.app = app;
	peers_.session = app->get_session();
	peers_.errors = app->find<qarn_error_set_interface>();
	peers_.soundzone = app->find<qarn_soundzone_interface>();
	peers_.tasks = app->find<qarn_task_manager_interface>();
	peers_.requests = app->find<qarn_request_manager_interface>();
	peers_.timezone = app->find<qarn_timezone>();
	peers_.timeline = app->find<qarn_timeline_interface>();
	peers_.collections = app->find<qarn_collection_db_interface>();
	peers_.channels = app->find<qarn_channel_db_interface>();
	peers_.plan = app->find<qarn_playback_plan_interface>();

	register_commands(app->find<qarn_cmd_interface>());
	if (peers_.tasks != nullptr) {
		const qarn_config &config = app->get_config();
		peers_.tasks->register_task(task_auth_);
		const duration_ns postpone = static_cast<duration_ns>(config.get_int("postpone_auth_secs", nullptr, 0));
		QARN_LOG_FAILURE(run_authenticate_in(postpone * NS_PER_SEC, QARN_FFL), LOG_CORVO, log_severity::ERROR);
		peers_.tasks->register_task(task_check_clock_);
		QARN_LOG_FAILURE(peers_.tasks->run_in(CHECK_CLOCK_TASK, FIRST_CLOCK_CHECK, QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
		peers_.tasks->register_task(task_upgrade_token_);
		QARN_LOG_FAILURE(peers_.tasks->run_in(UPGRADE_TOKEN_TASK, FIRST_UPGRADE, QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
	}
	parse_credentials();
	// The offset of the last run holds until a reply brings a new one,
	// whatever "server_time" says.
	set_clock_offset(server_time_offset_);
	return {};
}

void qarn_auth::parse_credentials()
{
	const qarn_config &config = peers_.app->get_config();
	const std::string secret = config.get_string("vendor_secret", nullptr);
	if (!secret.empty()) {
		credentials_ = hardware_vendor_device{secret, get_device_id()};
		return;
	}
	const std::string key = config.get_string("soft_pair_key", nullptr);
	if (!key.empty())
		QARN_LOG_FAILURE(soft_pair_device(key), LOG_CORVO, log_severity::ERROR);
	credentials_ = soft_paired_device{};
}

std::string qarn_auth::get_device_id()
{
	const std::string configured =
		peers_.app != nullptr ? peers_.app->get_config().get_string("device_id", nullptr) : std::string();
	return !configured.empty() ? configured : port_get_device_id();
}

ret_t qarn_auth::qarn_reset(qarn_application *)
{
	last_server_time_ = 0;
	server_time_offset_ = 0;
	cred_hash_ = 0;
	is_paired_ = false;
	is_unsupported_ = false;
	auth_successful_ = 0;
	return {};
}

ret_t qarn_auth::pack_data(google::protobuf::Any *any)
{
	auth_module_data data;
	to_timestamp(last_server_time_, *data.mutable_last_server_time());
	to_duration(server_time_offset_, *data.mutable_server_time_offset());
	// The hash of the credentials the device last signed in with, not of
	// those held now: the start-up save comes before the first sign-in, and
	// a changed secret must still be noticed there.
	data.set_cred_hash(cred_hash_);
	data.set_is_paired(is_paired_);
	data.set_is_unsupported(is_unsupported_);
	data.set_auth_successful(static_cast<int32_t>(auth_successful_));
	return qarn_pack_from(*any, data);
}

ret_t qarn_auth::unpack_data(const google::protobuf::Any &any)
{
	auth_module_data data;
	if (ret_t r = qarn_unpack_to(any, data))
		return r;
	last_server_time_ = from_timestamp(data.last_server_time());
	server_time_offset_ = from_duration(data.server_time_offset());
	cred_hash_ = data.cred_hash();
	is_paired_ = data.is_paired();
	is_unsupported_ = data.is_unsupported();
	auth_successful_ = static_cast<uint32_t>(data.auth_successful()) & (AUTH_SUCCESSFUL_DEVICE | AUTH_SUCCESSFUL_SOUNDZONE);
	if (!credentials_ || compute_cred_hash(credentials_) == cred_hash_)
		return {};
	return QARN_RET(FAIL, "Credential checksum mismatch (auth_type=%d), fail to load session",
			static_cast<int32_t>(get_auth_type()));
}

void qarn_auth::mark_dirty(const char *reason)
{
	if (peers_.session != nullptr)
		peers_.session->mark_dirty(reason);
}

void qarn_auth::fire(t_event type, time_point_ns time, std::optional<int32_t> payload, qarn_ffl ffl)
{
	if (peers_.app == nullptr)
		return;
	qarn_event event{type, time, ffl, {}};
	if (payload)
		event.data = *payload;
	ret_t fired = ret_drop_code(peers_.app->fire_event(std::move(event)), FAIL_SHUTTING_DOWN);
	QARN_LOG_FAILURE(fired, LOG_CORVO, log_severity::ERROR);
}

ret_t qarn_auth::run_authenticate_in(duration_ns delay, qarn_ffl ffl)
{
	if (peers_.tasks == nullptr)
		return QARN_RET(FAIL_MODULE, "No task manager to run %s", AUTHENTICATE_TASK);
	ret_t scheduled = peers_.tasks->run_in(AUTHENTICATE_TASK, delay, ffl);
	if (!scheduled)
		sign_in_state_.store(sign_in_state::awaited);
	return scheduled;
}

ret_t qarn_auth::run_authenticate_if_sooner(duration_ns delay, qarn_ffl ffl)
{
	if (peers_.tasks == nullptr)
		return QARN_RET(FAIL_MODULE, "No task manager to run %s", AUTHENTICATE_TASK);
	ret_t scheduled = peers_.tasks->run_in_if_sooner(AUTHENTICATE_TASK, delay, ffl);
	if (!scheduled)
		sign_in_state_.store(sign_in_state::awaited);
	return scheduled;
}

void qarn_auth::record_success(uint32_t bit, const char *message, const char *dirty_reason)
{
	if (auth_successful_ & bit)
		return;
	QARN_LOG(LOG_AUTH, log_severity::DEBUG).append_cstr(message);
	auth_successful_ |= bit;
	mark_dirty(dirty_reason);
}

void qarn_auth::record_refusal(uint32_t bit, const char *what, auth_reason_t reason, const char *dirty_reason)
{
	// Once per success: the bit it clears says whether it has acted.
	if (!(auth_successful_ & bit))
		return;
	QARN_LOG(LOG_AUTH, log_severity::DEBUG)
		.append_string(std::string(what) + " failed (")
		.append_kv({"reason", auth_reason_name(reason)})
		.append_cstr("), so wiping keys and stopping audio");
	auth_successful_ &= ~bit;
	reset_auth(false);
	mark_dirty(dirty_reason);
}

void qarn_auth::notify(auth_reason_t reason)
{
	if (reason == REASON_SUCCESSFUL) {
		record_success(AUTH_SUCCESSFUL_DEVICE, "Authentication successful.", "auth success");
		set_paired(true);
		set_unsupported(false);
	} else if (is_device_refusal(reason)) {
		record_refusal(AUTH_SUCCESSFUL_DEVICE, "Authentication", reason, "auth fail");
	} else if (reason == REASON_SOUNDZONE_SUCCESSFUL) {
		record_success(AUTH_SUCCESSFUL_SOUNDZONE, "Soundzone authentication successful.", "sz success");
		set_unsupported(false);
	} else if (reason == REASON_NO_DEVICE_ID) {
		record_refusal(AUTH_SUCCESSFUL_SOUNDZONE, "Soundzone authentication", reason, "no device id");
	} else if (reason == REASON_OLD_VERSION) {
		reset_auth(true);
	}
}

void qarn_auth::reset_auth(bool old_version)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	auth_successful_ = 0;
	if (peers_.plan != nullptr)
		peers_.plan->reset();
	if (peers_.soundzone != nullptr)
		peers_.soundzone->reset();
	if (old_version)
		set_unsupported(true);
	else
		is_paired_ = false;
	QARN_LOG_FAILURE(reset_qarn_access_token(), LOG_CORVO, log_severity::ERROR);
	QARN_LOG_FAILURE(run_authenticate_in(RESET_SIGNIN_DELAY, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	if (peers_.timeline != nullptr)
		peers_.timeline->clear();
	if (peers_.collections != nullptr)
		peers_.collections->clear();
	if (peers_.channels != nullptr)
		peers_.channels->clear_channels();
	mark_dirty(old_version ? "old_version" : "auth_reset");
}

void qarn_auth::set_unsupported(bool unsupported)
{
	if (unsupported == is_unsupported_)
		return;
	QARN_LOG(LOG_AUTH, log_severity::INFO)
		.append_cstr("'supported' state is changed to ")
		.append_kv({"marked", unsupported});
	is_unsupported_ = unsupported;
	if (peers_.app == nullptr)
		return;
	QARN_LOG_FAILURE(peers_.app->fire_event(qarn_event{UNSUPPORT_UPDATED, qarn_now(), QARN_FFL, unsupported}),
			 LOG_CORVO, log_severity::ERROR);
}

ret_t qarn_auth::load_soundzone(json_object *record)
{
	const time_point_ns now = qarn_now();
	json_object *device = nullptr;
	const bool names_device = json_object_object_get_ex(record, "device", &device) &&
				  json_object_is_type(device, json_type_string) && json_object_get_string_len(device) > 0;
	bool accepted = names_device;
	if (!names_device)
		QARN_LOG(LOG_AUTH, log_severity::WARN).append_cstr("No device id in soundzone - must have been unpaired.");
	json_object *deactivated = nullptr;
	if (json_object_object_get_ex(record, "deactivated", &deactivated) &&
	    json_object_is_type(deactivated, json_type_boolean) && json_object_get_boolean(deactivated)) {
		QARN_LOG(LOG_AUTH, log_severity::DEBUG)
			.append_cstr("Soundzone marked as deactivated - considering QARN login not OK");
		accepted = false;
	}
	ret_t result;
	if (!accepted) {
		is_paired_ = false;
		result = QARN_RET(FAIL, "Soundzone auth failed");
	}
	// A deactivated zone that names this device is no sign that the device
	// was unpaired: the record is refused, the zone check still succeeded.
	if (names_device) {
		notify(REASON_SOUNDZONE_SUCCESSFUL);
		fire(L_AUTH_SUCCESS, now, REASON_SOUNDZONE_SUCCESSFUL, QARN_FFL);
	} else {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("QARN SOUNDZONE FAILED WITH %s", auth_reason_name(REASON_NO_DEVICE_ID)));
		notify(REASON_NO_DEVICE_ID);
		fire(L_AUTH_FAILED, now, REASON_NO_DEVICE_ID, QARN_FFL);
	}
	return result;
}

ret_t qarn_auth::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	switch (event.type) {
	case APP_ONLINE_STATE_CHANGED: {
		const bool *online = std::get_if<bool>(&event.data);
		if (online == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No online state in %s", event.to_string());
		if (!*online)
			return {};
		const qarn_jwt_token token = get_access_token();
		if (!token.valid || token.expires < qarn_now())
			return run_authenticate_in(0, QARN_FFL);
		return {};
	}
	case CONFIG_CHANGED: {
		const auto *key = std::get_if<qarn_event_config_key>(&event.data);
		if (key == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No key in %s", event.to_string());
		if (key->key_path != "restrict_discover_music" || !get_access_token().valid ||
		    peers_.app->get_config().get_bool("restrict_discover_music", nullptr, false))
			return {};
		QARN_LOG(LOG_AUTH, log_severity::DEBUG)
			.append_cstr("Restricted mode turned off, doing new auth just in case we need more permissions...");
		return run_authenticate_in(0, QARN_FFL);
	}
	case PAIRING_COMPLETE:
		return run_authenticate_in(0, QARN_FFL);
	// The request layer tells only of the refusals of requests that carried
	// the token: the sign-in's own, sent without one, have their own retry.
	case GOT_QARN_401_UNAUTHORIZED: {
		if (const qarn_event_refusal *refusal = event.payload_of<GOT_QARN_401_UNAUTHORIZED>())
			withhold_refused_token(refusal->token_identity);
		// Every refused request says so: a later one must not push the
		// sign-in out again.
		const duration_ns delay = random_duration(UNAUTHORIZED_MIN_DELAY, UNAUTHORIZED_MAX_DELAY);
		QARN_LOG(LOG_AUTH, log_severity::DEBUG)
			.append_cstr("Got 401 unauthorized - running auth in")
			.append_kv({"log_time", to_seconds(delay)})
			.append_cstr(" seconds");
		return run_authenticate_if_sooner(delay, QARN_FFL);
	}
	case GOT_QARN_403_FORBIDDEN:
		QARN_LOG(LOG_AUTH, log_severity::DEBUG).append_cstr("Got 403 forbidden - running auth in 5 seconds");
		return run_authenticate_if_sooner(FORBIDDEN_SIGNIN_DELAY, QARN_FFL);
	default:
		return {};
	}
}

json_ptr qarn_auth::get_json()
{
	const qarn_jwt_token token = get_access_token();
	json_ptr shown_token = to_json_c(token);
	// Not even a part of the token: a view is read by whoever reaches it.
	json_add_string(shown_token.get(), "token", token.token.empty() ? "" : "...");
	json_ptr state = json_make_object();
	json_add_bool(state.get(), "qarn_auth_auth", (auth_successful_ & AUTH_SUCCESSFUL_DEVICE) != 0);
	json_add_bool(state.get(), "qarn_soundzone_path", (auth_successful_ & AUTH_SUCCESSFUL_SOUNDZONE) != 0);
	json_ptr out = json_make_object();
	json_add_string(out.get(), "device_id", get_device_id());
	json_add_string(out.get(), "last_server_time", format_time_iso8601(get_last_server_time()));
	json_add_string(out.get(), "computed_server_time", format_time_iso8601(qarn_now() - get_server_time_offset()));
	json_add_bool(out.get(), "is_paired", is_paired_);
	json_object_object_add(out.get(), "state", state.release());
	json_add_int(out.get(), "pending_soft_pair", pending_soft_pair_);
	json_object_object_add(out.get(), "qarn_access_token", shown_token.release());
	json_add_bool(out.get(), "authentification_finished", auth_finished_);
	return out;
}

} // namespace qarn
