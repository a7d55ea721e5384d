/*
 * Checks one entry of a timeline window against the entries before it and turns what it finds into
 * violation records that can be logged or streamed. validate_timeline runs the duplication scan
 * and, on request, the DMCA scan. Both walk back from the checked position, at most until the
 * window begins, an entry is missing or the three hours are used up, and append to the caller's
 * vector. One rule table supplies names and severities. The records own copies of the ids and
 * times, so they stay readable after the window has changed.
 */
#include "qarn/timeline/validator.h"

#include "qarn/log/log.h"
#include "qarn/timeline/timeline_entries.h"
#include "util/panic.h"
#include "util/time.h"

#include <algorithm>
#include <array>
#include <ostream>

namespace qarn {
namespace {

struct violation_rule {
	qarn_violation_id id;
	const char *name;
	log_severity severity;
};

// Lookup goes by id; the order matters to for_each_violation, which hands the rules out in it. An
// id without a row here gets the unknown name and severity ERROR, and logging or streaming it
// panics.
constexpr std::array<violation_rule, 8> violation_rules{{
	{qarn_violation_id::duplication_side_by_side, "duplication_side_by_side", log_severity::NOTICE},
	{qarn_violation_id::duplication_within_1h, "duplication_within_1h", log_severity::INFO},
	{qarn_violation_id::duplication_within_2h, "duplication_within_2h", log_severity::INFO},
	{qarn_violation_id::duplication_within_3h, "duplication_within_3h", log_severity::INFO},
	{qarn_violation_id::dmca_album_count, "dmca_album_count", log_severity::WARN},
	{qarn_violation_id::dmca_artist_count, "dmca_artist_count", log_severity::WARN},
	{qarn_violation_id::dmca_artist_back_to_back, "dmca_artist_back_to_back", log_severity::WARN},
	{qarn_violation_id::dmca_album_back_to_back, "dmca_album_back_to_back", log_severity::WARN},
}};

// Both scans look back this far: start to start for repeated tracks, end of
// the earlier entry to start of the checked one for the DMCA limits.
constexpr duration_ns rule_window = 3 * NS_PER_HOUR;

// The highest counts still allowed, the checked entry included: the fourth play of an album within
// the window is a breach, as is the fifth of an artist, the third album play in a row and the
// fourth artist play in a row.
constexpr int32_t dmca_album_limit = 3;
constexpr int32_t dmca_artist_limit = 4;
constexpr int32_t dmca_album_run_limit = 2;
constexpr int32_t dmca_artist_run_limit = 3;

const violation_rule *violation_rule_of(qarn_violation_id id) noexcept
{
	for (const violation_rule &rule : violation_rules)
		if (rule.id == id)
			return &rule;
	return nullptr;
}

// Tests the numeric range 5 to 8, so the DMCA ids must stay together in the enum. The answer
// selects which variant alternative the two printers read.
bool is_dmca_rule(qarn_violation_id id) noexcept
{
	return id >= qarn_violation_id::dmca_album_count && id <= qarn_violation_id::dmca_album_back_to_back;
}

dmca_violator violator_of(const qarn_timeline_entry &entry)
{
	// The set drops repeated hashes and sorts the rest, which gives validate_dmca one counter per
	// artist.
	dmca_violator v{entry.playback_start, entry.duration, std::string(entry.track_id.view()), {}, entry.album_hash};
	for (uint32_t artist : entry.artist_hashes)
		if (artist != 0)
			v.artist_ids.insert(artist);
	return v;
}

// A violation whose data form does not match its rule is a broken invariant.
template <typename Data>
const Data &violation_data_of(const qarn_violation &violation)
{
	// A variant can be left valueless when an assignment to it throws; get_if alone would report
	// that just like a wrong type.
	if (violation.data.valueless_by_exception())
		QARN_PANIC("The violation does not include any data");
	const Data *data = std::get_if<Data>(&violation.data);
	if (data == nullptr)
		QARN_PANIC("The violation includes the wrong data type");
	return *data;
}

const violation_rule &known_violation_rule(const qarn_violation &violation)
{
	const violation_rule *rule = violation_rule_of(violation.id);
	if (rule == nullptr)
		QARN_PANIC("undefined log_violation");
	return *rule;
}

} // namespace

const char *violation_id_to_string(qarn_violation_id id) noexcept
{
	const violation_rule *rule = violation_rule_of(id);
	return rule != nullptr ? rule->name : "violation_unknown";
}

log_severity violation_severity(qarn_violation_id id) noexcept
{
	const violation_rule *rule = violation_rule_of(id);
	return rule != nullptr ? rule->severity : log_severity::ERROR;
}

void for_each_violation(const std::function<void(qarn_violation_id, const char *)> &fn)
{
	for (const violation_rule &rule : violation_rules)
		fn(rule.id, rule.name);
}

void validate_duplication(const qarn_timeline_entries &entries, int32_t pos, std::vector<qarn_violation> &out)
{
	if (!entries.contains_play_pos(pos))
		return;
	const qarn_timeline_entry *checked = entries.get(pos);
	if (checked == nullptr) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("can not get the track to validator: %d", pos));
		return;
	}
	for (int32_t i = pos - 1; i >= entries.get_first_play_pos(); --i) {
		const qarn_timeline_entry *earlier = entries.get(i);
		if (earlier == nullptr)
			return;
		const duration_ns since = detail::timeline_time_sub(checked->playback_start, earlier->playback_start);
		// Ending the scan here, instead of skipping the entry, relies on start times not rising as
		// positions go down.
		if (since > rule_window)
			return;
		if (!(earlier->track_id == checked->track_id))
			continue;
		qarn_violation_id id;
		// Adjacency is tested before elapsed time, so a direct repeat is side by side even at
		// exactly three hours. The bands include their lower bound: a gap of exactly one hour
		// gives within_2h, exactly two hours within_3h. A non-adjacent match at exactly three
		// hours is no violation, and the scan goes on to older entries.
		if (i == pos - 1)
			id = qarn_violation_id::duplication_side_by_side;
		else if (since < NS_PER_HOUR)
			id = qarn_violation_id::duplication_within_1h;
		else if (since < 2 * NS_PER_HOUR)
			id = qarn_violation_id::duplication_within_2h;
		else if (since == rule_window)
			continue;
		else
			id = qarn_violation_id::duplication_within_3h;
		out.push_back({id, duplication_violation_data{std::string(checked->track_id.view()), pos,
							      std::string(earlier->track_id.view()), i}});
		return;
	}
}

