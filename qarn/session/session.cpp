#include "qarn/session/session.h"

#include "qarn/app.h"
#include "qarn/build_identity.h"
#include "qarn/cmd.h"
#include "qarn/config_commands.h"
#include "qarn/log/log.h"
#include "qarn/port_unix.h"

namespace qarn {
namespace {

// The levels the session's reset clears: everything that came from the
// back end or from run-time changes.
constexpr uint32_t session_reset_mask = 93;

const char *or_unknown(const char *text)
{
	return text != nullptr && text[0] != '\0' ? text : "unknown";
}

[[nodiscard]] ret_t make_session(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	auto session = std::make_unique<qarn_session>(app);
	if (ret_t merged = session->get_config().update_merged(false))
		QARN_LOG_FAILURE(merged, LOG_SESSION, log_severity::ERROR);
	module = std::move(session);
	return {};
}

} // namespace

const qarn_module_descriptor session_module_descriptor{"session", MODULE_SESSION, make_session};

qarn_session::qarn_session(qarn_application *app)
	: qarn_module_instance(MODULE_SESSION, "session"), app_(app),
	  config_(std::make_unique<qarn_config>(config_listener{
		  [this](const std::vector<json_diff_entry> &diffs) { return process_diffs(diffs); },
		  [this] { mark_dirty("config_change"); }}))
{
}

qarn_session::~qarn_session() = default;

ret_t qarn_session::qarn_init(qarn_application *app)
{
	if (auto *cmds = app != nullptr ? app->find<qarn_cmd_interface>() : nullptr)
		register_config_commands(*config_, *cmds);
	ret_t created = ret_drop_code(create_dir(config_->get_string("diskcache_dir", nullptr)),
				      FAIL_ALREADY_EXISTS);
	return ret_chain_move(std::move(created), config_->update_merged(false));
}

ret_t qarn_session::qarn_reset(qarn_application *)
{
	return config_->reset(session_reset_mask);
}

bool qarn_session::should_quit(bool explicit_only) const noexcept
{
	if (quit_requested_.load())
		return true;
	return !explicit_only && quit_at_end_of_song.load();
}

void qarn_session::request_quit(const char *reason, qarn_ffl ffl)
{
	if (quit_requested_.exchange(true))
		return;
	if (log_enabled(LOG_CORVO, log_severity::INFO))
		log_builder(LOG_CORVO, log_severity::INFO, ffl)
			.append_cstr("Setting quit to true due to: ")
			.append_kv({"reason", reason != nullptr ? reason : "<null>"});
}

std::string qarn_session::get_corvo_build() const
{
	return std::string(or_unknown(BUILD_VERSION)) + "-" + or_unknown(BUILD_NUMBER) + "-" +
	       or_unknown(BUILD_SOURCE_REVISION);
}

std::string qarn_session::get_user_agent() const
{
	return "corvo/" + get_corvo_build();
}

std::string qarn_session::get_state_file_path(const std::string &name) const
{
	return config_->get_string("diskcache_dir", nullptr) + "/qarn_" + name + ".ss";
}

void qarn_session::mark_dirty(const char *reason)
{
	if (dirty.exchange(1) != 0)
		return;
	QARN_LOG(LOG_SESSION, log_severity::INFO)
		.append_cstr("Session marked dirty: ")
		.append_kv({"reason", reason != nullptr ? reason : "<null>"});
}

ret_t qarn_session::process_diffs(const std::vector<json_diff_entry> &diffs)
{
	if (get_state() != MODULE_INITIALISED || app_ == nullptr)
		return {};
	ret_t result;
	const auto changed = [this, &result](const std::string &path) {
		result = app_->fire_event(
			qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{path}});
	};
	for (const auto &[kind, path] : diffs) {
		switch (kind) {
		case JSON_DIFF_NEW:
			QARN_LOG(LOG_SESSION, log_severity::INFO)
				.append_string("Config value '" + path + "' new");
			changed(path);
			break;
		case JSON_DIFF_VALUE:
			QARN_LOG(LOG_SESSION, log_severity::INFO)
				.append_string("Config value '" + path + "' changed");
			changed(path);
			break;
		case JSON_DIFF_REMOVED:
			// A key gone from every level is a change like any other: a log
			// filter set only at run time must be undone when it is cleared.
			QARN_LOG(LOG_SESSION, log_severity::INFO)
				.append_string("Config value '" + path + "' removed");
			changed(path);
			break;
		default:
			QARN_LOG(LOG_SESSION, log_severity::ERROR)
				.append_string("TYPE CHANGED: '" + path + "' - HIGHLY SUSPICIOUS");
			break;
		}
	}
	if (!diffs.empty())
		result = app_->fire_event_no_data(CONFIG_UPDATE_COMPLETE, qarn_now(), QARN_FFL);
	return result;
}

} // namespace qarn
