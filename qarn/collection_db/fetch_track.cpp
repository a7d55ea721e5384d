/*
 * Turns catalogue track JSON into track database entries and fetches batches of tracks by id.
 * parse_graphql_track updates the index record in place and saves the full text data only when it
 * changed; the collection fetch uses it as well. qarn_fetch_track sends one query for its ids,
 * parses each track in the reply and then marks the requested ids that did not come back. Both
 * paths end by marking a track as synced, which records that the catalogue has answered for it.
 */
#include "qarn/collection_db/fetch_track.h"

#include "qarn/app.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/nlohmann_get.h"
#include "util/string.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <unordered_set>

namespace qarn {

namespace {

// The catalogue sends some flags as text.
bool is_true(const nlohmann::json &object, const char *key)
{
	// Only a boolean true or the exact text "true" counts. A missing key, the number 1 or "True"
	// reads as false, so a track without "isAvailable" is treated as unlicensed.
	const auto it = object.find(key);
	if (it == object.end())
		return false;
	return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
}

std::string text_of(const nlohmann::json &object, const char *key)
{
	const auto it = object.find(key);
	return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json *object_at(const nlohmann::json &object, const char *key)
{
	const auto it = object.find(key);
	return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Ids and colours are useless cut: those are copied whole or not at all
// (logged); titles and names keep their leading part.
void copy_cut(char *dst, size_t size, const std::string &text)
{
	qarn_strlcpy(dst, text.c_str(), size);
}

void copy_whole(char *dst, size_t size, const std::string &text)
{
	qarn_cpy_real(dst, text, size, qarn_ffl{__FILE__, "parse_graphql_track", __LINE__, nullptr});
}

void read_artists(const nlohmann::json &node, qarn_track_full &full, qarn_track &record)
{
	// The record may hold hashes from an earlier parse; without clearing them, a track that now
	// has fewer artists would keep the old ones in its unused slots.
	std::fill(std::begin(record.artist_hashes), std::end(record.artist_hashes), 0u);
	record.num_artists = 0;
	const auto artists = node.find("artists");
	if (artists == node.end() || !artists->is_array())
		return;
	// The artist arrays have a fixed size, so artists beyond MAX_ARTISTS are left out.
	const size_t count = std::min(artists->size(), static_cast<size_t>(qarn_track::MAX_ARTISTS));
	for (size_t i = 0; i < count; ++i) {
		const nlohmann::json &artist = (*artists)[i];
		// The slot stays with hash 0 and is still counted in num_artists, so the artists after it
		// keep their positions.
		if (!artist.is_object())
			continue;
		copy_cut(full.artists[i], qarn_track_full::TEXT_SIZE, text_of(artist, "name"));
		copy_whole(full.artist_ids[i], qarn_track_full::ID_TEXT_SIZE, text_of(artist, "id"));
		// Hashed from the stored copy, not the JSON text, so the hash belongs to the name as it
		// was possibly cut.
		record.artist_hashes[i] = fnv1a_32_cstr(full.artists[i]);
	}
	record.num_artists = static_cast<int32_t>(count);
}

// Parts missing from the reply leave the values that were loaded from the database in place.
void read_display(const nlohmann::json &node, qarn_track_full &full)
{
	const nlohmann::json *display = object_at(node, "display");
	if (display == nullptr)
		return;
	if (const nlohmann::json *image = object_at(*display, "image")) {
		copy_whole(full.images[0].url, image::URL_SIZE, text_of(*image, "size"));
		// The reply's image size is not read: the queries ask for this width and height, so the
		// same constant is stored.
		full.images[0].width = CATALOGUE_IMAGE_SIZE;
		full.images[0].height = CATALOGUE_IMAGE_SIZE;
	}
	if (const nlohmann::json *colors = object_at(*display, "colors")) {
		if (const nlohmann::json *primary = object_at(*colors, "primary"))
			copy_cut(full.album_color_primary, qarn_track_full::COLOR_SIZE, text_of(*primary, "hex"));
		if (const nlohmann::json *secondary = object_at(*colors, "secondary"))
			copy_cut(full.album_color_accent, qarn_track_full::COLOR_SIZE, text_of(*secondary, "hex"));
	}
}

// Maps 0..100 onto 0..255, multiplying first because 50 / 100 would be 0 in integers: 50 gives 127
// and 100 gives 255. A missing value is 0 without a warning; one outside the range is logged and
// becomes 0 instead of wrapping in the cast.
uint8_t scaled_recognizability(const nlohmann::json &node)
{
	const int32_t value = nlohmann_get_with_default(node, 0, "recognizability");
	if (value >= 0 && value <= 100)
		return static_cast<uint8_t>(value * 255 / 100);
	QARN_LOG(LOG_COLLECTION, log_severity::WARN)
		.append_string(fmt::sprintf("'recognizability' is outside expected range %d", value));
	return 0;
}

} // namespace

// Works on two targets: the index record, changed directly through its pointer, and the full data,
// which reaches the database only through save_track_full. An error after the record was obtained
// therefore leaves the record's new values in place.
ret_t parse_graphql_track(qarn_track_full &full, const nlohmann::json &node, qarn_track_db_interface &db,
			  time_point_ns now)
{
	// A node that is not an object yields an empty id and is refused below, so the later reads can
	// rely on having an object.
	const std::string id_text = node.is_object() ? text_of(node, "id") : std::string();
	if (id_text.size() > MAX_TRACK_ID_LENGTH)
		return QARN_RET(FAIL_BAD_DATA, "Track ID '%s' is to long: %d. Max allowed: %d", truncate_for_log(id_text),
				static_cast<int32_t>(id_text.size()), static_cast<int32_t>(MAX_TRACK_ID_LENGTH));
	const qarn_track_id id(id_text);
	if (id.empty())
		return QARN_RET(FAIL_BAD_DATA, "No id provided with track");

	qarn_track *record = nullptr;
	if (ret_t ret = db.get_or_add(id, &record))
		return ret;
	// FAIL_NOT_FOUND is no error here: a track seen for the first time has no full data stored
	// yet.
	if (ret_t ret = db.load_track_full(record, full); ret && ret->get_code() != FAIL_NOT_FOUND)
		return ret;
	// Set ahead of the later refusals because fetch_tracks_done uses it to tell a track with a
	// record from one without a usable id.
	full.index_record = record;
	full.id = id;
	// Copied after the id and record pointer are set, so those two assignments cannot by
	// themselves look like a change and cause a save.
	const qarn_track_full loaded = full;

	copy_cut(full.title, qarn_track_full::TEXT_SIZE, text_of(node, "title"));
	if (const nlohmann::json *album = object_at(node, "album")) {
		copy_cut(full.album, qarn_track_full::TEXT_SIZE, text_of(*album, "title"));
		copy_whole(full.album_id, qarn_track_full::ID_TEXT_SIZE, text_of(*album, "id"));
	}
	read_display(node, full);
	read_artists(node, full, *record);
	// Hash 0 stands for a track without an album title.
	record->album_hash = full.album[0] != '\0' ? fnv1a_32_cstr(full.album) : 0;
	copy_cut(full.isrc, qarn_track_full::ISRC_SIZE, text_of(node, "isrc"));
	// An available track loses both marks, including the UNAVAILABLE that mark_missing sets.
	// Otherwise only UNLICENSED is added and an existing UNAVAILABLE stays.
	if (is_true(node, "isAvailable"))
		record->flags &= ~(track_flag::UNAVAILABLE | track_flag::UNLICENSED);
	else
		record->flags |= track_flag::UNLICENSED;
	if (is_true(node, "explicit"))
		record->flags |= track_flag::EXPLICIT;
	else
		record->flags &= ~track_flag::EXPLICIT;
	record->duration_ms = nlohmann_get_with_default(node, 0, "durationMs");
	record->recognizability = scaled_recognizability(node);

	// A missing duration reads as 0 and meets the same test. A refused track has its record
	// updated already, but it is neither saved nor marked as synced here.
	if (record->duration_ms < MIN_TRACK_DURATION_MS)
		return QARN_RET(FAIL_BAD_DATA, "Track '%s' too short (%d ms) - ignoring", id_text, record->duration_ms);
	if (!(full == loaded)) {
		if (ret_t ret = db.save_track_full(full))
			return ret;
	}
	// Comes last so that a failed save does not leave the track marked as synced.
	return db.mark_synced(id, now);
}

qarn_fetch_track::qarn_fetch_track(const collection_peers &peers, std::vector<std::string> ids)
	: auth(peers.auth), track_db(peers.track_db), soundzone(peers.soundzone), client(peers.graphql),
	  track_ids(std::move(ids))
{
}

// A batch above the limit is refused whole, not cut, since dropped ids would go unnoticed. The
// reason is written only when the caller passes an error pointer; a missing application is
// reported ahead of the size.
std::shared_ptr<qarn_fetch_track> qarn_fetch_track::create(const collection_peers &peers, std::vector<std::string> ids,
							   ret_t *error)
{
	if (ids.size() > TRACK_FETCH_BATCH || peers.app == nullptr) {
		if (error != nullptr)
			*error = peers.app == nullptr ? QARN_RET(FAIL_PARAM, "No application for a track fetch")
						: QARN_RET(FAIL_LIMIT, "qarn_fetch_track's size limit is %zu",
							   TRACK_FETCH_BATCH);
		return {};
	}
	return std::shared_ptr<qarn_fetch_track>(new qarn_fetch_track(peers, std::move(ids)));
}

ret_t qarn_fetch_track::start_fetch(qarn_promise *promise, time_point_ns)
{
	// Nothing to ask for counts as success, and no query is sent.
	if (track_ids.empty())
		return {};
	const std::string market = soundzone != nullptr ? soundzone->get_iso_country() : std::string();
	if (market.empty())
		return QARN_RET(FAIL_NOT_READY, "Cannot fetch tracks now - no iso country");
	if (auth == nullptr || !auth->get_qarn_access_token())
		return QARN_RET(FAIL_NOT_READY, "Cannot fetch tracks now - no valid auth token");
	if (track_db == nullptr)
		return QARN_RET(FAIL_NOT_READY, "Cannot fetch tracks now - no track database");
	// The reply lands on this fetcher even when its owner let it go.
	auto self = shared_from_this();
	// A failed query is passed on as it is and never reaches fetch_tracks_done, so it marks no
	// track as missing.
	client.query_tracks(
		promise, track_ids, market, CATALOGUE_IMAGE_SIZE, CATALOGUE_IMAGE_SIZE,
		[self](qarn_promise *, nlohmann::json data) { return self->fetch_tracks_done(data); },
		[](qarn_promise *, ret_t failure) { return failure; }, std::string(),
		qarn_ffl{__FILE__, "start_fetch", __LINE__, nullptr});
	return {};
}

ret_t qarn_fetch_track::fetch_tracks_done(const nlohmann::json &data)
{
	if (data.is_null())
		return QARN_RET(FAIL_MISS_DATA, "Missing 'data' in response of tracks request");
	const auto tracks = data.is_object() ? data.find("tracks") : data.end();
	// Returns before any track is marked: a malformed reply says nothing about which tracks exist.
	if (!data.is_object() || tracks == data.end() || !tracks->is_array())
		return QARN_RET(FAIL_BAD_DATA, "Missing 'tracks' in the response of track request");

	QARN_LOG(LOG_COLLECTION, log_severity::INFO)
		.append_cstr("Got a batch of ")
		.append_string(std::to_string(tracks->size()))
		.append_cstr("tracks info");
	ret_t result;
	const time_point_ns now = qarn_now();
	// Ids the reply contained, whether or not their track could be parsed, so that a refused track
	// is not marked as missing as well.
	std::unordered_set<std::string> delivered;
	for (size_t i = 0; i < tracks->size(); ++i) {
		const nlohmann::json &node = (*tracks)[i];
		// A null entry does not say which id it stands for. For the ids A and B answered with A
		// and null, B is not among the delivered ids and is marked missing after the loop.
		if (node.is_null()) {
			QARN_LOG(LOG_COLLECTION, log_severity::INFO)
				.append_string(fmt::sprintf("detect 'null' track at index %d and will ignore it",
							    static_cast<int32_t>(i)));
			continue;
		}
		qarn_track_full full;
		if (ret_t ret = parse_graphql_track(full, node, *track_db, now)) {
			// The catalogue has answered for a track it cannot give
			// (too short): asking again at once changes nothing, and
			// a hundred of them would keep the update task asking
			// every two seconds.
			if (ret->get_code() == FAIL_BAD_DATA && full.index_record != nullptr)
				(void)track_db->mark_synced(full.index_record->id, now);
			// One bad track does not stop the batch; its error is chained into the result and the
			// remaining tracks are still read.
			result = ret_chain_move(std::move(result), std::move(ret));
		}
		if (node.is_object()) {
			std::string id = text_of(node, "id");
			if (!id.empty())
				delivered.insert(std::move(id));
		}
	}
	for (const std::string &id : track_ids)
		if (!delivered.contains(id))
			mark_missing(id, now);
	return result;
}

// Looks the record up with get instead of get_or_add, so an id the database does not know is
// logged and gets no new record.
void qarn_fetch_track::mark_missing(const std::string &id, time_point_ns now)
{
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
		.append_cstr("missing track info: ")
		.append_kv({"track_id", id})
		.append_cstr(" and will mark it as invalid track");
	const qarn_track_id track_id(id);
	qarn_track *record = nullptr;
	if (ret_t ret = track_db->get(track_id, &record); ret || record == nullptr) {
		log_ret(ret, LOG_CORVO, log_severity::WARN, QARN_FFL);
		return;
	}
	// Both flags can be cleared again by parse_graphql_track once the catalogue reports the track
	// as available.
	record->flags |= track_flag::UNAVAILABLE | track_flag::UNLICENSED;
	QARN_LOG_FAILURE(track_db->mark_synced(track_id, now), LOG_CORVO, log_severity::WARN);
}

track_fetcher_factory make_track_fetcher_factory()
{
	return [](const collection_peers &peers,
		  std::vector<std::string> ids) -> std::shared_ptr<qarn_fetch_track_interface> {
		// The factory can return only a pointer, so the reason for a refusal is logged here and
		// the caller gets null.
		ret_t error;
		auto fetcher = qarn_fetch_track::create(peers, std::move(ids), &error);
		if (error)
			QARN_LOG_FAILURE(error, LOG_COLLECTION, log_severity::ERROR);
		return fetcher;
	};
}

} // namespace qarn
