// How much of the collection can be played and is cached, and its status
// JSON.

#include "qarn/app.h"
#include "qarn/collection_db/collection.h"
#include "qarn/config.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/nlohmann_get.h"
#include "util/json.h"
#include "util/time.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace qarn {

namespace {

// Limits the detail kept for one error report: a list of thousands of tracks without records would
// otherwise chain thousands of causes.
constexpr size_t GATHERED_CAUSES = 3;

// Lookup failures of one walk over the tracks: a count and the first few.
struct lookup_errors {
	// Counts all failures, beyond those kept in causes: after five failures it is 5 while causes
	// holds the first three.
	int32_t count = 0;
	std::vector<ret_t> causes;

	void add(ret_t ret)
	{
		++count;
		if (causes.size() < GATHERED_CAUSES)
			causes.push_back(std::move(ret));
	}
	// Success when nothing failed. Otherwise the kept causes are chained and the total with the
	// collection's title is added last. The causes are cloned because this method is const and
	// leaves them in place.
	ret_t result(const std::string &title, qarn_ffl ffl) const
	{
		if (count == 0)
			return {};
		ret_t chain;
		for (const ret_t &cause : causes)
			chain = ret_chain(chain, ret_clone(cause));
		return ret_chain(chain, qarn_make_ret_fmt(FAIL, ffl, "%d errors (collection: '%s')", count, title));
	}
};

// The track database decides (blocked set, legal alignment, explicit
// filter); the filter is applied here too for a database that does not
// read the setting.
bool is_playable(qarn_track_db_interface &db, const qarn_track &track, bool filter_explicit)
{
	if (filter_explicit && (track.flags & track_flag::EXPLICIT) != 0)
		return false;
	return db.get_playability(track) == playability::PLAYABLE;
}

} // namespace

// Two reasons to count again: something changed and set needs_recompute, or a track held back from
// the prefetch may have reached its retry time. Without held-back tracks the time alone triggers
// nothing.
bool qarn_collection::is_recompute_due(time_point_ns now) const
{
	return needs_recompute || (num_tracks_failed > 0 && now >= next_prefetch_update_time);
}

// The cheap entry the getters use: it walks the tracks only when a recompute is due, so reading
// several statistics in a row normally costs one walk.
ret_t qarn_collection::recompute_playability_if_needed(time_point_ns now)
{
	if (!is_recompute_due(now))
		return {};
	return recompute_playability(now);
}

// Counts into locals during one walk and stores them together at the end. A track whose look-up
// fails is left out of the totals, the others still count, and the failures come back as one error
// after the fields have been updated.
ret_t qarn_collection::recompute_playability(time_point_ns now)
{
	// Without a list there is nothing to count: the earlier figures stay as they are, and so does
	// needs_recompute, so the walk happens once the list is loaded.
	if (!tracks_loaded)
		return {};
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
		.append_cstr("Recomputing offline data for collection: '")
		.append_kv({"collection", title})
		.append_cstr("'");
	const bool filter_explicit =
		peers.app != nullptr && peers.app->get_config().get_bool("filter_explicit", nullptr);
	int32_t playable = 0, offline = 0, offline_playable = 0, failed = 0;
	duration_ns total = 0, total_playable = 0, offline_d = 0, offline_playable_d = 0;
	uint64_t offline_kib = 0;
	// The latest time for the next count, one hour ahead; the retry times found in the walk can
	// only bring it forward.
	time_point_ns next_update = now + 3600 * NS_PER_SEC;
	lookup_errors errors;
	for (const collection_entry &entry : tracks) {
		qarn_track *track = nullptr;
		if (peers.track_db == nullptr) {
			errors.add(QARN_RET(FAIL_NOT_FOUND, "No track_db for track '%s'", entry.track_id.view()));
			continue;
		}
		if (ret_t ret = peers.track_db->get(entry.track_id, &track); ret || track == nullptr) {
			errors.add(ret ? ret : QARN_RET(FAIL_NOT_FOUND, "No record of track '%s'", entry.track_id.view()));
			continue;
		}
		// Milliseconds to nanoseconds, widened before the multiplication: a track of 240000 ms
		// becomes 240000000000 ns, which does not fit in 32 bits.
		const duration_ns d = static_cast<duration_ns>(track->duration_ms) * 1000000;
		const bool is_play = is_playable(*peers.track_db, *track, filter_explicit);
		total += d;
		if (is_play) {
			total_playable += d;
			++playable;
		}
		// Cached and playable are independent: a cached track that may not be played counts as
		// offline but not as offline playable.
		if (track->is_cached()) {
			++offline;
			offline_d += d;
			// A negative size counts as 0; cast to unsigned directly it would become an enormous
			// number and spoil the sum.
			offline_kib += static_cast<uint64_t>(std::max(track->offline_size_kib, 0));
			if (is_play) {
				++offline_playable;
				offline_playable_d += d;
			}
		} else if (track->time_prefetched != 0) {
			// Tried lately and still not here: held back from the
			// prefetch until its retry time, when the counts are made
			// again.
			const time_point_ns retry = track->recently_prefetched_until();
			if (now < retry) {
				++failed;
				// The earliest retry wins: with retries due in 600 and 1800 seconds the counts are
				// made again after 600, when the first track leaves the failed count.
				next_update = std::min(next_update, retry);
			}
		}
	}
	total_duration = total;
	total_duration_playable = total_playable;
	num_tracks_playable = playable;
	num_tracks_offline = offline;
	num_tracks_offline_playable = offline_playable;
	offline_duration = offline_d;
	offline_duration_playable = offline_playable_d;
	offline_tracks_kibibytes = offline_kib;
	// These two belong together: is_recompute_due looks at the time only while the failed count is
	// above zero.
	num_tracks_failed = failed;
	next_prefetch_update_time = next_update;
	// Cleared even when look-ups failed, so a missing record does not cause a new walk and a new
	// error at each getter call.
	needs_recompute = false;
	return errors.result(title, qarn_ffl{__FILE__, "for_each_track", __LINE__, nullptr});
}

