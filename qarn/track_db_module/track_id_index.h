#pragma once

// Finds an index record by its id's hash in one probe, where the sorted
// search reads a dozen records spread over the whole index: the weighted
// shuffle asks for every track of a collection in every scheduling step.
// The records move (sort, append, compaction) without telling it, so each
// answer is checked against the record it names; what it cannot answer for
// sure is left to the sorted search, whose answer it always matches.

#include "qarn/track/track.h"
#include "qarn/track/track_id.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qarn {

class track_id_index {
public:
	// No record has the id's hash, or the index changed since: search.
	static constexpr int32_t UNKNOWN = -1;
	// More than one record has the id's hash: search, the index is right.
	static constexpr int32_t AMBIGUOUS = -2;

	// The position of the record with the id, checked, or UNKNOWN or
	// AMBIGUOUS.
	int32_t find(const std::vector<qarn_track> &entries, const qarn_track_id &id);
	// The search found a record the index did not know at its place: the
	// records moved, so the next find builds the index anew.
	void mark_stale() noexcept { stale_ = true; }

private:
	void add(const std::vector<qarn_track> &entries, size_t from);

	absl::flat_hash_map<uint32_t, int32_t> positions_;
	// The records the index was built over: appended ones are added, any
	// other change builds it anew.
	const qarn_track *data_ = nullptr;
	size_t size_ = 0;
	bool stale_ = true;
};

} // namespace qarn
