#include "qarn/cmd.h"

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/trace.h"
#include "qarn/trace_file.h"
#include "util/json.h"
#include "util/panic.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qarn {
namespace {

[[nodiscard]] ret_t make_cmds(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_cmd>();
	return {};
}

bool by_name(const qarn_cmd_def &a, const qarn_cmd_def &b)
{
	return a.name < b.name;
}

bool has_name(const qarn_cmd_def &def, const char *name)
{
	return name != nullptr && def.name.size() == std::strlen(name) &&
	       std::memcmp(def.name.data(), name, def.name.size()) == 0;
}

// The built-in commands exist to test crash reporting and tracing on a device.

void cmd_trigger_crash(qarn_cmd_args, qarn_cmd_done)
{
	QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("trigger_crash requested through action");
	// Ends the process the way a crash would, through the crash handlers.
	std::raise(SIGSEGV);
	std::abort();
}

void cmd_crash(qarn_cmd_args, qarn_cmd_done)
{
	QARN_LOG(LOG_CORVO, log_severity::ERROR).append_cstr("abort() requested through action");
	std::abort();
}

void cmd_panic(qarn_cmd_args, qarn_cmd_done)
{
	qarn_panic(QARN_FFL, "Testing to panic from CMD");
}

void cmd_spam_log(qarn_cmd_args, qarn_cmd_done done)
{
	std::string spam;
	for (int i = 0; i < 31; ++i)
		spam += "THIS IS LOG SPAM FOR TESTING -- ";
	spam += "(EOL)";
	for (int i = 0; i < 1000; ++i) {
		QARN_LOG(LOG_CORVO, log_severity::DEBUG).append_string(spam);
		qarn_sleep(10 * NS_PER_MS);
	}
	done(nullptr);
}

void cmd_thread_dump(qarn_cmd_args, qarn_cmd_done done)
{
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("cmd_thread_dump");
	done(nullptr);
}

// The trace goes into the log directory only: the name comes from outside.
void cmd_mtr_init(qarn_application *app, qarn_cmd_args args, qarn_cmd_done done)
{
	std::string filename;
	if (ret_t r = cmd_get_arg(args, 0, "filename", filename))
		return done(r);
	if (app == nullptr)
		return done(QARN_RET(FAIL_NOT_READY, "No configuration to find the log directory in"));
	done(start_trace_in_log_dir(app->get_config(), filename));
}

void cmd_mtr_flush(qarn_cmd_args, qarn_cmd_done done)
{
	QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("flushing minitrace");
	trace_flush();
	done(nullptr);
}

void cmd_mtr_shutdown(qarn_cmd_args, qarn_cmd_done done)
{
	trace_shutdown();
	done(nullptr);
}

} // namespace

const qarn_module_descriptor cmd_module_descriptor{"cmds", MODULE_CMDS, make_cmds};

bool is_param_optional(int32_t type)
{
	switch (type) {
	case CMD_ARG_INT:
	case CMD_ARG_STRING:
	case CMD_ARG_BOOL:
	case CMD_ARG_STRING_LIST:
		return false;
	case CMD_ARG_OPTIONAL_INT:
	case CMD_ARG_OPTIONAL_STRING:
	case CMD_ARG_OPTIONAL_BOOL:
	case CMD_ARG_OPTIONAL_STRING_LIST:
		return true;
	}
	qarn_panic(QARN_FFL, fmt::sprintf("unhandled param type:%d", type));
}

qarn_cmd::qarn_cmd() : qarn_cmd_interface(MODULE_CMDS, "cmds") {}

// The commands that end the process or write files are for the local web
// interface only, never for the push channel.
ret_t qarn_cmd::qarn_init(qarn_application *app)
{
	register_command("trigger_crash", cmd_trigger_crash, CMD_ON_APP_THREAD);
	register_command("crash", cmd_crash, CMD_ON_PLAYBACK_THREAD);
	register_command("panic", cmd_panic, CMD_ON_PLAYBACK_THREAD);
	register_command("spam_log", cmd_spam_log, CMD_ON_APP_THREAD);
	register_command(qarn_cmd_def{"thread_dump", cmd_thread_dump, CMD_ON_APP_THREAD, {}});
	register_command(
		"mtr_init",
		[app](qarn_cmd_args args, qarn_cmd_done done) { cmd_mtr_init(app, std::move(args), std::move(done)); },
		CMD_ON_PLAYBACK_THREAD, qarn_cmd_arg{CMD_ARG_STRING, "filename"});
	register_command(qarn_cmd_def{"mtr_flush", cmd_mtr_flush, CMD_ON_PLAYBACK_THREAD | CMD_FROM_PUSHER, {}});
	register_command(
		qarn_cmd_def{"mtr_shutdown", cmd_mtr_shutdown, CMD_ON_PLAYBACK_THREAD | CMD_FROM_PUSHER, {}});
	return {};
}

