/*
 * Reads the weighted shuffle's settings from the config, one term at a time, into plain structs.
 * read_term does the lookups, and the constructor decides through three switches which terms have
 * a curve, a shape or a DMCA minimum weight.
 */
#include "qarn/timeline/shuffle_settings.h"

#include "qarn/config.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qarn {

namespace {

qarn_shuffle_term_settings read_term(const qarn_config &config, const char *term, bool curved, bool shaped,
				     bool dmca)
{
	qarn_shuffle_term_settings out;
	out.weight = config.get_double("shuffle", term, "weight", nullptr);
	out.max = config.get_double("shuffle", term, "max", nullptr);
	out.exp = config.get_double("shuffle", term, "exp", nullptr);
	// An exp of 0 gives 0 and an exp of -2 about 0.865. A term read without curved keeps 0.
	if (curved)
		out.one_minus_e_exp = 1.0 - std::exp(out.exp);
	// Any text but exactly "window" counts as exponential; unshaped terms keep the struct's window
	// default.
	if (shaped)
		out.shape = config.get_string("shuffle", term, "shape", nullptr) == "window" ? SHUFFLE_SHAPE_WINDOW
											: SHUFFLE_SHAPE_EXPONENTIAL;
	// A weight of 0.2 with a minimum of 0.5 becomes 0.5; a weight of 0.8 stays.
	if (dmca)
		out.weight = std::max(out.weight, config.get_double("shuffle", term, "dmca_min_weight", nullptr));
	return out;
}

} // namespace

qarn_shuffle_settings::qarn_shuffle_settings(const qarn_config &config, qarn_track_db_interface *track_db,
					     qarn_scheduler_interface *scheduler)
	: track_db(track_db), scheduler(scheduler),
	  enable_dmca_filtering(config.get_bool("shuffle", "enable_dmca_filtering", nullptr))
{
	const bool dmca = enable_dmca_filtering;
	track = read_term(config, "track", true, true, dmca);
	artist = read_term(config, "artist", true, true, dmca);
	album = read_term(config, "album", true, true, dmca);
	offline = read_term(config, "offline", true, false, false);
	random = read_term(config, "random", false, false, false);
	timeline = read_term(config, "timeline", false, false, false);
	collection = read_term(config, "collection", true, false, false);
	prefetched_but_not_played = read_term(config, "prefetched_but_not_played", false, false, false);
}

} // namespace qarn
