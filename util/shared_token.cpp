/*
 * Hands out one shared flag per slot, kept alive only by its holders.
 */
#include "util/shared_token.h"

namespace qarn {

std::shared_ptr<bool> acquire_shared_token(std::weak_ptr<bool> &slot)
{
	if (std::shared_ptr<bool> live = slot.lock())
		return live;
	auto token = std::make_shared<bool>(true);
	slot = token;
	return token;
}

} // namespace qarn
