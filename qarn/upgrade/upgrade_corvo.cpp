#include "qarn/upgrade/upgrade_corvo.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/config_mask.h"
#include "qarn/config_remote.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/port_unix.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/transient_failures.h"
#include "qarn/service_hosts.h"
#include "qarn/upgrade/upgrade_requests.h"
#include "qarn/util/promise.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <json-c/json_object.h>

#include <utility>

namespace qarn {
namespace {

constexpr duration_ns CHECK_PERIOD = 10800 * NS_PER_SEC;

ret_t make_upgrade_corvo(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_upgrade_corvo>();
	return {};
}

// Absent and JSON null alike.
bool has_member(json_object *reply, const char *key)
{
	return json_get_object(reply, key) != nullptr;
}

// The reply as the log and the results show it: its "config" may carry
// settings that must not reach a log (the filtered level is logged instead).
std::string reply_text(json_object *reply, int flags)
{
	json_ptr shown = json_deep_copy(reply);
	json_object_object_del(shown.get(), "config");
	return truncate_for_log(json_object_to_json_string_ext(shown.get(), flags));
}

// The remote settings as the configuration's views show them: credentials
// masked, then cut.
std::string settings_text(json_object *settings)
{
	json_ptr dump = json_make_object();
	json_object_object_add(dump.get(), "dmc", json_deep_copy(settings).release());
	mask_config_credentials(dump.get());
	return truncate_for_log(json_to_string(json_get_object(dump.get(), "dmc")));
}

// The platform word of the builds path.
std::string builds_platform(const std::string &platform)
{
	if (platform == "LINUX")
		return "linux";
	if (platform == "ANDROID")
		return "android";
	return platform;
}

} // namespace

const qarn_module_descriptor upgrade_corvo_module_descriptor{"upgrade_corvo", MODULE_UPGRADE_CORVO,
							     make_upgrade_corvo};

qarn_upgrade_corvo::qarn_upgrade_corvo() : qarn_module_instance(MODULE_UPGRADE_CORVO, "upgrade_corvo")
{
	task = make_task_def(
		UPGRADE_TASK, CHECK_PERIOD, CHECK_PERIOD,
		[this](qarn_task_interface *t, qarn_promise *promise, time_point_ns) { return run_task(t, promise); },
		DEVICE_ERROR_UPGRADE_CORVO, 0, TRANSIENT_NETWORK_FAILURES.data(), TRANSIENT_NETWORK_FAILURES.size());
}

qarn_upgrade_corvo::~qarn_upgrade_corvo() = default;

const qarn_config &qarn_upgrade_corvo::config() const
{
	return peers.session->get_config();
}

ret_t qarn_upgrade_corvo::qarn_init(qarn_application *app)
{
	peers = {app,
		 app->get_session(),
		 app->find<qarn_task_manager_interface>(),
		 app->find<qarn_auth_interface>(),
		 app->find<qarn_error_set_interface>(),
		 app->find<qarn_request_manager_interface>()};
	if (peers.task_manager == nullptr)
		return {};
	peers.task_manager->register_task(task);
	QARN_LOG_FAILURE(peers.task_manager->run_in(UPGRADE_TASK, 10 * NS_PER_SEC, QARN_FFL), LOG_CORVO,
			 log_severity::ERROR);
	return {};
}

ret_t qarn_upgrade_corvo::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	if (peers.task_manager == nullptr)
		return {};
	if (event.type == APP_ONLINE_STATE_CHANGED) {
		const bool *online = std::get_if<bool>(&event.data);
		return online != nullptr && *online ? peers.task_manager->run_now_if_failed(UPGRADE_TASK, QARN_FFL)
						    : ret_t{};
	}
	if (event.type == AUTHENTICATION_DONE)
		return peers.task_manager->run_now_if_not_failed(UPGRADE_TASK, QARN_FFL);
	return {};
}

ret_t qarn_upgrade_corvo::run_task(qarn_task_interface *t, qarn_promise *promise)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	if (peers.session == nullptr)
		return QARN_RET(FAIL_NOT_READY, "No session");
	// A period of 0 would check again at once, over and over.
	const int32_t seconds = config().get_int("upgrade-retry-time", nullptr);
	if (t != nullptr && seconds > 0)
		t->set_next_period(seconds * NS_PER_SEC);
	if (peers.session->quit_at_end_of_song.load()) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_cstr("Not downloading upgrade - scheduled to quit at end of song, so probably already have it");
		return {};
	}
	return do_upgrade(promise);
}