// Returning success means that the query was handed over, not that the figures are there. The
// reply goes to apply_track_statistics later; a failed query passes its error on and leaves the
// stored figures alone.
ret_t qarn_collection::update_track_statistics(qarn_promise *parent)
{
	const std::string market = peers.soundzone != nullptr ? peers.soundzone->get_iso_country() : std::string();
	// A collection the registry dropped meanwhile takes no reply.
	std::weak_ptr<qarn_collection> weak = weak_from_this();
	// The client keeps nothing between operations.
	qarn_api_graphql_client graphql(peers.graphql);
	graphql.query_collection_stats(
		parent, id, market,
		[weak](qarn_promise *, nlohmann::json data) -> ret_t {
			// Locking the weak pointer keeps the collection alive while the reply is applied; if
			// it is gone the reply counts as handled.
			const auto self = weak.lock();
			return self ? self->apply_track_statistics(data) : ret_t{};
		},
		[](qarn_promise *, ret_t failure) { return failure; }, "get_statistics_collection_" + id,
		qarn_ffl{__FILE__, "update_track_statistics", __LINE__, nullptr});
	return {};
}

// Takes the catalogue's counts, which are kept apart from those recompute_playability makes from
// the local track records. A reply without the statistics object is an error and changes nothing.
ret_t qarn_collection::apply_track_statistics(const nlohmann::json &data)
{
	const nlohmann::json *stats = nullptr;
	// Each level is checked before it is indexed, because operator[] on a const JSON object
	// requires the key to exist.
	if (data.is_object() && data.contains("playlist") && data["playlist"].is_object() &&
	    data["playlist"].contains("trackStatistics") && data["playlist"]["trackStatistics"].is_object())
		stats = &data["playlist"]["trackStatistics"];
	if (stats == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "No data in json");
	// A count missing from the statistics object is stored as 0 and replaces the earlier figure.
	num_tracks_licensed = nlohmann_get_with_default(*stats, 0, "playable");
	num_tracks_explicit = nlohmann_get_with_default(*stats, 0, "explicit");
	licensed_duration = catalogue_duration(*stats, "playableDuration");
	return {};
}

