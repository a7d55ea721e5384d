#include "updater.h"

#include "exit_codes.h"
#include "log.h"

namespace vorn {

int updateSystem(const Config &config, const Header &)
{
	vlog("no updater for target device %s", config.TargetDevice.c_str());
	return EXIT_INSTALL;
}

} // namespace vorn
