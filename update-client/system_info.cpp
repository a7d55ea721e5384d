#include "system_info.h"

#include "command.h"
#include "files.h"
#include "fixed.h"
#include "json_fields.h"
#include "log.h"
#include "mounts.h"

#include <sys/statvfs.h>

namespace vorn {

int simulation = SIMULATION_NONE;
std::string targetDevice;

namespace {

// On a melvok device the rescue system runs from this disk.
constexpr std::string_view melvok_rescue_root = "/dev/mmcblk0";

std::string read_system_file(const std::string &path, const std::string &fallback)
{
	std::string text, error;
	if (!read_file(path, text, error))
		return fallback;
	return without_line_end(std::move(text));
}

bool decode_device_info(const std::string &text, DeviceInfoJson &info, bool &is_null, std::string &error)
{
	json value;
	if (!json_parse(text, value, error))
		return false;
	is_null = value.is_null();
	auto record = [](std::span<const json_field> fields) {
		return [fields](const json &member, std::string &why) { return json_read_object(member, fields, why); };
	};
	const json_field device[] = {
		{"Legacy_RUVO_Type", &info.HW_DEVICE.Legacy_RUVO_Type},
		{"Production_Date", &info.HW_DEVICE.Production_Date},
		{"Product_ID", &info.HW_DEVICE.Product_ID},
		{"Product_Name", &info.HW_DEVICE.Product_Name},
		{"RUVO_Name", &info.HW_DEVICE.RUVO_Name},
		{"Device_Revision", &info.HW_DEVICE.Device_Revision},
		{"Legacy_HW_Type", &info.HW_DEVICE.Legacy_HW_Type},
	};
	const json_field test[] = {{"Status", &info.HW_TEST.Status}};
	const json_field image[] = {{"Name", &info.IMAGE.Name}};
	const json_field fields[] = {
		{"HW_DEVICE", record(device)},
		{"HW_TEST", record(test)},
		{"IMAGE", record(image)},
	};
	return json_read_object(value, fields, error);
}

std::string describe(const DeviceInfoJson &info)
{
	const HwDeviceJson &d = info.HW_DEVICE;
	return "{HW_DEVICE:{Legacy_RUVO_Type:" + d.Legacy_RUVO_Type + " Production_Date:" + d.Production_Date +
		" Product_ID:" + d.Product_ID + " Product_Name:" + d.Product_Name + " RUVO_Name:" + d.RUVO_Name +
		" Device_Revision:" + d.Device_Revision + " Legacy_HW_Type:" + d.Legacy_HW_Type +
		"} HW_TEST:{Status:" + info.HW_TEST.Status + "} IMAGE:{Name:" + info.IMAGE.Name + "}}";
}

} // namespace

bool systemInit(const Config &config)
{
	if (config.SysLogProtocol != "none" && !log_to_syslog(config.SysLogProtocol, config.SysLogServer))
		vlog("Cannot connect to syslog server %s", config.SysLogServer.c_str());

	targetDevice = config.TargetDevice;

	vlog("System root is %s\n", systemGetRoot().c_str());
	vlog("root SW version %s\n", systemGetRootVersion().c_str());
	vlog("ethernet MAC address %s\n", systemGetEthernetMAC().c_str());
	vlog("work directory is %s\n", systemGetWorkDir(config).c_str());

	if (config.Machine == "rescue-simulation") {
		vlog("Running rescue update simulation on machine (%s)\n", systemGetMachine().c_str());
		simulation = SIMULATION_RESCUE;
		return true;
	}
	if (config.Machine == "user-simulation") {
		vlog("Running user update simulation on machine (%s)\n", systemGetMachine().c_str());
		simulation = SIMULATION_USER;
		return true;
	}

	if (systemGetMachine() == config.Machine) {
		if (!systemIsRescue()) {
			vlog("Client is running in upgrade mode");
			return true;
		}
		vlog("Client is running in rescue mode");
		if (!shellRunCommandEx(paths().mount, "", {"-o", "remount,size=190M,noatime", paths().volatile_mount})
			     .success) {
			vlog("Cannot remount tmp file system\n");
			return false;
		}
		return true;
	}

	if (targetDevice == "melvok" && systemIsRescue()) {
		vlog("Client is running in rescue mode on '%s' target\n", targetDevice.c_str());
		return true;
	}
	vlog("Running on not target machine (%s)\n", systemGetMachine().c_str());
	return false;
}

bool systemIsSimulation()
{
	return simulation != SIMULATION_NONE;
}

bool systemSkipInSimulation(const char *what)
{
	if (!systemIsSimulation())
		return false;
	vlog("simulation: %s left out", what);
	return true;
}

bool systemIsRescue()
{
	if (simulation == SIMULATION_RESCUE)
		return true;
	if (simulation == SIMULATION_USER)
		return false;
	if (targetDevice == "melvok")
		return systemGetRoot().starts_with(melvok_rescue_root);
	std::string cmdline, error;
	return read_file(paths().cmdline_file, cmdline, error) && cmdline.find("root=/dev/ram") != std::string::npos;
}

std::string systemGetHostName()
{
	return read_system_file(paths().hostname_file, "");
}

std::string systemGetMachine()
{
	std::string text, error;
	if (read_file(paths().machine_file, text, error))
		return without_line_end(std::move(text));
	return systemGetHostName();
}

std::string systemGetRootVersion()
{
	return read_system_file(paths().version_file, "N/A");
}

std::string systemGetBootArg(const std::string &name)
{
	const std::string cmdline = read_system_file(paths().cmdline_file, "");
	const std::string wanted = name + "=";
	size_t start = 0;
	while (start <= cmdline.size()) {
		size_t end = cmdline.find(' ', start);
		if (end == std::string::npos)
			end = cmdline.size();
		const std::string_view word = std::string_view(cmdline).substr(start, end - start);
		if (word.starts_with(wanted))
			return std::string(word.substr(wanted.size()));
		start = end + 1;
	}
	return "N/A";
}

std::string systemGetRoot()
{
	return systemGetBootArg("root");
}

std::string systemGetEthernetMAC()
{
	return systemGetBootArg("ethaddr");
}

std::string systemGetSerialNo()
{
	return systemGetBootArg("serialno");
}

std::string systemGetRootPartition()
{
	const std::string root = systemGetRoot();
	if (root.empty() || root.back() < '0' || root.back() > '9')
		return "N/A";
	return std::string(1, root.back());
}

std::string systemGetWorkDir(const Config &config)
{
	std::string base;
	if (systemIsSimulation())
		base = "./tmp";
	else if (targetDevice == "melvok" || systemIsRescue() || !isMountPointRW(paths().data_mount))
		base = paths().volatile_base;
	else
		base = paths().data_work_base;
	return base + "/" + config.WorkSubDir;
}

bool systemCheckSDCardSpace(int64_t size)
{
	if (!isMountPointRW(paths().data_mount)) {
		vlog("SD card data partition is read-only");
		return false;
	}
	struct statvfs stats;
	if (statvfs(paths().data_mount.c_str(), &stats) != 0) {
		vlog("Cannot retrieve SD card data partition statistics");
		return false;
	}
	const uint64_t free_bytes = static_cast<uint64_t>(stats.f_bfree) * stats.f_bsize;
	vlog("SD card free space %llu bytes, requested %lld bytes\n", static_cast<unsigned long long>(free_bytes),
	     static_cast<long long>(size));
	if (size < 0 || static_cast<uint64_t>(size) >= free_bytes) {
		vlog("Not enough space on the SD card");
		return false;
	}
	return true;
}

std::optional<DeviceInfoJson> deviceInfoParse()
{
	std::string text;
	const command_result tool = shellRunCommandEx(paths().spi_get_info, "", {});
	if (tool.success) {
		text = tool.output;
	} else {
		vlog("command error - vorn-spi-get-info: %s", tool.error.c_str());
		vlog("trying /tmp/factory_info...");
		std::string error;
		if (!read_file(paths().factory_info_file, text, error)) {
			vlog("Unable to read factory info: %s\n", error.c_str());
			vlog("giving up after trying vorn-spi-get-info and factory_info partition\n");
			return std::nullopt;
		}
	}

	DeviceInfoJson info;
	bool is_null = false;
	std::string error;
	if (!decode_device_info(text, info, is_null, error)) {
		vlog("Cannot parse device info: %s\n", error.c_str());
		return std::nullopt;
	}
	if (is_null)
		return std::nullopt;
	vlog("Device Info:\n%s\n", describe(info).c_str());
	return info;
}

} // namespace vorn
