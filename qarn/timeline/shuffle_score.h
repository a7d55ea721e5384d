#pragma once

#include <string>

namespace qarn {

class score_data;

// The weighted shuffle's score of a candidate track: eight terms and the
// mark of the DMCA content rules. A plain value kept with the chosen entry.
struct qarn_shuffle_score {
	double track_age = 0;
	double artist_age = 0;
	double album_age = 0;
	double offline = 0;
	double random = 0;
	double timeline_separation = 0;
	double collection_separation = 0;
	double prefetched_but_not_played = 0;
	bool excluded = false;

	// The mean of the eight terms, weighted or not.
	double get_score() const noexcept
	{
		return (track_age + artist_age + album_age + offline + random + timeline_separation +
			collection_separation + prefetched_but_not_played) *
		       0.125;
	}
	std::string to_string() const;

	// Term by term as floating-point numbers: a term that is not a number
	// makes the score unequal even to itself.
	friend bool operator==(const qarn_shuffle_score &a, const qarn_shuffle_score &b) noexcept = default;

	void pack(score_data &out) const;
	static qarn_shuffle_score unpack(const score_data &in);
};

} // namespace qarn
