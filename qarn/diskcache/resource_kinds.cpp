/*
 * Two lookup tables pair enum values with text; each is built on the first call and lives until
 * the program ends, so callers may hold the reference.
 */
#include "qarn/diskcache/resource_kinds.h"

namespace qarn {

const name_table<resource_id> &resource_id_names()
{
	static const name_table<resource_id> table{
		{
			{resource_id::AUDIO_STREAM, "AUDIO_STREAM"},
			{resource_id::AUDIO_PREFETCH, "AUDIO_PREFETCH"},
			{resource_id::IMAGE_DATA, "IMAGE_DATA"},
			{resource_id::MAX_RESOURCE_ID, "MAX_RESOURCE_ID"},
		},
		resource_id::AUDIO_STREAM,
		"AUDIO_STREAM",
	};
	return table;
}

const name_table<resource_type> &resource_type_categories()
{
	// The pair after the rows is the fallback, so a type without a row counts as "audio", not
	// "unknown".
	static const name_table<resource_type> table{
		{
			{resource_type::AUDIO_DATA, "audio"},
			{resource_type::ALBUM_IMAGE, "image"},
			{resource_type::SESSION_STATE, "session"},
			{resource_type::UNKNOWN, "unknown"},
		},
		resource_type::AUDIO_DATA,
		"audio",
	};
	return table;
}

} // namespace qarn
