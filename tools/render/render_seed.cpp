/*
 * Fills the player's databases for a render from the track files alone. The tracks come first: the
 * zone's bitrate is set, the content provider event is fired, and then each file gets a record
 * carrying its length. The collection is filled separately, with a JSON description followed by
 * the track list, and names its tracks by the same ids.
 */
#include "tools/render/render_seed.h"

#include "qarn/app.h"
#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/track.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "tools/render/render_zone.h"

#include "util/nlohmann_json.h"

#include <cstdio>

namespace qarn::render {

namespace {

// The track's record, made unless an earlier run left one.
ret_t track_record(qarn_track_db_interface &track_db, const track_file &t, qarn_track **out)
{
	// A ret_t is true on failure, so a lookup that succeeds but yields no record also falls
	// through to making one.
	if (!track_db.get(qarn_track_id(t.id), out) && *out != nullptr)
		return {};
	if (ret_t r = track_db.get_or_add(qarn_track_id(t.id), out))
		return r;
	// Only a new record gets this full entry. Its title is the id, cut to the field's size if
	// longer.
	qarn_track_full full;
	full.id = qarn_track_id(t.id);
	std::snprintf(full.title, sizeof(full.title), "%s", t.id.c_str());
	full.index_record = *out;
	return track_db.save_track_full(full);
}

} // namespace

ret_t seed_render_tracks(qarn_application &app, qarn_track_db_interface &track_db, const std::vector<track_file> &tracks)
{
	// The zone's settings from the back end: the quality its tracks are
	// stored in, which the engine asks for.
	app.get_config().set_string(config_level::SOUNDZONE, bitrate_names().name_or(bitrate_t::NORMAL, ""), "bitrate",
				    nullptr);
	// What the zone module announces once it is loaded.
	if (ret_t r = app.fire_event_synchronously(qarn_event{CONTENT_PROVIDER_CHANGED, qarn_now(), QARN_FFL, {}}))
		return r;
	for (const track_file &t : tracks) {
		qarn_track *track = nullptr;
		if (ret_t r = track_record(track_db, t, &track))
			return r;
		// Set for records of earlier runs too. The division drops what is below a millisecond:
		// 1,234,567,890 ns is stored as 1234.
		track->duration_ms = static_cast<int32_t>(t.duration / NS_PER_MS);
	}
	track_db.sort_index();
	return {};
}

ret_t seed_render_collection(qarn_collection_db_interface &collections, const std::vector<track_file> &tracks,
			     const render_playlist &playlist)
{
	std::shared_ptr<qarn_collection> collection = collections.get_or_create(RENDER_COLLECTION_ID);
	if (!collection)
		return QARN_RET(FAIL_MODULE, "No collection could be made");
	std::vector<fetched_track> fetched;
	for (const track_file &t : tracks)
		fetched.push_back({{qarn_track_id(t.id)}, t.duration});
	const nlohmann::json json{{"id", RENDER_COLLECTION_ID},
				  {"name", playlist.name},
				  {"snapshot", playlist.snapshot},
				  {"presets", {{"playbackMode", playlist.shuffle ? "shuffle" : "linear"}}},
				  {"trackStatistics", {{"total", tracks.size()}}}};
	// The description gives only the number of tracks; the tracks themselves follow in set_tracks,
	// with their lengths still in nanoseconds.
	if (ret_t r = collection->load_json(json))
		return r;
	return collection->set_tracks(fetched, false, qarn_now());
}

} // namespace qarn::render
