/*
 * Maps bitrates to their names through one table, built on the first call and shared afterwards.
 */
#include "qarn/track/bitrate.h"

namespace qarn {

const name_table<bitrate_t> &bitrate_names()
{
	static const name_table<bitrate_t> table{
		{
			{bitrate_t::LOW, "low"},
			{bitrate_t::NORMAL, "normal"},
			{bitrate_t::HIGH, "high"},
			{bitrate_t::EXTREME, "extreme"},
		},
		bitrate_t::NA,
		"unknown",
	};
	return table;
}

} // namespace qarn
