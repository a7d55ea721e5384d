/*
 * Ties crash reporting to the application's life and writes the log and the module state to dump
 * files. qarn_init gathers the peers and registers the test command, and qarn_post_init creates
 * the reporter if the configuration enables it. Events then refresh the dump prefix and the
 * reporter's tags, and the start of shutdown turns its sending off. The dumps depend on the log
 * buffer and the application found in qarn_init, not on the reporter, so they also work while
 * reporting is disabled.
 */
#include "qarn/health/exception_handler.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "util/base_file.h"
#include "util/time.h"

#include <json-c/json_object.h>

#include <cctype>
#include <cstring>
#include "qarn/log/log.h"
#include "qarn/log/log_buffer_interface.h"
#include "qarn/log/log_tags.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/request/request_manager.h"

namespace qarn {
namespace {

[[nodiscard]] ret_t make_exception_handler(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_exception_handler>();
	return {};
}

} // namespace

const qarn_module_descriptor exception_handler_module_descriptor{"exception_handler", MODULE_EXCEPTION_HANDLER,
								  make_exception_handler};

qarn_exception_handler::qarn_exception_handler()
	: qarn_module_instance(MODULE_EXCEPTION_HANDLER, "exception_handler")
{
}

qarn_exception_handler::~qarn_exception_handler()
{
	// The destructor body runs before the members go, so reporter_ still exists during the
	// shutdown call.
	if (reporter_ != nullptr)
		qarn_sentry_shutdown();
}

ret_t qarn_exception_handler::qarn_init(qarn_application *app)
{
	app_ = app;
	if (auto *log = app->find<qarn_log_module_interface>())
		log_buffer_ = &log->get_log_buffer();
	peers_ = {app->find<qarn_session_interface>(), app->find<qarn_soundzone_interface>(),
		  app->find<qarn_request_manager_interface>(), app->get_runtime_info().name};
	if (auto *cmds = app->find<qarn_cmd_interface>())
		cmds->register_command(
			"send_sentry_event",
			[](qarn_cmd_args, qarn_cmd_done done) {
				qarn_sentry_send_test_event();
				done({});
			},
			CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
	return {};
}

ret_t qarn_exception_handler::qarn_post_init(qarn_application *)
{
	// The setting is read through the session, so without a session the reporter stays off.
	if (peers_.session == nullptr || !peers_.session->get_config().get_bool("exception_handler", "enabled", nullptr)) {
		QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("qarn_exception_handler is disabled.");
		return {};
	}
	QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("qarn_exception_handler is enabled.");
	// Destroys an earlier reporter before the new one is made; the assignment alone would let both
	// exist during qarn_sentry_init.
	reporter_.reset();
	reporter_ = qarn_sentry_init(peers_);
	return {};
}

ret_t qarn_exception_handler::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	// Comes before the reporter test, so dump names follow the session even when reporting is off.
	if (event.type == L_SESSION_LOADED || event.type == AUTHENTICATION_DONE)
		rebuild_prefix();
	if (reporter_ == nullptr)
		return {};
	if (event.type == UPDATE_SOUNDZONE)
		qarn_sentry_set_tags_and_contexts(*reporter_);
	else if (event.type == SHUTDOWN_INITIALIZED)
		reporter_->set_enabled(false);
	return {};
}

// The device id is preferred, then the sound zone id, then "-". A device id "ab/1" with build "7"
// gives "device_id_ab_1_7_".
void qarn_exception_handler::rebuild_prefix()
{
	std::string kind = "unknown_";
	std::string id = "-";
	if (peers_.zone != nullptr) {
		if (std::string device = peers_.zone->get_device_id(); !device.empty()) {
			kind = "device_id_";
			id = std::move(device);
		} else if (std::string zone = peers_.zone->get_soundzone_id(); !zone.empty()) {
			kind = "sz_id_";
			id = std::move(zone);
		}
	}
	const std::string build = peers_.session != nullptr ? peers_.session->get_corvo_build() : "unknown";
	// The ids come from the back end: nothing in them may leave the working
	// directory or name another file.
	std::string prefix = kind + id + "_" + build + "_";
	// isalnum is undefined for negative values, hence the cast; each byte of a non-ASCII character
	// is judged by itself.
	for (char &c : prefix)
		if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
			c = '_';
	prefix_ = prefix.substr(0, 1023);
}

std::string qarn_exception_handler::dump_name(const char *suffix) const
{
	return prefix_ + "_" + format_time_compact(qarn_now()) + suffix;
}

ret_t qarn_exception_handler::dump_log()
{
	if (log_buffer_ == nullptr)
		return {};
	qarn_base_file file;
	if (ret_t r = file.open(dump_name(".dmp.txt"), qarn_file_mode::WRITE))
		return r;
	// The count is made signed so that an empty buffer starts the loop at -1 and writes just an
	// empty file. Index 0 is the newest record.
	const int64_t count = static_cast<int64_t>(log_buffer_->get_size());
	for (int64_t index = count - 1; index >= 0; --index) {
		const log_entry entry = log_buffer_->get_entry(index);
		const std::string line = format_time_utc_ms(entry.time) + "\t" + entry.thread + "\t" +
					 log_tags().name_of(entry.tags) + "\t" +
					 log_severity_names().name_of(entry.severity) + "\t" + entry.ffl.to_string() +
					 "\t" + entry.to_text() + "\n";
		// A failed write ends the dump and leaves the lines written so far.
		if (ret_t r = file.write(line.data(), static_cast<int32_t>(line.size())))
			return r;
	}
	(void)file.close();
	return {};
}

ret_t qarn_exception_handler::dump_modules_json()
{
	if (app_ == nullptr)
		return {};
	const json_ptr modules = app_->modules_to_json();
	// The text belongs to the JSON object, so modules has to live until the write is done.
	const char *text = modules ? json_object_to_json_string_ext(modules.get(), JSON_C_TO_STRING_PRETTY) : nullptr;
	if (text == nullptr)
		return {};
	qarn_base_file file;
	if (ret_t r = file.open(dump_name(".dmp.json"), qarn_file_mode::WRITE))
		return r;
	if (ret_t r = file.write(text, static_cast<int32_t>(std::strlen(text))))
		return r;
	(void)file.close();
	return {};
}

} // namespace qarn
