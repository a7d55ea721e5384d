/*
 * Renders a shuffle score as one line of text, and copies its eight terms and the excluded mark to
 * and from the protobuf message score_data.
 */
#include "qarn/timeline/shuffle_score.h"

#include "protos/module-data/module_data.pb.h"

#include <fmt/printf.h>

namespace qarn {

std::string qarn_shuffle_score::to_string() const
{
	return fmt::sprintf("excluded: %s track_age: %.04f artist_age: %.04f album_age: %.04f offline: %.04f "
			    "random: %.04f timeline_sep: %.04f collect_sep: %.04f prefetch_bnp: %.04f",
			    excluded ? "true" : "false", track_age, artist_age, album_age, offline, random,
			    timeline_separation, collection_separation, prefetched_but_not_played);
}

void qarn_shuffle_score::pack(score_data &out) const
{
	out.set_track_age(track_age);
	out.set_artist_age(artist_age);
	out.set_album_age(album_age);
	out.set_offline(offline);
	out.set_random(random);
	out.set_timeline_separation(timeline_separation);
	out.set_collection_separation(collection_separation);
	out.set_prefetched_but_not_played(prefetched_but_not_played);
	out.set_excluded(excluded);
}

// The braces fill the struct by position, so this list has to follow the field order in the
// header. Two doubles swapped here would still compile and silently exchange two terms.
qarn_shuffle_score qarn_shuffle_score::unpack(const score_data &in)
{
	return {in.track_age(),
		in.artist_age(),
		in.album_age(),
		in.offline(),
		in.random(),
		in.timeline_separation(),
		in.collection_separation(),
		in.prefetched_but_not_played(),
		in.excluded()};
}

} // namespace qarn
