/*
 * Maps a search result's number to a static string, so callers get a non-null pointer they never
 * free.
 */
#include "qarn/timeline/scheduler_interface.h"

namespace qarn {

const char *track_search_result_name(int32_t result) noexcept
{
	switch (result) {
	case 0: return "NO_TRACK_FOUND";
	case 1: return "FOUND_TRACK";
	case 3: return "FALLBACK_CHANNEL";
	case 2: return "FALLBACK_SLOT";
	default: return "undefined";
	}
}

} // namespace qarn
