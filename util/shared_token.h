#pragma once

#include <memory>

namespace qarn {

// The live token of slot, or a new one (true) that slot then refers to: every
// caller shares one token while anyone holds it. A slot is used by one thread.
std::shared_ptr<bool> acquire_shared_token(std::weak_ptr<bool> &slot);

} // namespace qarn
