#include "updater.h"

#include "command.h"
#include "exit_codes.h"
#include "extract.h"
#include "fixed.h"
#include "log.h"
#include "melvok_disk.h"
#include "sdcard.h"
#include "system_info.h"

#include <memory>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

namespace vorn {
namespace {

// Runs the script when the scripts archive brought it; false when it fails.
bool run_script(const std::string &path, const char *starting, const char *failed)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return true;
	vlog("%s", starting);
	command_options options;
	options.timeout_secs = limits().long_tool_secs;
	if (!shellRunCommandEx(path, "", {}, options).success) {
		vlog("%s", failed);
		return false;
	}
	return true;
}

// A directory below the work directory that nothing of the package's outer
// archive can have put files into.
bool fresh_directory(const std::string &work_dir, std::string &made)
{
	std::string name = work_dir + "/scripts-XXXXXX";
	std::vector<char> buffer(name.begin(), name.end());
	buffer.push_back('\0');
	if (mkdtemp(buffer.data()) == nullptr) {
		vlog("cannot create a directory for the install scripts in %s", work_dir.c_str());
		return false;
	}
	made = buffer.data();
	return true;
}

void fill(BaseUpdater &b, const Config &config, handler_table handlers)
{
	b.handlers = std::move(handlers);
	b.sdCard = config.SdCardDevice;
	b.workDir = systemGetWorkDir(config);
}

// The user systems leave the partition they write unmounted.
int release_inactive_root(const BaseUpdater &b)
{
	if (systemGetRootPartition() == "2")
		sdcardUnMountRootSecondary(b.sdCard);
	else
		sdcardUnMountRootPrimary(b.sdCard);
	return EXIT_OK;
}

int release_all(const BaseUpdater &b)
{
	if (systemIsSimulation())
		return EXIT_OK;
	return sdcardUnMountAll(b.sdCard) ? EXIT_OK : EXIT_UNMOUNT;
}

class UpdaterUser : public Updater {
public:
	int Init(const Config &config) override
	{
		fill(b, config, user_handlers());
		return Release();
	}
	int Release() override { return release_inactive_root(b); }
	int Run(const Header &header) override { return b.Run(header); }

private:
	BaseUpdater b;
};

class UpdaterMelvokUser : public Updater {
public:
	int Init(const Config &config) override
	{
		fill(b, config, melvok_user_handlers());
		return Release();
	}
	int Release() override { return release_inactive_root(b); }
	int Run(const Header &header) override { return b.Run(header); }

private:
	BaseUpdater b;
};

class UpdaterRescue : public Updater {
public:
	int Init(const Config &config) override
	{
		fill(b, config, rescue_handlers());
		if (systemSkipInSimulation("card preparation"))
			return EXIT_OK;
		if (!sdcardUnMountAll(b.sdCard))
			return EXIT_UNMOUNT;
		if (!sdcardCreate(b.sdCard, config.SdCardRootKiB))
			return EXIT_PARTITION;
		if (!sdcardFormat(b.sdCard) || !sdcardCopyBootloader(b.sdCard, paths().flash_bootloader))
			return EXIT_FORMAT;
		return EXIT_OK;
	}
	int Release() override { return release_all(b); }
	int Run(const Header &header) override { return b.Run(header); }

private:
	BaseUpdater b;
};

class UpdaterMelvokRescue : public Updater {
public:
	int Init(const Config &config) override
	{
		fill(b, config, melvok_rescue_handlers());
		if (systemSkipInSimulation("disk preparation"))
			return EXIT_OK;
		if (!sdcardUnMountAll(b.sdCard))
			return EXIT_UNMOUNT;
		if (!diskMelvokCreate(paths().melvok_source_disk, b.sdCard, config.SdCardRootKiB))
			return EXIT_PARTITION;
		if (!diskMelvokFormat(b.sdCard))
			return EXIT_FORMAT;
		return EXIT_OK;
	}
	int Release() override { return release_all(b); }
	int Run(const Header &header) override { return b.Run(header); }

private:
	BaseUpdater b;
};

std::unique_ptr<Updater> choose_updater(const Config &config)
{
	const bool rescue = systemIsRescue();
	if (config.TargetDevice == "melvok") {
		if (rescue)
			return std::make_unique<UpdaterMelvokRescue>();
		return std::make_unique<UpdaterMelvokUser>();
	}
	if (rescue)
		return std::make_unique<UpdaterRescue>();
	return std::make_unique<UpdaterUser>();
}

} // namespace

int BaseUpdater::Run(const Header &header) const
{
	const Image *scripts = nullptr;
	for (const Image &image : header.Images) {
		if (image.Target == "scripts") {
			scripts = &image;
			break;
		}
	}

	// Scripts run only from the signed scripts archive, unpacked where the
	// outer archive cannot have left a script of its own.
	std::string script_dir;
	if (scripts != nullptr) {
		vlog("Handling target %s\n", scripts->Target.c_str());
		if (!fresh_directory(workDir, script_dir) ||
		    !extractTarFile(script_dir, workDir + "/" + scripts->Filename)) {
			vlog("Cannot extract install scripts");
			return EXIT_INSTALL;
		}
		if (!run_script(script_dir + "/pre_install.sh", "Running pre install script ...",
				"Pre install script failed!"))
			return EXIT_INSTALL;
	}

	for (const Image &image : header.Images) {
		const auto found = handlers.find(image.Target);
		if (found == handlers.end()) {
			if (image.Target != "scripts")
				vlog("Don't know how to handle target %s, ignored", image.Target.c_str());
			continue;
		}
		if (systemIsSimulation() && !found->second->CanSimulate()) {
			vlog("Target %s ignored from simulation", image.Target.c_str());
			continue;
		}
		vlog("Handling target %s\n", image.Target.c_str());
		if (!found->second->Update(image, *this)) {
			vlog("Failed to handle target %s\n", image.Target.c_str());
			return EXIT_INSTALL;
		}
	}

	if (scripts != nullptr &&
	    !run_script(script_dir + "/post_install.sh", "Running post install script ...", "Post install script failed!"))
		return EXIT_INSTALL;
	return EXIT_OK;
}

int updateSystem(const Config &config, const Header &header)
{
	const std::unique_ptr<Updater> updater = choose_updater(config);
	int code = updater->Init(config);
	if (code != EXIT_OK) {
		updater->Release();
		return code;
	}
	code = updater->Run(header);
	if (code != EXIT_OK) {
		updater->Release();
		return code;
	}
	return updater->Release();
}

} // namespace vorn