void validate_dmca(const qarn_timeline_entries &entries, int32_t pos, std::vector<qarn_violation> &out)
{
	if (!entries.contains_play_pos(pos))
		return;
	const qarn_timeline_entry &checked = *entries.get(pos);
	const dmca_violator a = violator_of(checked);
	const auto breach = [&](qarn_violation_id id, const qarn_timeline_entry &earlier) {
		out.push_back({id, dmca_violation_data{a, violator_of(earlier)}});
	};

	int32_t album_count = 1;
	int32_t album_run = 1;
	// Counters of the checked entry's artists, in ascending order of the id.
	const std::vector<uint32_t> artists(a.artist_ids.begin(), a.artist_ids.end());
	std::vector<int32_t> artist_count(artists.size(), 1);
	std::vector<int32_t> artist_run(artists.size(), 1);

	for (int32_t i = pos - 1; i >= entries.get_first_play_pos(); --i) {
		const qarn_timeline_entry *earlier = entries.get(i);
		if (earlier == nullptr)
			return;
		// Measured from the end of the earlier entry: one that started 3h02m before the checked
		// entry and lasted 4 minutes ended 2h58m before it and still counts here, while the
		// duplication scan stops at it.
		const time_point_ns earlier_end = detail::timeline_time_add(earlier->playback_start, earlier->duration);
		if (detail::timeline_time_sub(checked.playback_start, earlier_end) > rule_window)
			return;

		// A zero hash means no album, so two entries without one do not match. A run that has
		// dropped to 0 stays there, because the code below extends a non-zero run only;
		// album_count carries on across gaps.
		if (earlier->album_hash == 0 || earlier->album_hash != checked.album_hash) {
			album_run = 0;
		} else {
			// Compared for equality before the increment, so the rule is reported once per scan:
			// the fourth play finds the count at 3 and becomes violator B, a fifth finds 4 and
			// adds nothing.
			if (album_count == dmca_album_limit)
				breach(qarn_violation_id::dmca_album_count, *earlier);
			++album_count;
			if (album_run != 0) {
				if (album_run == dmca_album_run_limit)
					breach(qarn_violation_id::dmca_album_back_to_back, *earlier);
				++album_run;
			}
		}

		// Each artist of the checked entry has its own counters, so one earlier entry can complete
		// a breach for several of them and the same rule can appear more than once.
		for (size_t x = 0; x < artists.size(); ++x) {
			for (uint32_t y : earlier->artist_hashes) {
				if (y == 0)
					continue;
				if (y != artists[x]) {
					// Another artist ends the run for good, even in an entry that also names this
					// one.
					artist_run[x] = 0;
					continue;
				}
				if (artist_count[x] == dmca_artist_limit)
					breach(qarn_violation_id::dmca_artist_count, *earlier);
				++artist_count[x];
				if (artist_run[x] != 0) {
					if (artist_run[x] == dmca_artist_run_limit)
						breach(qarn_violation_id::dmca_artist_back_to_back, *earlier);
					++artist_run[x];
				}
			}
		}
	}
}

