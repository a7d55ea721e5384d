// The client's configuration file: a file that loads has passed every check
// of the loader.

#include "config.h"
#include "files.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/update-client/scratch_dir.h"

FUZZ_TARGET(client_config)
{
	const std::string path = fuzz_update_client::scratch_dir() + "/vorn-update-client.conf";
	std::string error;
	if (!vorn::write_file(path, std::string(data), 0600, error))
		return;
	const std::optional<vorn::Config> config = vorn::NewConfig(path);
	if (!config)
		return;
	FUZZ_CHECK(!config->Machine.empty() && !config->UpdateServers.empty());
	FUZZ_CHECK(!config->SdCardDevice.empty() && !config->WorkSubDir.empty());
	FUZZ_CHECK(config->SdCardRootKiB > 102400);
	FUZZ_CHECK(!config->TargetDevice.empty());
}
