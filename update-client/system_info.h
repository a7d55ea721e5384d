// Start-up and what the client knows about the system it runs on.
#pragma once

#include "config.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// 0 normal operation, 1 rescue-mode simulation, 2 user-mode simulation; set
// by systemInit only.
extern int simulation;
// The configuration's TargetDevice; "melvok" selects that product line.
extern std::string targetDevice;

inline constexpr int SIMULATION_NONE = 0;
inline constexpr int SIMULATION_RESCUE = 1;
inline constexpr int SIMULATION_USER = 2;

// Connects the log, takes the mode and checks the machine; false ends the
// start with exit code 1.
bool systemInit(const Config &config);

bool systemIsSimulation();
// In simulation nothing touches a device: logs that what is left out and
// answers true.
bool systemSkipInSimulation(const char *what);
bool systemIsRescue();
std::string systemGetHostName();
std::string systemGetMachine();
std::string systemGetRootVersion();
std::string systemGetBootArg(const std::string &name);
std::string systemGetRoot();
std::string systemGetEthernetMAC();
std::string systemGetSerialNo();
std::string systemGetRootPartition();
std::string systemGetWorkDir(const Config &config);

// True when the data partition has more free space than size bytes.
bool systemCheckSDCardSpace(int64_t size);

struct HwDeviceJson {
	std::string Legacy_RUVO_Type;
	std::string Production_Date;
	std::string Product_ID;
	std::string Product_Name;
	std::string RUVO_Name;
	std::string Device_Revision;
	std::string Legacy_HW_Type;
};

struct HwTestJson {
	std::string Status;
};

struct ImageJson {
	std::string Name;
};

struct DeviceInfoJson {
	HwDeviceJson HW_DEVICE;
	HwTestJson HW_TEST;
	ImageJson IMAGE;
};

// The factory information of the device, or none.
std::optional<DeviceInfoJson> deviceInfoParse();

} // namespace vorn
