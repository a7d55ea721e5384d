#pragma once

// The content rules of the player, checked on one entry of a timeline window:
// the same track again within three hours, and the DMCA limits on albums and
// artists within three hours. It only reports; it changes no entry.

#include "qarn/log/log_tags.h"
#include "util/clock.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

class qarn_timeline_entries;

enum class qarn_violation_id : int32_t {
	duplication_side_by_side = 1,
	duplication_within_1h = 2,
	duplication_within_2h = 3,
	duplication_within_3h = 4,
	dmca_album_count = 5,
	dmca_artist_count = 6,
	dmca_artist_back_to_back = 7,
	dmca_album_back_to_back = 8,
};

struct duplication_violation_data {
	std::string track_id;
	int32_t track_pos = 0;
	std::string duplicated_track_id;
	int32_t duplicated_track_pos = 0;
};

// One entry of a DMCA breach, as it was recorded.
struct dmca_violator {
	time_point_ns playback_start = 0;
	duration_ns duration = 0;
	std::string track_id;
	// Non-zero artist hashes.
	std::set<uint32_t> artist_ids;
	// 0 for none.
	uint32_t album_id = 0;
};

struct dmca_violation_data {
	// The checked entry.
	dmca_violator a;
	// The earlier entry that completed the breach.
	dmca_violator b;
};

struct qarn_violation {
	qarn_violation_id id;
	// Duplication data for the duplication rules, DMCA data for the others.
	std::variant<duplication_violation_data, dmca_violation_data> data;
};

// The caller holds the window's lock. Duplication first, then (when dmca is
// set) the DMCA rules, in the order found.
std::vector<qarn_violation> validate_timeline(const qarn_timeline_entries &entries, int32_t pos, bool dmca);
// At most one: for the nearest earlier entry with the same track.
void validate_duplication(const qarn_timeline_entries &entries, int32_t pos, std::vector<qarn_violation> &out);
void validate_dmca(const qarn_timeline_entries &entries, int32_t pos, std::vector<qarn_violation> &out);

// One record (tag timeline) at the rule's severity.
void log_violation(const qarn_violation &violation);
// "violation_unknown" for an id without a rule.
const char *violation_id_to_string(qarn_violation_id id) noexcept;
log_severity violation_severity(qarn_violation_id id) noexcept;
// "Dup - <rule>: track 1010 duplicating with 1009", "DMCA - <rule>: violator A ..."
std::ostream &violation_to_stream(std::ostream &out, const qarn_violation &violation);
std::ostream &operator<<(std::ostream &out, const qarn_violation &violation);
// Every rule in table order (ids 1 to 8).
void for_each_violation(const std::function<void(qarn_violation_id, const char *)> &fn);

} // namespace qarn
