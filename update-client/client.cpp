#include "client.h"

#include "bootenv.h"
#include "command.h"
#include "download.h"
#include "exit_codes.h"
#include "extlinux.h"
#include "extract.h"
#include "files.h"
#include "fixed.h"
#include "flags.h"
#include "leds.h"
#include "log.h"
#include "sdcard.h"
#include "system_info.h"
#include "updater.h"
#include "validate.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace vorn {
namespace {

// The LED signals of the rescue system, unless switched off.
bool rescue_leds(const Config &config)
{
	return systemIsRescue() && config.LedControlMode != "NONE";
}

bool installation_led(const Config &config)
{
	return config.LedControlMode == "T9R4";
}

bool has_target(const Header &header, const char *target)
{
	return std::any_of(header.Images.begin(), header.Images.end(),
			   [target](const Image &image) { return image.Target == target; });
}

// Whether the package installed anything beyond its install scripts.
bool installed_images(const Header &header)
{
	return std::any_of(header.Images.begin(), header.Images.end(),
			   [](const Image &image) { return image.Target != "scripts"; });
}

bool switch_boot_target(const Config &config)
{
	if (config.TargetDevice == "melvok")
		return systemIsRescue() ? extlinuxCreate(config) : extlinuxChangeBootPartition();
	return bootenvSetUpgrade();
}

// After an installation: the new root file system becomes the boot target
// (a package without one leaves the target where it is, since the other
// partition holds an older system), then the notification script runs.
int finish_installation(const Config &config, const Header &header, bool local_file)
{
	if (!installed_images(header))
		return EXIT_OK;
	if (has_target(header, "rootfs") && !switch_boot_target(config)) {
		vlog("cannot switch the boot target to the new root file system");
		return EXIT_INSTALL;
	}
	if (!local_file && !systemIsSimulation())
		shellRunCommandEx(paths().notify_script, "", {});
	return EXIT_OK;
}

int install_unpacked(const Config &config, bool local_file)
{
	if (installation_led(config))
		ledStartBlink(1, LED_BOTH, 500);
	const int code = clientInstallUpdate(config, local_file);
	if (installation_led(config))
		ledTurnOff(1, LED_BOTH);
	return code;
}

} // namespace

void cleanAll(const Config &config)
{
	std::string error;
	remove_tree(systemGetWorkDir(config), error);
}

int clientInstallUpdate(const Config &config, bool local_file)
{
	const std::optional<Header> header = headerParse(systemGetWorkDir(config));
	if (!header) {
		cleanAll(config);
		vlog("cannot parse update image header");
		return EXIT_NO_HEADER;
	}
	int code = validateUpdate(config, *header);
	if (code != EXIT_OK) {
		cleanAll(config);
		return code;
	}
	if (rescue_leds(config))
		ledTurnOn(2, LED_GREEN);
	code = updateSystem(config, *header);
	if (code != EXIT_OK)
		vlog("cannot upgrade system");
	else
		code = finish_installation(config, *header, local_file);
	cleanAll(config);
	return code;
}

int clientInstallRemoteUpdate(const Config &config, const std::string &url, HttpCache &cache)
{
	if (rescue_leds(config))
		ledStartBlink(2, LED_GREEN, 500);
	std::string etag;
	const int code = downloadImage(config, url, cache, etag);
	if (code != EXIT_OK) {
		vlog("cannot download a new update image");
		cleanAll(config);
		return code;
	}
	const int installed_code = install_unpacked(config, false);
	if (installed_code == EXIT_OK)
		cache.SetETag(url, etag);
	return installed_code;
}

int clientInstallLocalUpdate(const Config &config, const std::string &path)
{
	if (rescue_leds(config))
		ledStartBlink(2, LED_GREEN, 500);
	// The package is not yet vouched for: it goes through the program's own
	// reader, which writes nothing outside the work directory.
	if (!extractArchiveFile(systemGetWorkDir(config), path)) {
		cleanAll(config);
		vlog("cannot extract update image");
		return EXIT_UNPACK;
	}
	return install_unpacked(config, true);
}

int clientMainLoop(const Config &config, HttpCache &cache)
{
	if (!sdcardCheck(config.SdCardDevice)) {
		vlog("SD card not inserted");
		if (rescue_leds(config)) {
			ledStartBlink(1, LED_BOTH, 200);
			ledStartBlink(2, LED_GREEN, 200);
		}
		return EXIT_NO_SD_CARD;
	}
	bootenvClearUpgrade();
	if (rescue_leds(config))
		ledTurnOn(1, LED_BOTH);

	int code = EXIT_NO_URL;
	for (const std::string &url : config.GetUpdateUrls()) {
		code = clientInstallRemoteUpdate(config, url, cache);
		if (code == EXIT_OK)
			break;
	}
	cache.Save();
	if (code != EXIT_OK && rescue_leds(config))
		ledStartBlink(2, LED_GREEN, 200);
	return code;
}

int clientRun(int argc, char **argv)
{
	const std::string program = argc > 0 ? argv[0] : "vorn-update-client";
	std::string config_file = paths().config_file;
	std::string update_file;
	bool single_loop = false, clear_upgrade = false, help = false;

	flag_set flags(program);
	flags.add_string("c", &config_file, "VORN firmware update client configuration file");
	flags.add_string("f", &update_file, "Run update using the specified firmware update file");
	flags.add_bool("s", &single_loop, "Run a single update attempt and exit");
	flags.add_bool("u", &clear_upgrade, "Clear upgrade flag and exit");
	flags.add_bool("help", &help, "print help");
	switch (flags.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
	case flag_set::outcome::help:
		return EXIT_OK;
	case flag_set::outcome::error:
		return EXIT_USAGE;
	case flag_set::outcome::ok:
		break;
	}

	if (config_file.empty()) {
		fprintf(stderr, "%s -h for help\n", program.c_str());
		return EXIT_USAGE;
	}
	const std::optional<Config> config = NewConfig(config_file);
	if (!config) {
		fprintf(stderr, "Cannot parse configuration file %s\n", config_file.c_str());
		return EXIT_USAGE;
	}
	if (!systemInit(*config))
		return EXIT_START_REFUSED;
	cleanAll(*config);

	if (clear_upgrade) {
		bootenvClearUpgrade();
		return EXIT_OK;
	}

	int code;
	if (!update_file.empty()) {
		code = clientInstallLocalUpdate(*config, update_file);
	} else {
		HttpCache cache = NewHttpCache(paths().cache_file);
		cache.Load();
		for (;;) {
			code = clientMainLoop(*config, cache);
			if (single_loop || code == EXIT_OK || code == EXIT_NO_SPACE)
				break;
			vlog("going to sleep ...");
			sleep(static_cast<unsigned>(std::max(config->PollingPeriod, 0)));
		}
	}

	vlog("System upgrade done, exiting ...");
	return code;
}

} // namespace vorn
