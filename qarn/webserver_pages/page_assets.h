#pragma once

// The fixed parts of the page head: the style rules every renderer relies
// on and the page script that keeps the player bar current.

namespace qarn {

extern const char PAGE_STYLE[];
// The body of the head's script element, which defines qarnToken before it.
extern const char PAGE_SCRIPT[];
// A transparent 1 by 1 pixel image.
extern const char EMPTY_IMAGE[];

} // namespace qarn