// Converts a count of seconds to nanoseconds, so 215 becomes 215000000000. A negative value or one
// that does not convert is logged and read as 0, which keeps a bad reply out of the licensed
// duration.
duration_ns qarn_collection::catalogue_duration(const nlohmann::json &stats, const char *key) const
{
	// Whole seconds: a value beyond 2^53 is far outside the range below.
	const int64_t seconds = nlohmann_get_with_default(stats, int64_t{0}, key);
	const std::optional<duration_ns> ns = seconds_to_ns(static_cast<double>(seconds));
	if (ns && *ns >= 0)
		return *ns;
	QARN_LOG(LOG_COLLECTION, log_severity::WARN)
		.append_cstr("Ignoring the catalogue's ")
		.append_kv({"key", key})
		.append_cstr(" of collection '")
		.append_kv({"collection", id})
		.append_string(fmt::sprintf("': %d s", seconds));
	return 0;
}

// Getters return plain values and cannot report an error, so a failed recompute is logged under
// the getter's name and the getter still returns the stored figure.
void qarn_collection::recompute_for_getter(const char *place)
{
	if (ret_t ret = recompute_playability_if_needed(qarn_now()))
		log_ret(ret, LOG_CORVO, log_severity::ERROR, qarn_ffl{__FILE__, place, __LINE__, nullptr});
}

int32_t qarn_collection::get_num_tracks_playable()
{
	recompute_for_getter("get_num_tracks_playable");
	return num_tracks_playable;
}

duration_ns qarn_collection::get_total_duration_playable()
{
	recompute_for_getter("get_total_duration_playable");
	return total_duration_playable;
}

int32_t qarn_collection::num_offline()
{
	recompute_for_getter("num_offline");
	return num_tracks_offline;
}

int32_t qarn_collection::num_offline_playable()
{
	recompute_for_getter("num_offline_playable");
	return num_tracks_offline_playable;
}

// Uses the caller's time, not the clock, so that the held-back tracks are judged at the same
// moment as the caller's own decision.
int32_t qarn_collection::get_num_available_for_prefetch(time_point_ns now)
{
	if (ret_t ret = recompute_playability_if_needed(now))
		log_ret(ret, LOG_CORVO, log_severity::ERROR,
			qarn_ffl{__FILE__, "get_num_available_for_prefetch", __LINE__, nullptr});
	// No track is subtracted twice, since the walk counts one as failed only when it is not
	// cached: of 100 tracks with 60 cached and 3 held back, 37 remain.
	return num_tracks - num_tracks_failed - num_tracks_offline;
}

duration_ns qarn_collection::duration_offline()
{
	recompute_for_getter("duration_offline");
	return offline_duration;
}

duration_ns qarn_collection::duration_offline_playable()
{
	recompute_for_getter("duration_offline_playable");
	return offline_duration_playable;
}

uint64_t qarn_collection::get_offline_tracks_kibibytes()
{
	recompute_for_getter("get_offline_tracks_kibibytes");
	return offline_tracks_kibibytes;
}

// The share of all tracks, playable or not. An empty collection gives 0 instead of a division by
// zero.
double qarn_collection::fraction_tracks_offline()
{
	if (num_tracks == 0)
		return 0.0;
	recompute_for_getter("fraction_tracks_offline");
	// The cast makes this a floating-point division: 30 of 40 gives 0.75, where integers would
	// give 0.
	return static_cast<double>(num_tracks_offline) / num_tracks;
}

// Measured against the playable tracks, not all of them: with 40 tracks, 32 playable and 24 of
// those cached, the result is 0.75.
double qarn_collection::fraction_tracks_offline_playable()
{
	if (num_tracks == 0)
		return 0.0;
	recompute_for_getter("fraction_tracks_offline_playable");
	// Tested after the recompute, which may have just changed the count; a collection can have
	// tracks and none that is playable.
	if (num_tracks_playable == 0)
		return 0.0;
	return static_cast<double>(num_tracks_offline_playable) / num_tracks_playable;
}

namespace {

// A time of 0 stands for "not yet" and is written as an empty string, so the key is present either
// way.
void add_time(json_object *obj, const char *key, time_point_ns t)
{
	json_add_string(obj, key, t == 0 ? std::string() : format_time_utc(t));
}


} // namespace

