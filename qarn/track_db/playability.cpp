/*
 * Pairs four playability values with their texts in a single table, which is built on the first
 * call and shared by reference afterwards.
 */
#include "qarn/track_db/playability.h"

namespace qarn {

const name_table<playability> &playability_names()
{
	static const name_table<playability> table{
		{
			{playability::PLAYABLE, "PLAYABLE"},
			{playability::NOT_PLAYABLE_EXPLICIT, "NOT_PLAYABLE_EXPLICIT"},
			{playability::NOT_PLAYABLE_BLOCKED, "NOT_PLAYABLE_BLOCKED"},
			{playability::NOT_PLAYABLE_LEGAL_ALIGNMENT, "NOT_PLAYABLE_LEGAL_ALIGNMENT"},
		},
		playability::PLAYABLE,
		"PLAYABLE",
	};
	return table;
}

} // namespace qarn
