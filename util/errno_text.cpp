#include "util/errno_text.h"

#include <cstring>

namespace qarn {

std::string errno_text(int err)
{
	char buffer[128];
	// The GNU form returns either a static text or the filled buffer.
	return strerror_r(err, buffer, sizeof(buffer));
}

} // namespace qarn