// Recomputes once at the top, then reads the fields directly so that the figures come from the
// same count. Errors are logged and the object is returned regardless.
json_ptr qarn_collection::get_json(bool include_tracks)
{
	if (ret_t ret = recompute_playability_if_needed(qarn_now()))
		log_ret(ret, LOG_CORVO, log_severity::ERROR, qarn_ffl{__FILE__, "get_json", __LINE__, nullptr});
	json_ptr out = json_make_object();
	json_object *o = out.get();
	json_add_bool(o, "valid", valid_header);
	json_add_string(o, "title", title);
	if (!image_uri.empty())
		json_add_string(o, "image_uri", image_uri);
	json_add_string(o, "id", id);
	json_add_int(o, "num_tracks", num_tracks);
	json_add_int(o, "num_tracks_playable", num_tracks_playable);
	json_add_int(o, "num_tracks_read_failed", num_not_playable_tracks);
	json_add_double(o, "total_duration_s", to_seconds(total_duration));
	json_add_double(o, "total_duration_playable_s", to_seconds(total_duration_playable));
	json_add_double(o, "offline_duration_s", to_seconds(offline_duration));
	json_add_double(o, "offline_duration_playable_s", to_seconds(offline_duration_playable));
	add_time(o, "time_last_loaded", time_last_loaded);
	add_time(o, "time_last_fetched_header", time_last_fetched_header);
	add_time(o, "time_last_fetched_contents", time_last_fetched_contents);
	add_time(o, "time_last_header_failed", time_last_header_failed);
	add_time(o, "time_last_content_failed", time_last_content_failed);
	json_add_string(o, "issue_last_header_failed", ret_to_string(issue_last_header_failed));
	json_add_string(o, "issue_last_content_failed", ret_to_string(issue_last_content_failed));
	json_add_bool(o, "tracks_loaded", tracks_loaded);
	// Written as a signed 32-bit number, so a hash of 0xFFFFFFFF appears as -1; compare it with
	// snapshot_id_hash below, which is cast the same way.
	json_add_int(o, "available_snapshot_id_hash", static_cast<int32_t>(available_snapshot_id_hash));
	json_add_string(o, "snapshot_id", snapshot_id);
	json_add_int(o, "snapshot_id_hash", static_cast<int32_t>(snapshot_id_hash));
	json_add_cstr(o, "play_order", play_order_name(static_cast<int32_t>(play_order)));
	json_add_int(o, "num_tracks_offline", num_tracks_offline);
	json_add_int(o, "num_tracks_offline_playable", num_tracks_offline_playable);
	// Counts the tracks now waiting for their retry time, not every prefetch that ever failed.
	json_add_int(o, "num_tracks_prefetch_failed", num_tracks_failed);
	// NEVER is a marker and not a date, so it is not passed to the time formatter.
	json_add_string(o, "next_prefetch_update_time",
			next_prefetch_update_time == NEVER ? std::string("unknown")
							   : format_time_utc(next_prefetch_update_time));
	json_add_int(o, "num_tracks_explicit", num_tracks_explicit);
	json_add_int(o, "num_tracks_licensed", num_tracks_licensed);
	json_add_int(o, "num_tracks_expected", num_tracks_expected);
	json_add_string(o, "licensed_duration", format_iso8601_duration(licensed_duration));
	// "allowed" while somebody holds an update token, "disallowed" when none is held.
	json_add_cstr(o, "update_policy", has_no_update_tokens() ? "disallowed" : "allowed");
	// Without a track database the "tracks" key is left out altogether; with one it is present, as
	// an empty array when no list is loaded.
	if (include_tracks && peers.track_db != nullptr) {
		json_ptr array(json_object_new_array());
		lookup_errors errors;
		for (const collection_entry &entry : tracks) {
			qarn_track *track = nullptr;
			if (ret_t ret = peers.track_db->get(entry.track_id, &track); ret || track == nullptr) {
				errors.add(ret ? ret : QARN_RET(FAIL_NOT_FOUND, "No record of track '%s'", entry.track_id.view()));
				continue;
			}
			// The array takes ownership of the released object, as json-c containers do; the array
			// itself is handed to the result in the same way below.
			json_object_array_add(array.get(), peers.track_db->track_to_json(track, -1).release());
		}
		json_object_object_add(o, "tracks", array.release());
		// Tracks without a record are missing from the array, so it can be shorter than
		// num_tracks; the log tells how many were left out.
		if (ret_t ret = errors.result(title, qarn_ffl{__FILE__, "get_json", __LINE__, nullptr}))
			log_ret(ret, LOG_CORVO, log_severity::ERROR, qarn_ffl{__FILE__, "get_json", __LINE__, nullptr});
	}
	return out;
}

} // namespace qarn
