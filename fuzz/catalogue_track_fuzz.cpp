// Track objects of the catalogue's replies, read into the track database:
// any JSON is refused with FAIL_BAD_DATA or stored; a stored track keeps its
// id, its texts end inside their buffers and at most five artists count,
// and reading the same object again writes nothing new.

#include "fuzz/fuzz_target.h"
#include "qarn/collection_db/fetch_track.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include "util/nlohmann_json.h"

#include <cstring>
#include <map>
#include <string>

namespace fuzz_catalogue_track {

// Records in memory; a full record is kept as the value it was saved with.
class memory_db final : public qarn::qarn_track_db_interface {
public:
	memory_db() : qarn_track_db_interface(qarn::MODULE_TRACK_DB, "track_db") {}

	qarn::ret_t get(const qarn::qarn_track_id &id, qarn::qarn_track **out) override
	{
		// The pointer handed out leads into the map itself, so a caller's change to the record is
		// what later lookups see.
		const auto it = records.find(std::string(id.view()));
		*out = it != records.end() ? &it->second : nullptr;
		return *out != nullptr ? qarn::ret_t{} : QARN_RET(qarn::FAIL_NOT_FOUND, "no %s", id.c_str());
	}
	qarn::ret_t get_or_add(const qarn::qarn_track_id &id, qarn::qarn_track **out) override
	{
		// An id seen for the first time gets a default record; a known id gives back the same one,
		// with its other values kept.
		qarn::qarn_track &record = records[std::string(id.view())];
		record.id = id;
		*out = &record;
		return {};
	}
	qarn::ret_t load_track_full(qarn::qarn_track *track, qarn::qarn_track_full &out) override
	{
		// Set before the lookup, so that the caller has its index record even when no full record
		// was saved.
		out.index_record = track;
		const auto it = fulls.find(std::string(track->id.view()));
		if (it == fulls.end())
			return QARN_RET(qarn::FAIL_NOT_FOUND, "Track was not found on disk");
		out = it->second;
		// The copy brought along the pointer held at the time of saving, so the caller's is put
		// back.
		out.index_record = track;
		return {};
	}
	qarn::ret_t save_track_full(qarn::qarn_track_full &full) override
	{
		++writes;
		// Needs index_record to be set: it is followed without a test.
		full.index_record->disk_offset = 1;
		fulls[std::string(full.id.view())] = full;
		return {};
	}
	qarn::ret_t mark_synced(const qarn::qarn_track_id &id, qarn::time_point_ns time) override
	{
		qarn::qarn_track *record = nullptr;
		// On failure the record is still null, so this return must come before its use.
		if (qarn::ret_t ret = get(id, &record))
			return ret;
		record->mark_synced(time);
		return {};
	}
	qarn::json_ptr track_to_json(const qarn::qarn_track *, int32_t) override { return nullptr; }
	qarn::ret_t set_offline(const qarn::qarn_track_id &, const qarn::qarn_track_full_resource_key &, int32_t,
				int32_t, int32_t, qarn::content_type_t) override
	{
		return {};
	}
	qarn::ret_t clear_offline(const qarn::qarn_track_id &, const qarn::qarn_track_full_resource_key &,
				  int32_t) override
	{
		return {};
	}
	double offline_duration_secs() override { return 0; }
	qarn::ret_t get_track_flags(const qarn::qarn_track_id &id, uint64_t *flags) override
	{
		qarn::qarn_track *record = nullptr;
		if (qarn::ret_t ret = get(id, &record))
			return ret;
		*flags = record->flags;
		return {};
	}
	qarn::ret_t change_flags(const qarn::qarn_track_id &, uint64_t, uint64_t, qarn::qarn_ffl) override { return {}; }
	bool is_read_only() override { return false; }
	int32_t get_track_count() override { return static_cast<int32_t>(records.size()); }
	qarn::qarn_track *get_track_by_index(int32_t) override { return nullptr; }

	// Keyed by the id's text. A std::map leaves its elements in place when others are added, so
	// pointers given out earlier stay good as an array brings in more tracks.
	std::map<std::string, qarn::qarn_track> records;
	std::map<std::string, qarn::qarn_track_full> fulls;
	// Counts saves, for read_one to tell whether a second read stored anything.
	int writes = 0;
};

bool ends_inside(const char *text, size_t size)
{
	// strnlen stops at size when it meets no terminator: in a buffer of 4, "abc" gives 3 and
	// passes, four letters give 4 and fail.
	return ::strnlen(text, size) < size;
}

bool well_formed(const qarn::qarn_track_full &full, const qarn::qarn_track &record)
{
	bool ok = ends_inside(full.title, sizeof full.title) && ends_inside(full.album, sizeof full.album) &&
		  ends_inside(full.album_id, sizeof full.album_id) && ends_inside(full.isrc, sizeof full.isrc) &&
		  ends_inside(full.album_color_primary, sizeof full.album_color_primary) &&
		  ends_inside(full.album_color_accent, sizeof full.album_color_accent) &&
		  ends_inside(full.images[0].url, sizeof full.images[0].url);
	// Every artist slot is tested, including those past the record's num_artists.
	for (int i = 0; i < qarn::qarn_track_full::MAX_ARTISTS; ++i)
		ok = ok && ends_inside(full.artists[i], sizeof full.artists[i]) &&
		     ends_inside(full.artist_ids[i], sizeof full.artist_ids[i]);
	return ok && record.num_artists >= 0 && record.num_artists <= qarn::qarn_track::MAX_ARTISTS &&
	       record.duration_ms >= qarn::MIN_TRACK_DURATION_MS;
}

void read_one(memory_db &db, const nlohmann::json &node)
{
	qarn::qarn_track_full full;
	const qarn::ret_t ret = qarn::parse_graphql_track(full, node, db, 1);
	if (ret) {
		FUZZ_CHECK(ret->get_code() == qarn::FAIL_BAD_DATA);
		return;
	}
	FUZZ_CHECK(full.index_record != nullptr && full.index_record->id == full.id);
	// is_object() comes first because value() throws on any other type; a missing id reads as an
	// empty text and has to equal the stored id too.
	FUZZ_CHECK(node.is_object() && node.value("id", std::string()) == full.id.view());
	FUZZ_CHECK(well_formed(full, *full.index_record));
	// Taken after the first read and compared as a difference, since the database may already hold
	// saves from earlier elements of an array. The second read passes 2 where the first passed 1,
	// so that change alone must not cause a save either.
	const int writes = db.writes;
	qarn::qarn_track_full again;
	FUZZ_CHECK(!qarn::parse_graphql_track(again, node, db, 2));
	FUZZ_CHECK(db.writes == writes);
}

} // namespace fuzz_catalogue_track

FUZZ_TARGET(catalogue_track)
{
	using namespace fuzz_catalogue_track;
	const nlohmann::json parsed = qarn::nlohmann_parse(data, false);
	if (parsed.is_discarded())
		return;
	// Fresh for each input, so a result depends on that input alone; the elements of one array
	// share it, and a repeated id meets the record left by the earlier element.
	memory_db db;
	// A lone value of any type, a number or null included, is read as if it were a track.
	if (!parsed.is_array()) {
		read_one(db, parsed);
		return;
	}
	for (const nlohmann::json &node : parsed)
		read_one(db, node);
}
