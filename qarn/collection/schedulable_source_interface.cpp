/*
 * Maps a source type to a string literal, so the returned pointer is never null and needs no
 * freeing.
 */
#include "qarn/collection/schedulable_source_interface.h"

namespace qarn {

const char *source_type_name(qarn_source_type type) noexcept
{
	switch (type) {
	case qarn_source_type::unknown: return "unknown";
	case qarn_source_type::schedule: return "schedule";
	case qarn_source_type::collection: return "collection";
	case qarn_source_type::queue: return "queue";
	}
	return "unknown";
}

} // namespace qarn
