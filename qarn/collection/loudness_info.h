#pragma once

namespace qarn {

class loudness_info_data;

// A track's measured loudness, as the catalogue reports it.
struct loudness_info {
	float integrated_track = 0;
	float max_true_peak = 0;

	friend bool operator==(const loudness_info &a, const loudness_info &b) noexcept = default;

	void pack(loudness_info_data &out) const;
	// An absent message reads as zeros, and so does a value that is not a
	// finite number.
	static loudness_info unpack(const loudness_info_data &in);
};

} // namespace qarn