ret_t qarn_cmd::qarn_shutdown(qarn_application *)
{
	std::lock_guard lock(mutex_);
	defs_.clear();
	return {};
}

json_ptr qarn_cmd::get_json()
{
	std::lock_guard lock(mutex_);
	json_ptr out{json_object_new_array()};
	for (const qarn_cmd_def &def : defs_) {
		json_ptr obj = json_make_object();
		json_add_string(obj.get(), "name", def.name);
		json_ptr args{json_object_new_array()};
		for (const qarn_cmd_arg &arg : def.args) {
			json_ptr a = json_make_object();
			json_add_int(a.get(), "type", arg.type);
			json_add_string(a.get(), "name", arg.name);
			json_object_array_add(args.get(), a.release());
		}
		json_object_object_add(obj.get(), "args", args.release());
		json_object_array_add(out.get(), obj.release());
	}
	return out;
}

ret_t qarn_cmd::get_def(const char *name, qarn_cmd_def &out)
{
	std::lock_guard lock(mutex_);
	for (const qarn_cmd_def &def : defs_) {
		if (has_name(def, name)) {
			out = def;
			return {};
		}
	}
	return QARN_RET(FAIL_NOT_FOUND, "Command not registered: '%s'", name != nullptr ? name : "<null>");
}

size_t qarn_cmd::get_count()
{
	std::lock_guard lock(mutex_);
	return defs_.size();
}

qarn_cmd_def qarn_cmd::get_def_by_index(size_t index)
{
	std::lock_guard lock(mutex_);
	if (index >= defs_.size())
		qarn_panic(QARN_FFL, fmt::sprintf("Command index %d out of range", static_cast<int>(index)));
	return defs_[index];
}

void qarn_cmd::register_command(std::string name, qarn_cmd_handler handler, int32_t flags)
{
	register_command(qarn_cmd_def{std::move(name), std::move(handler), flags, {}});
}

void qarn_cmd::register_command(std::string name, qarn_cmd_handler handler, int32_t flags,
				qarn_cmd_arg arg)
{
	qarn_cmd_def def{std::move(name), std::move(handler), flags, {}};
	def.args.push_back(std::move(arg));
	register_command(def);
}

void qarn_cmd::register_command(std::string name, qarn_cmd_handler handler, int32_t flags,
				const qarn_cmd_arg *args, size_t count)
{
	qarn_cmd_def def{std::move(name), std::move(handler), flags, {}};
	if (args != nullptr)
		def.args.assign(args, args + count);
	register_command(def);
}

void qarn_cmd::register_command(const qarn_cmd_def &def)
{
	std::lock_guard lock(mutex_);
	for (const qarn_cmd_def &existing : defs_)
		if (existing.name == def.name)
			qarn_panic(QARN_FFL, fmt::sprintf("Command %s already registered!", def.name));
	defs_.push_back(def);
	std::sort(defs_.begin(), defs_.end(), by_name);
}

void qarn_cmd::unregister_command(const char *name)
{
	std::lock_guard lock(mutex_);
	auto found = std::find_if(defs_.begin(), defs_.end(),
				  [name](const qarn_cmd_def &def) { return has_name(def, name); });
	if (found == defs_.end())
		qarn_panic(QARN_FFL, fmt::sprintf("Tried to unregister a command that wasn't registered: '%s'",
						  name != nullptr ? name : "<null>"));
	defs_.erase(found);
	QARN_LOG(LOG_CORVO, log_severity::DEBUG)
		.append_cstr("Removed cmd ")
		.append_string(name);
}

} // namespace qarn
