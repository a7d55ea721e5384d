#include "validate.h"

#include "digest.h"
#include "exit_codes.h"
#include "log.h"
#include "signature.h"
#include "system_info.h"

namespace vorn {
namespace {

int check_image(const Config &config, const Image &image, const std::string &work_dir, bool rescue,
		bool &has_rootfs)
{
	if (image.Target == "rootfs") {
		has_rootfs = true;
		if (!rescue) {
			if (!validateRootVersion(image.Version))
				return EXIT_SAME_VERSION;
			if (config.CheckImageName && !validateRootName(image.Version))
				return EXIT_IMAGE_NAME;
			if (config.CheckImageDate && !validateRootDate(image.Version))
				return EXIT_IMAGE_DATE;
		}
	}
	const std::string digest = sha256Sum(work_dir + "/" + image.Filename);
	if (digest != image.Sha256) {
		vlog("sha256 of %s (%s) does not match (%s)\n", image.Filename.c_str(), digest.c_str(),
		     image.Sha256.c_str());
		return EXIT_BAD_DIGEST;
	}
	return EXIT_OK;
}

int check_installed_image(const Header &header, bool has_rootfs)
{
	vlog("Parsing device info...\n");
	const std::optional<DeviceInfoJson> info = deviceInfoParse();
	if (!info) {
		vlog("unable to get sys info. cannot validate\n");
		return EXIT_START_REFUSED;
	}
	if (!has_rootfs)
		return EXIT_OK;
	if (header.TargetImages.empty()) {
		vlog("Update does not declare compatible images. abort.\n");
		return EXIT_NOT_FOR_DEVICE;
	}
	for (const std::string &name : header.TargetImages) {
		if (name == info->IMAGE.Name) {
			vlog("update compatible with image '%s'\n", name.c_str());
			return EXIT_OK;
		}
	}
	vlog("update does not match system image\n");
	return EXIT_NOT_FOR_DEVICE;
}

} // namespace

int validateUpdate(const Config &config, const Header &header)
{
	if (!config.NoCheckMachine && !validateMachine(header.Machines))
		return EXIT_OTHER_MACHINE;

	const bool melvok = config.TargetDevice == "melvok";
	const std::string work_dir = systemGetWorkDir(config);
	if (!signatureVerify(config.SignPublicKey, work_dir + "/header.sig", work_dir + "/header", melvok))
		return EXIT_BAD_SIGNATURE;

	const bool rescue = systemIsRescue();
	bool has_rootfs = false;
	for (const Image &image : header.Images)
		if (const int code = check_image(config, image, work_dir, rescue, has_rootfs); code != EXIT_OK)
			return code;

	if (!melvok)
		if (const int code = check_installed_image(header, has_rootfs); code != EXIT_OK)
			return code;

	if (rescue && !has_rootfs) {
		vlog("Rescue update but rootfs target is not present\n");
		return EXIT_NOT_FOR_DEVICE;
	}
	return EXIT_OK;
}

bool validateMachine(const std::vector<std::string> &machines)
{
	const std::string machine = systemGetMachine();
	for (const std::string &name : machines)
		if (name == machine)
			return true;
	if (systemIsSimulation()) {
		vlog("machine %s is not compatible with update, ignored\n", machine.c_str());
		return true;
	}
	vlog("machine %s is not compatible with update\n", machine.c_str());
	return false;
}

bool validateRootVersion(const std::string &version)
{
	if (version == systemGetRootVersion()) {
		vlog("Same rootfs version %s in use\n", version.c_str());
		return false;
	}
	return true;
}

bool validateRootName(const std::string &version)
{
	const size_t dash = version.rfind('-');
	if (dash == std::string::npos) {
		vlog("No valid rootfs image name found in update, skipping ...\n");
		return true;
	}
	const std::string base = version.substr(0, dash);
	vlog("rootfs image name %s\n", base.c_str());
	if (systemGetRootVersion().find(base) != std::string::npos)
		return true;
	vlog("Update rootfs has a different base name, update discarded\n");
	return false;
}

bool validateRootDate(const std::string &version)
{
	const size_t dash = version.rfind('-');
	if (dash == std::string::npos) {
		vlog("No valid rootfs image name found in update, skipping ...\n");
		return true;
	}
	const std::string date = version.substr(dash + 1);
	const std::string running = systemGetRootVersion();
	const size_t running_dash = running.rfind('-');
	if (running_dash == std::string::npos) {
		vlog("No valid rootfs image name found, skipping ...\n");
		return true;
	}
	if (date > running.substr(running_dash + 1))
		return true;
	vlog("A newer (or same) rootfs version %s in use, update discarded\n", running.c_str());
	return false;
}

} // namespace vorn