ret_t qarn_upgrade_corvo::do_upgrade(qarn_promise *promise)
{
	if (config().get_bool("no-upgrade-check", nullptr))
		return {};
	if (!config().get_bool("force-upgrade", nullptr) && peers.auth != nullptr) {
		const std::optional<std::string> token = peers.auth->get_qarn_access_token();
		if ((!token || token->empty()) && peers.auth->has_soft_pair_token())
			return QARN_RET(FAIL_UNAVAILABLE, "soft paired token exists but has not been authenticated yet.");
	}
	const std::string platform = config().get_string("platform", nullptr);
	if (platform.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "Platform is not known yet.");
	auto request = std::make_shared<qarn_request_builds>(
		config(), peers.auth != nullptr ? peers.auth->get_device_id() : std::string(), BUILDS_PATH,
		builds_platform(platform));
	return perform_under(promise, request, [this, request](qarn_promise *step, ret_t result) {
		return builds_done(step, std::move(result), *request);
	});
}

ret_t qarn_upgrade_corvo::perform_under(qarn_promise *promise, request_ptr request,
					absl::AnyInvocable<ret_t(qarn_promise *, ret_t)> done)
{
	// The step completes once the request has, so its completion sees the
	// reply; a request refused at once reaches it as its failure.
	auto *step = new qarn_promise_fnc_child(promise, std::move(done), QARN_FFL);
	step->resolve(peers.requests != nullptr
			      ? peers.requests->perform_promise(std::move(request), step, QARN_FFL)
			      : QARN_RET(FAIL_UNINITIALIZED, "No request manager"));
	return {};
}

ret_t qarn_upgrade_corvo::builds_done(qarn_promise *promise, ret_t result, const qarn_request_builds &request)
{
	if (result)
		return ret_chain(result, QARN_RET(FAIL_UNAVAILABLE, "Upgrade request failed"));
	json_object *reply = request.resp.response_json.get();
	if (reply == nullptr || !json_object_is_type(reply, json_type_object))
		return QARN_RET(FAIL_BAD_DATA, "The builds reply is no JSON object");
	const bool signed_in = request.was_signed();
	// A reply to a request without the token may come from anyone who can
	// answer for the host: it sets no configuration and offers no download.
	if (signed_in)
		handle_dmc_response(reply);
	else
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_cstr("The build check was not signed in: only the version of its reply is taken");
	return upgrade_done(promise, reply, signed_in);
}

void qarn_upgrade_corvo::handle_dmc_response(json_object *reply)
{
	qarn_config &store = peers.session->get_config();
	json_object *remote = json_get_object(reply, "config");
	if (remote != nullptr && json_object_is_type(remote, json_type_object)) {
		// Only what a remote level may set: never where the player
		// connects, what it trusts, who it is or how it upgrades.
		json_ptr level = filter_remote_settings(store, remote, "the build check", config_level::DMC);
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_string("setting dmc config object: '" + settings_text(level.get()) + "'");
		store.replace_config(config_level::DMC, level);
		return;
	}
	if (remote != nullptr)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string("remote dmc config is not an object: '" + truncate_for_log(json_to_string(remote)) +
				       "' resetting dmc config");
	else
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_cstr("missing remote dmc config object, resetting dmc config");
	QARN_LOG_FAILURE(store.reset(static_cast<uint32_t>(config_level::DMC)), LOG_CORVO, log_severity::WARN);
}

ret_t qarn_upgrade_corvo::upgrade_done(qarn_promise *promise, json_object *reply, bool signed_in)
{
	if (!has_member(reply, "version"))
		return QARN_RET(FAIL, "Version missing from reply! %s", reply_text(reply, JSON_C_TO_STRING_PLAIN));
	QARN_LOG(LOG_CORVO, log_severity::INFO)
		.append_cstr("Upgrade response: '")
		.append_kv({"json", reply_text(reply, JSON_C_TO_STRING_PRETTY)})
		.append_cstr("'");
	const std::string version = json_get_string(reply, "version");
	if (version.empty())
		return QARN_RET(FAIL, "Available version missing");

	ret_t carried;
	if (version != available_version) {
		available_version = version;
		peers.session->mark_dirty("available_version");
		if (peers.app != nullptr)
			QARN_LOG_FAILURE(peers.app->fire_event(qarn_event{L_UPGRADE_CHECK, qarn_now(), QARN_FFL, version}),
					 LOG_CORVO, log_severity::ERROR);
		if (peers.task_manager != nullptr)
			carried = peers.task_manager->run_in("session::save", NS_PER_SEC, QARN_FFL);
	}

	const std::string build = peers.session->get_corvo_build();
	if (version == build) {
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_string(fmt::sprintf("Corvo is up to date! '%s' vs '%s'", truncate_for_log(version), build));
		if (peers.errors != nullptr)
			QARN_LOG_FAILURE(peers.errors->do_clear_error(DEVICE_ERROR_UPGRADE_STARTED, ""), LOG_CORVO,
					 log_severity::ERROR);
		return carried;
	}
	if (!signed_in)
		return carried;
	if (!is_newer_build(version, build)) {
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_string(fmt::sprintf("Offered build '%s' is not newer than the running '%s': not taken",
						    truncate_for_log(version), build));
		return carried;
	}
	return ret_chain(carried, self_upgrade(promise, reply, version));
}

