/*
 * Creates and drops the file log handler as "log_dir" changes. qarn_init looks up the session and
 * log modules, then update_logdir applies the setting, and it does so again on each change of that
 * key. The log module is given a plain pointer to the handler owned here, so switch_off takes it
 * back before freeing it.
 */
#include "qarn/log/file_log.h"

#include "qarn/app.h"
#include "qarn/log/log_module.h"
#include "qarn/port_unix.h"
#include "qarn/session.h"

namespace qarn {
namespace {

ret_t make_file_log(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_file_log>();
	return {};
}

} // namespace

const qarn_module_descriptor file_log_module_descriptor{"file_log", MODULE_FILE_LOG, make_file_log};

qarn_file_log::qarn_file_log() : qarn_module_instance(MODULE_FILE_LOG, "file_log")
{
}

qarn_file_log::~qarn_file_log()
{
	// The log module (a lower id) outlives this one.
	switch_off();
}

ret_t qarn_file_log::qarn_init(qarn_application *app)
{
	config_module = dynamic_cast<qarn_session *>(app->get_module(MODULE_SESSION));
	log_module = dynamic_cast<qarn_log_module_interface *>(app->get_module(MODULE_LOG));
	update_logdir();
	return {};
}

ret_t qarn_file_log::qarn_shutdown(qarn_application *app)
{
	// Looked up afresh: if the log module is no longer found, the pointer becomes null and
	// switch_off skips the removal.
	log_module = dynamic_cast<qarn_log_module_interface *>(app->get_module(MODULE_LOG));
	switch_off();
	return {};
}

ret_t qarn_file_log::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	if (event.type != CONFIG_CHANGED)
		return {};
	if (event.get_data<qarn_event_config_key>().key_path == "log_dir")
		update_logdir();
	// Runs for a change of any key, and after update_logdir, which may just have dropped the
	// handler or made a new one.
	if (handler)
		handler->update_max_log_file_size();
	return {};
}

void qarn_file_log::switch_off()
{
	if (!handler)
		return;
	if (log_module != nullptr)
		log_module->remove_log_handler(handler.get());
	handler.reset();
}

void qarn_file_log::update_logdir()
{
	if (config_module == nullptr)
		return;
	const std::string dir = config_module->get_config().get_string("log_dir", nullptr);
	if (handler) {
		// A new directory is used from the next file on: the handler reads
		// "log_dir" at each opening.
		if (dir.empty())
			switch_off();
		return;
	}
	if (dir.empty() || log_module == nullptr)
		return;
	// A directory that already exists is no failure. Any other failure is only logged, and the
	// handler is still registered.
	if (ret_t created = ret_drop_code(create_dir(dir), FAIL_ALREADY_EXISTS))
		log_ret(created, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	handler = std::make_unique<file_log_handler>(config_module->get_config());
	log_module->add_log_handler(handler.get());
}

} // namespace qarn
