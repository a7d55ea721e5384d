/*
 * Keeps the values of the declared feature flags. The constructor makes an entry for each declared
 * name, a daily task fetches the values, and do_evaluate_flag reads them from the cache and marks
 * when a flag was first applied. An hourly task acknowledges applied flags, quoting the resolve
 * token of the latest fetch. Events and changed user info ask for a fetch ahead of time. pack_data
 * and unpack_data carry the cache and the token across sessions.
 */
#include "qarn/flags/flags.h"

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/transient_failures.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <utility>
#include <vector>

namespace qarn {
namespace {

constexpr duration_ns DAY = 86400 * NS_PER_SEC;
constexpr duration_ns HOUR = 3600 * NS_PER_SEC;
constexpr size_t SHOWN_TOKEN_CHARS = 20;

ret_t make_flags(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_flags>();
	return {};
}

qarn_task_def make_flags_task(const char *name, duration_ns period, duration_ns retry, qarn_task_fn fn)
{
	return make_task_def(name, period, retry, std::move(fn), 0, 0, TRANSIENT_NETWORK_FAILURES.data(),
			     TRANSIENT_NETWORK_FAILURES.size());
}

// The failure goes on to the task, which retries it with back-off.
graphql_on_error warn_and_fail(const char *what)
{
	// Holds the bare pointer, so what must outlive the request; the callers pass string literals.
	return [what](qarn_promise *, ret_t failure) {
		QARN_LOG(LOG_CORVO, log_severity::WARN).append_string(what + ret_to_string(failure));
		return failure;
	};
}

} // namespace

const qarn_module_descriptor flags_module_descriptor{"flags", MODULE_FLAGS, make_flags};

qarn_flags::qarn_flags() : qarn_flags_interface(MODULE_FLAGS, "flags")
{
	// Both tasks capture this, which is why qarn_shutdown unregisters them: a run after the module
	// is gone would use freed memory.
	fetch_task = make_flags_task(FETCH_TASK, DAY, 900 * NS_PER_SEC,
				     [this](qarn_task_interface *, qarn_promise *promise, time_point_ns) {
					     return fetch_flags(promise);
				     });
	report_task = make_flags_task(REPORT_TASK, HOUR, 300 * NS_PER_SEC,
				      [this](qarn_task_interface *, qarn_promise *promise, time_point_ns) {
					      return report_applied_flags(promise);
				      });
	// A name declared twice ends up as one entry. unpack_data restores only names it finds here,
	// so the entries must exist before a session is loaded.
	for (const std::string &name : qarn_flag_base::registered_flags())
		entry_for(cache, name) = qarn_flag_cache_entry{name, {}, 0, false, false};
}

qarn_flags::~qarn_flags() = default;

// Returns the entry of that name, making an empty one if there is none; an existing entry is left
// untouched. A std::map keeps the reference valid while others are added.
qarn_flag_cache_entry &qarn_flags::entry_for(std::map<std::string, qarn_flag_cache_entry> &cache,
					     const std::string &name)
{
	return cache.try_emplace(name).first->second;
}

ret_t qarn_flags::qarn_init(qarn_application *app)
{
	// A module that is not there leaves a null pointer, so the uses below test their peer first.
	peers = {app, app->get_session(), app->find<qarn_soundzone_interface>(),
		 app->find<qarn_task_manager_interface>(), app->find<qarn_auth_interface>()};
	// A client given through set_flags_client before this call is kept.
	if (!client)
		client = std::make_shared<qarn_flags_client>(qarn_graphql_client_context{
			app->find<qarn_request_manager_interface>(), app->find<qarn_metric_collector_interface>(),
			app->get_session()});
	if (peers.task_manager != nullptr) {
		// Registered before reload_user_info, which may ask for the fetch task by its name.
		peers.task_manager->register_task(fetch_task);
		peers.task_manager->register_task(report_task);
	}
	reload_user_info();
	return {};
}

ret_t qarn_flags::qarn_shutdown(qarn_application *)
{
	if (peers.task_manager != nullptr) {
		peers.task_manager->unregister_task(FETCH_TASK);
		peers.task_manager->unregister_task(REPORT_TASK);
	}
	return {};
}

void qarn_flags::set_flags_client(std::shared_ptr<qarn_flags_client> given)
{
	client = std::move(given);
}

// Does nothing without a task manager. A refusal is logged and not returned, so an evaluation or
// an event goes on regardless.
void qarn_flags::ask_task(const char *name)
{
	if (peers.task_manager != nullptr)
		QARN_LOG_FAILURE(peers.task_manager->run_now_if_not_failed(name, QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
}

// Collects what a fetch tells the back end about this player, and asks for a new fetch when it
// differs from what was sent before. Without the soundzone module the three ids keep their
// defaults.
void qarn_flags::reload_user_info()
{
	qarn_flags_client::user_info info;
	info.platform = "corvo";
	info.platformVersion = peers.session != nullptr ? peers.session->get_corvo_build() : std::string();
	if (peers.soundzone != nullptr) {
		info.account = peers.soundzone->get_account_id();
		info.soundZone = peers.soundzone->get_soundzone_id();
		info.device = peers.soundzone->get_device_id();
	}
	// A SOUNDZONE_ID_CHANGED that leaves the ids as they were costs no request.
	if (info == user_info)
		return;
	// Stored before the task is asked, since fetch_flags reads it from the member.
	user_info = std::move(info);
	ask_task(FETCH_TASK);
}

ret_t qarn_flags::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	switch (event.type) {
	case APP_ONLINE_STATE_CHANGED: {
		// Null if the event carries another payload or none; such an event is ignored, as is one
		// that says the player went offline.
		const bool *online = std::get_if<bool>(&event.data);
		if (online != nullptr && *online && peers.task_manager != nullptr)
			QARN_LOG_FAILURE(peers.task_manager->run_now_if_failed(FETCH_TASK, QARN_FFL), LOG_CORVO,
					 log_severity::ERROR);
		break;
	}
	// The counterpart of the early return in fetch_flags: a fetch that found no token is asked for
	// again here, even though the user info has not changed.
	case AUTHENTICATION_DONE:
		ask_task(FETCH_TASK);
		break;
	case SOUNDZONE_ID_CHANGED:
		reload_user_info();
		break;
	default:
		break;
	}
	return {};
}

ret_t qarn_flags::fetch_flags(qarn_promise *promise)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	if (!client)
		return QARN_RET(FAIL_NOT_READY, "No flags client");
	// The fetch asked for at the start, before sign-in has brought a token,
	// would only be refused unsent; the end of sign-in asks again.
	if (peers.auth != nullptr) {
		const std::optional<std::string> token = peers.auth->get_qarn_access_token();
		if (!token || token->empty()) {
			QARN_LOG(LOG_CORVO, log_severity::INFO)
				.append_cstr("Feature flags are fetched once sign-in has brought an access token");
			// A success and not a failure, so the missing token does not count as a failed fetch.
			return {};
		}
	}
	// Taken from the cache and not from the registry, so each name is asked for once, in sorted
	// order.
	std::vector<std::string> names;
	names.reserve(cache.size());
	for (const auto &[name, entry] : cache)
		names.push_back(name);
	client->fetch_flags(
		promise, names, user_info,
		[this](qarn_flags_client::qarn_flag_response response) { update_cache_from_response(response); },
		warn_and_fail("Failed to fetch feature flags: "),
		QARN_FFL);
	return {};
}

void qarn_flags::update_cache_from_response(const qarn_flags_client::qarn_flag_response &response)
{
	// A flag the reply does not mention keeps its cached value.
	for (const qarn_flags_client::qarn_fetched_flag &fetched : response.flags) {
		// Properties that cannot be read give no value, which replaces the old one: the flag is
		// unset again and evaluations get their fallback.
		qarn_flag_value value = parse_flag_value(fetched.properties);
		qarn_flag_cache_entry &entry = entry_for(cache, fetched.name);
		// Compared before the value is stored, so a daily fetch that brings nothing new neither
		// logs nor fires FLAG_UPDATED.
		if (value != entry.value) {
			QARN_LOG(LOG_CORVO, log_severity::INFO)
				.append_string("Flag '" + truncate_for_log(fetched.name) +
					       "' updated to value: " + truncate_for_log(fetched.properties));
			if (peers.app != nullptr)
				QARN_LOG_FAILURE(peers.app->fire_event_no_data(FLAG_UPDATED, qarn_now(), QARN_FFL),
						 LOG_CORVO, log_severity::ERROR);
		}
		entry.value = std::move(value);
	}
	// Replaced by each reply, so a report quotes the token of the latest fetch.
	resolve_token = response.resolveToken;
}

// {"enabled": false} gives false, which is a value and not the same as unset. {"enabled": "yes"},
// {} and [] parse well but give no value, with a warning; text that is not JSON is caught by the
// handler.
qarn_flag_value qarn_flags::parse_flag_value(const std::string &properties)
{
	nlohmann::json parsed;
	try {
		parsed = nlohmann_parse(properties);
	} catch (const nlohmann::json::exception &e) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string("Failed to parse flag properties: " + truncate_for_log(e.what()));
		return std::nullopt;
	}
	if (parsed.is_object()) {
		const auto enabled = parsed.find("enabled");
		if (enabled != parsed.end() && enabled->is_boolean())
			return std::variant<bool>(enabled->get<bool>());
	}
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_string("Unsupported flag value type in properties: " + truncate_for_log(properties));
	return std::nullopt;
}