std::vector<qarn_violation> validate_timeline(const qarn_timeline_entries &entries, int32_t pos, bool dmca)
{
	std::vector<qarn_violation> violations;
	validate_duplication(entries, pos, violations);
	if (dmca)
		validate_dmca(entries, pos, violations);
	return violations;
}

void log_violation(const qarn_violation &violation)
{
	// Looked up before the level check, so an unknown id panics even when nothing would be logged;
	// mismatched data is noticed only when the record is built.
	const violation_rule &rule = known_violation_rule(violation);
	if (!log_enabled(LOG_TIMELINE, rule.severity))
		return;
	log_builder record(LOG_TIMELINE, rule.severity, QARN_FFL);
	if (is_dmca_rule(violation.id)) {
		const auto &data = violation_data_of<dmca_violation_data>(violation);
		record.append_cstr("Timeline dmca violation ")
			.append_kv({"dmca_violation", rule.name})
			.append_cstr(" violator A track_id '")
			.append_kv({"track_id", data.a.track_id})
			.append_cstr("'")
			.append_cstr(" violator A time '")
			.append_kv({"violation_start", format_time_utc(data.a.playback_start)})
			.append_cstr("'")
			.append_cstr(" violator B track_id '")
			.append_kv({"track_id", data.b.track_id})
			.append_cstr("'")
			.append_cstr(" violator B time '")
			.append_kv({"violation_start", format_time_utc(data.b.playback_start)})
			.append_cstr("'");
		return;
	}
	const auto &data = violation_data_of<duplication_violation_data>(violation);
	record.append_cstr("Timeline duplication violation ")
		.append_kv({"duplication_violation", rule.name})
		.append_cstr(" Track with track id '")
		.append_kv({"track_id", data.track_id})
		.append_cstr("'")
		.append_cstr(" timeline pos ")
		.append_kv({"track_pos", data.track_pos})
		.append_cstr(" duplicated with ")
		.append_kv({"duplicated_track_pos", data.duplicated_track_pos})
		.append_cstr(" with track id ")
		.append_kv({"duplicated_track_id", data.duplicated_track_id});
}

std::ostream &violation_to_stream(std::ostream &out, const qarn_violation &violation)
{
	const violation_rule &rule = known_violation_rule(violation);
	if (is_dmca_rule(violation.id)) {
		const auto &data = violation_data_of<dmca_violation_data>(violation);
		return out << "DMCA - " << rule.name << ": violator A track_id '" << data.a.track_id << "'"
			   << " violator A time '" << format_time_utc(data.a.playback_start) << "'"
			   << " violator B track_id '" << data.b.track_id << "'"
			   << " violator B time '" << format_time_utc(data.b.playback_start) << "'";
	}
	const auto &data = violation_data_of<duplication_violation_data>(violation);
	return out << "Dup - " << rule.name << ": track " << data.track_pos << " duplicating with "
		   << data.duplicated_track_pos;
}

std::ostream &operator<<(std::ostream &out, const qarn_violation &violation)
{
	return violation_to_stream(out, violation);
}

} // namespace qarn
