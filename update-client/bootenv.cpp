#include "bootenv.h"

#include "log.h"

namespace vorn {

bool bootenvSetUpgrade()
{
	vlog("boot environment tools not available");
	return false;
}

bool bootenvClearUpgrade()
{
	vlog("boot environment tools not available");
	return false;
}

} // namespace vorn
