/*
 * Switches file logging on and off to follow the "log_dir" setting. Init and each change of that
 * key run update_logdir, which makes or drops the handler, its registration with the log module
 * and the periodic cleaner task together. The handler pointer is the on/off state the other
 * methods test; the cleaner and the copy command do their work through it.
 */
#include "qarn/log_handlers/file_log.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/port_unix.h"

namespace qarn {
namespace {

// A directory that cannot be opened is no failure of the cleaner: nothing
// to clean yet, or a card that is gone.
constexpr ret_code_t cleaner_ignored_codes[] = {FAIL_OPEN_FILE};

[[nodiscard]] ret_t make_file_log(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_file_log>();
	return {};
}

} // namespace

const qarn_module_descriptor file_log_module_descriptor{"file_log", MODULE_FILE_LOG, make_file_log};

qarn_file_log::qarn_file_log()
	: qarn_module_instance(MODULE_FILE_LOG, "file_log"),
	  cleaner_task(make_task_def(
		  CLEANER_TASK, CLEANER_PERIOD, CLEANER_PERIOD,
		  [this](qarn_task_interface *, qarn_promise *, time_point_ns now) { return clean(now); }, 0, 0,
		  cleaner_ignored_codes, std::size(cleaner_ignored_codes)))
{
}

qarn_file_log::~qarn_file_log()
{
	// The log module (a lower id) outlives this one.
	if (handler && log_module != nullptr)
		log_module->remove_log_handler(handler.get());
}

ret_t qarn_file_log::qarn_init(qarn_application *app)
{
	config_module = app->find<qarn_session_interface>();
	log_module = app->find<qarn_log_module_interface>();
	task_manager = app->find<qarn_task_manager_interface>();
	if (auto *cmds = app->find<qarn_cmd_interface>())
		cmds->register_command(
			"log_copy",
			[this](qarn_cmd_args args, qarn_cmd_done done) {
				std::string dest_dir;
				if (ret_t bad = cmd_get_arg(args, 0, "dest_dir", dest_dir)) {
					done(bad);
					return;
				}
				done(copy_logs(dest_dir));
			},
			CMD_ON_APP_THREAD, qarn_cmd_arg{CMD_ARG_STRING, "dest_dir"});
	// Comes after the lookups above: update_logdir returns at once without config_module, and
	// makes no handler without log_module.
	update_logdir();
	return {};
}

ret_t qarn_file_log::qarn_shutdown(qarn_application *)
{
	switch_off();
	return {};
}

ret_t qarn_file_log::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	if (event.type != CONFIG_CHANGED)
		return {};
	if (event.get_data<qarn_event_config_key>().key_path == "log_dir")
		update_logdir();
	// Runs whichever key changed, so a new size limit is picked up without its key being compared
	// here.
	if (handler)
		handler->update_max_log_file_size();
	return {};
}

ret_t qarn_file_log::clean(time_point_ns now)
{
	if (!handler || config_module == nullptr)
		return {};
	const qarn_config &config = config_module->get_config();
	const int64_t days = config.get_int("log-keep-days", nullptr);
	const int64_t mb = config.get_int("log-max-mb", nullptr);
	// Days become nanoseconds and megabytes bytes, in 64 bits: 100 MB is 100 << 20 = 104,857,600.
	// Zero does not mean unlimited: 0 days makes any file modified before now too old.
	return handler->clean_log_dir(now, days * NS_PER_DAY, mb << 20);
}

ret_t qarn_file_log::copy_logs(const std::string &dest_dir)
{
	if (dest_dir.empty())
		return qarn_make_ret(FAIL_BAD_DATA, QARN_FFL);
	if (!handler)
		return QARN_RET(FAIL_UNAVAILABLE, "File logging is off: log_dir is not set");
	return handler->copy_logs_to_dir(dest_dir);
}

void qarn_file_log::switch_off()
{
	if (!handler)
		return;
	// The log module holds a bare pointer and waits here for a delivery that is still using it, so
	// the handler may be freed only afterwards.
	if (log_module != nullptr)
		log_module->remove_log_handler(handler.get());
	if (task_manager != nullptr)
		task_manager->unregister_task(CLEANER_TASK);
	handler.reset();
}

void qarn_file_log::update_logdir()
{
	if (config_module == nullptr)
		return;
	const std::string dir = config_module->get_config().get_string("log_dir", nullptr);
	if (handler) {
		// A new directory is used from the next file on: the handler reads
		// "log_dir" at each opening, the cleaner at each run.
		if (dir.empty())
			switch_off();
		return;
	}
	if (dir.empty() || log_module == nullptr)
		return;
	// A directory that already exists counts as success. Any other failure is logged and the
	// handler is made all the same, as it tries to create the directory again at each opening.
	if (ret_t created = ret_drop_code(create_dir(dir), FAIL_ALREADY_EXISTS))
		log_ret(created, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	handler = std::make_unique<file_log_handler>(config_module->get_config());
	log_module->add_log_handler(handler.get());
	if (task_manager == nullptr)
		return;
	task_manager->register_task(cleaner_task);
	// A failure to schedule is logged and leaves the handler registered: records are still
	// written.
	if (ret_t scheduled = task_manager->run_in(CLEANER_TASK, CLEANER_FIRST_DELAY, QARN_FFL))
		log_ret(scheduled, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

} // namespace qarn
