#include "handlers.h"

#include "bootenv.h"
#include "command.h"
#include "extract.h"
#include "fixed.h"
#include "flash.h"
#include "log.h"
#include "mounts.h"
#include "sdcard.h"
#include "system_info.h"
#include "updater.h"

namespace vorn {
namespace {

constexpr int flash_block_size = 4096;

std::string image_file(const Image &image, const BaseUpdater &updater)
{
	return updater.workDir + "/" + image.Filename;
}

// The user system writes the root partition it does not run from.
class HandlerSingleRootfs final : public Handler {
public:
	bool CanSimulate() const override { return true; }

	bool Update(const Image &image, const BaseUpdater &updater) const override
	{
		const std::string running = systemGetRootPartition();
		if (running != "2" && running != "3") {
			// Formatting a guess could hit the running system.
			vlog("cannot tell the running root partition (%s), no root partition is written", running.c_str());
			return false;
		}
		const bool secondary = running == "2";
		const std::string mount_point = updater.workDir + "/rootfs";
		if (secondary) {
			vlog("root is on primary partition, upgrading secondary ...");
			if (!sdcardFormatRootSecondary(updater.sdCard) || !sdcardMountRootSecondary(updater.sdCard, mount_point))
				return false;
		} else {
			vlog("root is on secondary partition, upgrading primary ...");
			if (!sdcardFormatRootPrimary(updater.sdCard) || !sdcardMountRootPrimary(updater.sdCard, mount_point))
				return false;
		}
		if (!extractTarFile(mount_point, image_file(image, updater))) {
			vlog(secondary ? "Cannot extract rootfs to secondary partition"
				       : "Cannot extract rootfs to primary partition");
			return false;
		}
		return true;
	}
};

// The rescue system writes both root partitions, formatted by its Init.
class HandlerDualRootfs final : public Handler {
public:
	bool CanSimulate() const override { return true; }

	bool Update(const Image &image, const BaseUpdater &updater) const override
	{
		const std::string primary = updater.workDir + "/rootfsa";
		const std::string secondary = updater.workDir + "/rootfsb";
		if (!sdcardMountRootPrimary(updater.sdCard, primary) ||
		    !sdcardMountRootSecondary(updater.sdCard, secondary))
			return false;
		vlog("upgrading primary partition ...");
		if (!extractTarFile(primary, image_file(image, updater))) {
			vlog("Cannot extract rootfs to primary partition");
			return false;
		}
		vlog("upgrading secondary partition ...");
		if (!extractTarFile(secondary, image_file(image, updater))) {
			vlog("Cannot extract rootfs to secondary partition");
			return false;
		}
		return true;
	}
};

// Adds the archive's files to the data partition; nothing is deleted.
class HandlerDatafs final : public Handler {
public:
	bool CanSimulate() const override { return true; }

	bool Update(const Image &image, const BaseUpdater &updater) const override
	{
		// A simulation leaves the running system's data partition alone too.
		if (systemIsRescue() || systemIsSimulation()) {
			const std::string mount_point = updater.workDir + "/datafs";
			if (!sdcardMountData(updater.sdCard, mount_point))
				return false;
			if (!extractTarFile(mount_point, image_file(image, updater))) {
				vlog("Cannot extract datafs to %s", mount_point.c_str());
				return false;
			}
			return true;
		}
		if (!extractTarFile(paths().data_mount, image_file(image, updater))) {
			vlog("Cannot extract data to /mnt/data");
			return false;
		}
		return true;
	}
};

class HandlerUbootEnv final : public Handler {
public:
	bool CanSimulate() const override { return false; }

	bool Update(const Image &image, const BaseUpdater &updater) const override
	{
		if (!bootenvCopyImage(updater.sdCard, image_file(image, updater))) {
			vlog("Cannot U-Boot env. %s to SD card", image.Target.c_str());
			return false;
		}
		return true;
	}
};

// The boot loader and the rescue system in their raw flash partitions.
class HandlerFlash final : public Handler {
public:
	explicit HandlerFlash(std::string fixed_paths::*device) : device_(device) {}

	bool CanSimulate() const override { return false; }

	bool Update(const Image &image, const BaseUpdater &updater) const override
	{
		if (!flashCopyImage(image_file(image, updater), image.Sha256, paths().*device_, flash_block_size)) {
			vlog("Cannot copy %s to flash", image.Target.c_str());
			return false;
		}
		return true;
	}

private:
	std::string fixed_paths::*device_;
};

// The shadow parameters hold the device's client certificate: a partition
// that does not mount is reported, never formatted.
class HandlerShadowParameters final : public Handler {
public:
	bool CanSimulate() const override { return false; }

	bool Update(const Image &image, const BaseUpdater &updater) const override
	{
		const std::string &mount_point = paths().shadow_mount;
		const std::string &device = paths().shadow_block;
		if (!isMountPointRW(mount_point)) {
			vlog("shadow parameters partion on /mnt/shadow is mounted read-only");
			unmountPartition(mount_point);
			mountPartition(device, mount_point);
		}
		if (!isPartitionMounted(device) && !mountPartition(device, mount_point)) {
			vlog("cannot mount shadow parameters partition /dev/mtdblock2");
			return false;
		}
		if (!extractTarFile(mount_point, image_file(image, updater))) {
			vlog("Cannot extract %s to /mnt/shadow", image.Target.c_str());
			return false;
		}
		return true;
	}
};

class HandlerMelvokRescueLink final : public Handler {
public:
	bool CanSimulate() const override { return false; }

	bool Update(const Image &image, const BaseUpdater &updater) const override
	{
		vlog("Update rescue link in the EEPROM...");
		if (!shellRunCommandEx(paths().eeprom_write, "", {"-f", "ima", image_file(image, updater)}).success) {
			vlog("Error writing rescue link to the EEPROM");
			return false;
		}
		return true;
	}
};

handler_table default_line(std::shared_ptr<const Handler> rootfs)
{
	return {
		{"rootfs", std::move(rootfs)},
		{"datafs", std::make_shared<HandlerDatafs>()},
		{"u-boot", std::make_shared<HandlerFlash>(&fixed_paths::flash_bootloader)},
		{"u-boot-env", std::make_shared<HandlerUbootEnv>()},
		{"rescue-image", std::make_shared<HandlerFlash>(&fixed_paths::flash_rescue)},
		{"shadow-parameters", std::make_shared<HandlerShadowParameters>()},
	};
}

} // namespace

handler_table user_handlers()
{
	return default_line(std::make_shared<HandlerSingleRootfs>());
}

handler_table rescue_handlers()
{
	return default_line(std::make_shared<HandlerDualRootfs>());
}

handler_table melvok_user_handlers()
{
	return {
		{"rootfs", std::make_shared<HandlerSingleRootfs>()},
		{"rescue-link", std::make_shared<HandlerMelvokRescueLink>()},
	};
}

handler_table melvok_rescue_handlers()
{
	return {
		{"rootfs", std::make_shared<HandlerDualRootfs>()},
		{"rescue-link", std::make_shared<HandlerMelvokRescueLink>()},
	};
}

} // namespace vorn
