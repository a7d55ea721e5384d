// The configuration file, read once at start and never reloaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct Config {
	std::string Machine;
	int32_t PollingPeriod = 0;
	std::vector<std::string> UpdateServers;
	std::string SdCardDevice;
	std::string SysLogProtocol;
	std::string SysLogServer;
	std::string WorkSubDir;
	int32_t SdCardRootKiB = 0;
	std::string SignPublicKey;
	bool CheckImageName = false;
	bool CheckImageDate = false;
	bool NoCheckMachine = false;
	bool QuitOnNoSDSpace = false;
	std::string LedControlMode;
	std::string TargetDevice;

	// The update URLs of all list files, read afresh at every call.
	std::vector<std::string> GetUpdateUrls() const;
};

// Reads and checks the file; on failure the reason is on standard error.
std::optional<Config> NewConfig(const std::string &path);

} // namespace vorn
