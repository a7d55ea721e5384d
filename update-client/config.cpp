#include "config.h"

#include "files.h"
#include "json_fields.h"
#include "log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace vorn {
namespace {

constexpr int32_t min_root_kib = 102400;
constexpr size_t max_url_line = 64 * 1024;

std::string to_upper(std::string text)
{
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}

std::string to_lower(std::string text)
{
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

bool decode(const std::string &text, Config &config, std::string &error)
{
	json value;
	if (!json_parse(text, value, error))
		return false;
	const json_field fields[] = {
		{"Machine", &config.Machine},
		{"PollingPeriod", &config.PollingPeriod},
		{"UpdateServers", &config.UpdateServers},
		{"SdCardDevice", &config.SdCardDevice},
		{"SysLogProtocol", &config.SysLogProtocol},
		{"SysLogServer", &config.SysLogServer},
		{"WorkSubDir", &config.WorkSubDir},
		{"SdCardRootKiB", &config.SdCardRootKiB},
		{"SignPublicKey", &config.SignPublicKey},
		{"CheckImageName", &config.CheckImageName},
		{"CheckImageDate", &config.CheckImageDate},
		{"NoCheckMachine", &config.NoCheckMachine},
		{"QuitOnNoSDSpace", &config.QuitOnNoSDSpace},
		{"LedControlMode", &config.LedControlMode},
		{"TargetDevice", &config.TargetDevice},
	};
	return json_read_object(value, fields, error);
}

const char *first_problem(const Config &config)
{
	if (config.Machine.empty())
		return "no Machine in configuration file\n";
	if (config.UpdateServers.empty())
		return "no UpdateServers in configuration file\n";
	if (config.SdCardDevice.empty())
		return "no SdCardDevice in configuration file\n";
	if (config.WorkSubDir.empty())
		return "no WorkSubDir in configuration file\n";
	if (config.SdCardRootKiB <= min_root_kib)
		return "invalid SdCardRootKiB in configuration file, must be > 102400 KiB\n";
	return nullptr;
}

// Comment and blank lines of a list file name no server.
bool is_url_line(const std::string &line)
{
	const size_t first = line.find_first_not_of(" \t");
	return first != std::string::npos && line[first] != '#';
}

} // namespace

std::optional<Config> NewConfig(const std::string &path)
{
	std::string text, error;
	if (!read_file(path, text, error)) {
		fprintf(stderr, "File error: %s\n", error.c_str());
		return std::nullopt;
	}

	Config config;
	if (!decode(text, config, error)) {
		fprintf(stderr, "Error in configuration file: %s\n", error.c_str());
		return std::nullopt;
	}
	if (const char *problem = first_problem(config)) {
		fputs(problem, stderr);
		return std::nullopt;
	}

	vlog("Target machine: %s, sdCard: %s, workSubDir: %s, pollingPeriod: %d\n", config.Machine.c_str(),
	     config.SdCardDevice.c_str(), config.WorkSubDir.c_str(), config.PollingPeriod);
	if (config.SysLogProtocol != "none")
		vlog("Logging to syslog %s:%s\n", config.SysLogProtocol.c_str(), config.SysLogServer.c_str());

	config.LedControlMode = to_upper(config.LedControlMode);
	config.TargetDevice = config.TargetDevice.empty() ? "ruvo" : to_lower(config.TargetDevice);
	return config;
}

std::vector<std::string> Config::GetUpdateUrls() const
{
	std::vector<std::string> urls;
	for (const std::string &path : UpdateServers) {
		std::ifstream file(path);
		if (!file) {
			vlog("open %s: %s", path.c_str(), last_error_text().c_str());
			continue;
		}
		// One more byte than a line may hold, for its terminating NUL.
		std::vector<char> line(max_url_line + 1);
		while (file.getline(line.data(), static_cast<std::streamsize>(line.size()))) {
			std::string url(line.data());
			if (!url.empty() && url.back() == '\r')
				url.pop_back();
			if (!is_url_line(url))
				continue;
			vlog("Added update URL %s\n", url.c_str());
			urls.push_back(std::move(url));
		}
		if (file.fail() && !file.eof())
			vlog("Cannot parse file: \"%s\", %s\n", path.c_str(), "line too long");
	}
	return urls;
}

} // namespace vorn
