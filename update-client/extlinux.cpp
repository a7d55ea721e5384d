#include "extlinux.h"

#include "log.h"

namespace vorn {

bool extlinuxCreate(const Config &)
{
	vlog("extlinux configuration not available");
	return false;
}

bool extlinuxChangeBootPartition()
{
	vlog("extlinux configuration not available");
	return false;
}

} // namespace vorn
