#include "bootenv.h"

#include "command.h"
#include "fixed.h"
#include "log.h"
#include "system_info.h"

#include <optional>

namespace vorn {
namespace {

std::string trim_blanks(const std::string &text)
{
	const size_t start = text.find_first_not_of(" \t\r\n");
	if (start == std::string::npos)
		return {};
	return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// The value, or none when the tool cannot be run or fails.
std::optional<std::string> read_variable(const std::string &name)
{
	const command_result r = shellRunCommandEx(paths().fw_printenv, "", {name});
	if (!r.success) {
		vlog("cannot retrieve \"%s\" from boot environment", name.c_str());
		return std::nullopt;
	}
	const std::string value = r.output.size() > name.size() + 1 ? trim_blanks(r.output.substr(name.size() + 1)) : "";
	vlog("bootenv get %s=%s", name.c_str(), value.c_str());
	return value;
}

// The root partition that does not run.
std::string inactive_root()
{
	return systemGetRootPartition() == "2" ? "3" : "2";
}

} // namespace

std::string bootenvGet(const std::string &name)
{
	if (systemIsSimulation() || name.empty())
		return {};
	return read_variable(name).value_or("");
}

bool bootenvSet(const bootenvVars &vars)
{
	if (systemIsSimulation() || vars.empty())
		return false;
	std::string script;
	for (const auto &[name, value] : vars) {
		// A line feed would smuggle in a further variable.
		if (name.find_first_of(" \n") != std::string::npos || value.find('\n') != std::string::npos) {
			vlog("error while setting boot variable:  invalid name or value for %s", name.c_str());
			return false;
		}
		vlog("bootenv set %s=%s", name.c_str(), value.c_str());
		script += name + " " + value + "\n";
	}
	command_options options;
	options.input = script;
	const command_result r = shellRunCommandEx(paths().fw_setenv, "", {"-s", "-"}, options);
	if (!r.success) {
		vlog("fw_setenv returned failure:  %s", r.error.c_str());
		return false;
	}
	// Some builds of the tool report success for a script they did not
	// apply: what counts is what the environment holds afterwards.
	for (const auto &[name, value] : vars) {
		const std::optional<std::string> stored = read_variable(name);
		if (stored != value) {
			vlog("fw_setenv returned failure:  %s reads back as \"%s\"", name.c_str(),
			     stored.value_or("").c_str());
			return false;
		}
	}
	return true;
}

bool bootenvSetUpgrade()
{
	if (systemIsSimulation())
		return true;
	// Without the variable the user system's switch cannot be made: a
	// failure, not a switch already done. The rescue system wrote both root
	// partitions, so either boots the new system.
	const std::optional<std::string> pending = read_variable("upgrade_available");
	if (!pending)
		return systemIsRescue();
	if (*pending != "0") {
		vlog("boot enviroment set upgrade done");
		return true;
	}
	return bootenvSet({{"upgrade_available", "1"}, {"vorn_recover", "0"}, {"vorn_root", inactive_root()}});
}

bool bootenvClearUpgrade()
{
	if (systemIsSimulation())
		return true;
	if (bootenvGet("upgrade_available") != "1") {
		vlog("boot enviroment clear upgrade done");
		return true;
	}
	bootenvVars vars = {{"upgrade_available", "0"}, {"bootcount", "0"}};
	if (!systemIsRescue()) {
		vars["vorn_recover"] = "0";
		// The boot loader must never read "N/A" as its root partition.
		const std::string running = systemGetRootPartition();
		if (running != "N/A")
			vars["vorn_root"] = running;
	}
	return bootenvSet(vars);
}

bool bootenvCopyImage(const std::string &device, const std::string &image)
{
	if (systemIsSimulation())
		return true;
	vlog("erasing boot environment ...");
	command_options options;
	options.timeout_secs = limits().long_tool_secs;
	// notrunc: a device given as a regular file keeps what follows.
	if (!shellRunCommandEx(paths().dd, "",
			       {"if=" + image, "of=" + device, "seek=544", "bs=1024", "count=128", "conv=notrunc"},
			       options)
		     .success) {
		vlog("cannot clear boot environment");
		return false;
	}
	return true;
}

} // namespace vorn