ret_t qarn_upgrade_corvo::self_upgrade(qarn_promise *promise, json_object *reply, const std::string &version)
{
	if (!has_member(reply, "link"))
		return QARN_RET(FAIL, "Missing field link");
	const std::string link = json_get_string(reply, "link");
	upgrade_link = link;
	if (!config().get_bool("internal-upgrader", nullptr))
		return {};
	if (config().get_bool("no-upgrade", nullptr)) {
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_cstr("Corvo upgrade to '")
			.append_kv({"new_version", truncate_for_log(version)})
			.append_cstr("' url: '")
			.append_kv({"url", truncate_for_log(link)})
			.append_cstr("' ignored (no-upgrade).");
		return {};
	}
	const std::string build = peers.session->get_corvo_build();
	QARN_LOG(LOG_CORVO, log_severity::INFO)
		.append_cstr("Downloading upgrade... old: '")
		.append_kv({"old_version", build})
		.append_cstr("' new: '")
		.append_kv({"new_version", truncate_for_log(version)})
		.append_cstr("'");
	if (!has_member(reply, "type"))
		return QARN_RET(FAIL, "Missing field type");
	if (!has_member(reply, "id"))
		return QARN_RET(FAIL, "Missing field id");
	QARN_LOG(LOG_CORVO, log_severity::NOTICE)
		.append_cstr("Downloading upgrade")
		.append_cstr(" old version: ")
		.append_kv({"old_version", build})
		.append_cstr(" new version: ")
		.append_kv({"new_version", truncate_for_log(version)})
		.append_cstr(" link: ")
		.append_kv({"link", truncate_for_log(link)})
		.append_cstr(" type: ")
		.append_kv({"type", truncate_for_log(json_get_string(reply, "type"))})
		.append_cstr(" id: ")
		.append_kv({"id", truncate_for_log(json_get_string(reply, "id"))});
	if (ret_t refused = check_upgrade_link(link, get_host_url(config(), HOST_BUILD))) {
		QARN_LOG_RET(refused, LOG_CORVO, log_severity::WARN);
		return refused;
	}
	auto download = std::make_shared<upgrade_download>(link, MAX_PACKAGE_BYTES);
	return perform_under(promise, download, [this, download](qarn_promise *, ret_t result) {
		return handle_download(std::move(result), *download);
	});
}

ret_t qarn_upgrade_corvo::handle_download(ret_t result, const upgrade_download &download)
{
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_string(fmt::sprintf("Got data: %zu", download.body.size()));
	if (result)
		return result;
	if (download.body.empty())
		return QARN_RET(FAIL, "No response size");
	if (ret_t deployed = deploy_new_corvo(*peers.app, reinterpret_cast<const uint8_t *>(download.body.data()),
					      download.body.size()))
		return deployed;
	if (peers.errors != nullptr)
		QARN_LOG_FAILURE(peers.errors->set_error(
					 DEVICE_ERROR_UPGRADE_STARTED,
					 fmt::sprintf("The update client vorn-update-client is starting the upgrade. "
						      "Upgrading from '%s' to '%s'",
						      peers.session->get_corvo_build(), available_version)),
				 LOG_CORVO, log_severity::ERROR);
	if (peers.task_manager != nullptr)
		QARN_LOG_FAILURE(peers.task_manager->run_now("error::report_errors", QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
	return {};
}

ret_t qarn_upgrade_corvo::qarn_reset(qarn_application *)
{
	available_version.clear();
	upgrade_link.clear();
	return {};
}

ret_t qarn_upgrade_corvo::pack_data(google::protobuf::Any *any)
{
	upgrade_corvo_module_data data;
	data.set_available_version(available_version);
	data.set_upgrade_link(upgrade_link);
	return qarn_pack_from(*any, data);
}

ret_t qarn_upgrade_corvo::unpack_data(const google::protobuf::Any &any)
{
	upgrade_corvo_module_data data;
	if (ret_t r = qarn_unpack_to(any, data))
		return r;
	available_version = data.available_version();
	upgrade_link = data.upgrade_link();
	return {};
}

json_ptr qarn_upgrade_corvo::get_json()
{
	json_ptr view = json_make_object();
	json_add_string(view.get(), "available_version", available_version);
	json_add_string(view.get(), "upgrade_link", upgrade_link);
	return view;
}

} // namespace qarn