qarn_flag_value qarn_flags::do_evaluate_flag(const std::string &name)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	const auto found = cache.find(name);
	if (found == cache.end()) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string("Evaluating a flag that was not registered: " + name);
		return std::nullopt;
	}
	qarn_flag_cache_entry &entry = found->second;
	// An unset flag is not marked, as its caller works with the fallback. Later evaluations leave
	// applied_at at the time of the first.
	if (entry.value && !entry.applied) {
		entry.applied = true;
		entry.applied_at = qarn_now();
	}
	// Asked on each evaluation until the back end has acknowledged the flag; a run with nothing to
	// report ends without a request.
	if (!entry.reported)
		ask_task(REPORT_TASK);
	return entry.value;
}

ret_t qarn_flags::report_applied_flags(qarn_promise *promise)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	std::vector<qarn_flags_client::qarn_applied_flag> applied;
	for (const auto &[name, entry] : cache)
		if (entry.applied && !entry.reported)
			applied.push_back({name, entry.applied_at});
	// Without the token of the fetch the acknowledgement would quote
	// nothing: the entries wait for the next fetch.
	if (applied.empty() || resolve_token.empty() || !client)
		return {};
	// The names are copied for the callback, which may run after this function has returned. It
	// marks just those: a flag applied in the meantime stays unreported and goes with the next
	// run.
	std::vector<std::string> sent;
	sent.reserve(applied.size());
	for (const auto &flag : applied)
		sent.push_back(flag.flag);
	// After a failure no entry is marked, so a later run sends the same flags again.
	client->report_applied_flags(
		promise, applied, resolve_token,
		[this, sent = std::move(sent)] {
			for (const std::string &name : sent)
				entry_for(cache, name).reported = true;
		},
		warn_and_fail("Failed to report applied flags: "),
		QARN_FFL);
	return {};
}

