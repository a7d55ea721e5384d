#include "extlinux.h"

#include "command.h"
#include "files.h"
#include "fixed.h"
#include "log.h"
#include "sdcard.h"
#include "system_info.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace vorn {
namespace {

// Replaces the file by writing a neighbour and renaming it over, so that a
// power cut leaves the old or the new configuration, never half of one.
bool replace_file(const std::string &path, const std::string &content, std::string &error)
{
	const std::string fresh = path + ".new";
	if (!write_file(fresh, content, 0770, error))
		return false;
	const int fd = open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
	if (rename(fresh.c_str(), path.c_str()) != 0) {
		error = "rename " + fresh + ": " + last_error_text();
		unlink(fresh.c_str());
		return false;
	}
	return true;
}

} // namespace

bool extlinuxCreate(const Config &config)
{
	if (systemSkipInSimulation("boot configuration"))
		return true;
	if (systemGetRoot().starts_with(config.SdCardDevice)) {
		vlog("cannot create extlinux file of running image");
		return false;
	}
	vlog("creating extlinux conf file...");
	const std::string boot = systemGetWorkDir(config) + "/boot";
	if (!sdcardMountBoot(config.SdCardDevice, boot)) {
		vlog("error mounting boot partition");
		return false;
	}
	std::string text, error;
	if (!read_file(paths().extlinux_template, text, error)) {
		vlog("error reading extlinux: ");
		vlog("%s", error.c_str());
		return false;
	}
	if (!replace_file(boot + "/extlinux.conf", text, error)) {
		vlog("error creating extlinux: ");
		vlog("%s", error.c_str());
		return false;
	}
	shellRunCommandEx(paths().sync, "", {});
	sdcardUnMountAll(config.SdCardDevice);
	return true;
}

bool extlinuxChangeBootPartition()
{
	if (systemSkipInSimulation("boot configuration"))
		return true;
	vlog("change root partition on extlinux...");
	std::string text, error;
	if (!read_file(paths().extlinux_conf, text, error)) {
		vlog("error reading extlinux: ");
		vlog("%s", error.c_str());
		return false;
	}
	const std::string running = systemGetRootPartition();
	std::string from, to;
	if (running == "2") {
		from = "DEFAULT rootfs_A";
		to = "DEFAULT rootfs_B";
	} else if (running == "3") {
		from = "DEFAULT rootfs_B";
		to = "DEFAULT rootfs_A";
	} else {
		vlog("unknown root partition %s", running.c_str());
		return false;
	}
	const size_t at = text.find(from);
	if (at != std::string::npos)
		text.replace(at, from.size(), to);
	else if (text.find(to) == std::string::npos) {
		// Neither line: nothing would boot the new root file system.
		vlog("no \"%s\" line in %s", to.c_str(), paths().extlinux_conf.c_str());
		return false;
	}
	if (!replace_file(paths().extlinux_conf, text, error)) {
		vlog("error changing extlinux: ");
		vlog("%s", error.c_str());
		return false;
	}
	shellRunCommandEx(paths().sync, "", {});
	return true;
}

} // namespace vorn