json_ptr qarn_flags::get_json()
{
	nlohmann::json flags = nlohmann::json::array();
	for (const auto &[key, entry] : cache) {
		nlohmann::json item = {{"name", entry.name},
				       {"applied", entry.applied},
				       {"reported", entry.reported}};
		// An unset flag shows as null, apart from one that is false.
		item["value"] = entry.value ? nlohmann::json(std::get<bool>(*entry.value)) : nlohmann::json();
		time_point_to_json(item["applied_at"], entry.applied_at);
		flags.push_back(std::move(item));
	}
	nlohmann::json view = {{"flags", std::move(flags)}};
	// Enough of the token to tell two apart, never the whole of it.
	view["resolve_token"] = resolve_token.empty()
					? nlohmann::json()
					: nlohmann::json(resolve_token.substr(0, SHOWN_TOKEN_CHARS) + "...");
	try {
		return nlohmann_to_json_c(view);
	} catch (const nlohmann::json::exception &) {
		// A name or token from the back end that is not UTF-8.
		return nullptr;
	}
}

ret_t qarn_flags::pack_data(google::protobuf::Any *any)
{
	flags_module_data data;
	for (const auto &[name, entry] : cache) {
		flags_module_data::flag_entry *stored = data.add_flags();
		stored->set_name(name);
		// The field is left out for an unset flag, so that has_bool_value can tell unset from
		// false on loading.
		if (entry.value)
			stored->set_bool_value(std::get<bool>(*entry.value));
		stored->set_applied(entry.applied);
		stored->set_reported(entry.reported);
		to_timestamp(entry.applied_at, *stored->mutable_applied_at());
	}
	data.set_resolve_token(resolve_token);
	return qarn_pack_from(*any, data);
}

ret_t qarn_flags::unpack_data(const google::protobuf::Any &any)
{
	flags_module_data data;
	// Nothing has been changed yet, so a failure leaves the entries as the constructor made them
	// or as a fetch filled them.
	if (ret_t r = qarn_unpack_to(any, data))
		return r;
	for (const flags_module_data::flag_entry &stored : data.flags()) {
		// A flag no longer declared is dropped.
		const auto found = cache.find(stored.name());
		if (found == cache.end())
			continue;
		qarn_flag_cache_entry &entry = found->second;
		entry.name = stored.name();
		// Without a stored value the entry keeps the one it has.
		if (stored.has_bool_value())
			entry.value = std::variant<bool>(stored.bool_value());
		entry.applied = stored.applied();
		entry.reported = stored.reported();
		entry.applied_at = stored.has_applied_at() ? from_timestamp(stored.applied_at()) : 0;
	}
	// With the token back, flags applied but not yet reported in the stored session can be
	// acknowledged before the next fetch.
	resolve_token = data.resolve_token();
	return {};
}

} // namespace qarn
