// The collection's track list in its track file.

#include "qarn/app.h"
#include "qarn/collection/collection_file.h"
#include "qarn/collection_db/collection.h"
#include "qarn/config.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/base_file.h"
#include "util/file_ops.h"

#include <cstdint>

namespace qarn {

namespace {

// The whole file; FAIL_MISS_FILE when there is none.
ret_t read_whole_file(const std::string &path, std::string &out)
{
	qarn_base_file file;
	if (ret_t ret = file.open(path, qarn_file_mode::READ))
		return ret;
	const int64_t size = file.get_size();
	// read() takes a 32-bit length, so a larger file is refused here; a 3 GiB file would not fit
	// the cast below.
	if (size < 0 || size > INT32_MAX)
		return QARN_RET(FAIL_READ_FILE, "Cannot take the size of '%s'", path);
	if (ret_t ret = file.seek_to(0))
		return ret;
	out.resize(static_cast<size_t>(size));
	if (size > 0) {
		if (ret_t ret = file.read(out.data(), static_cast<int32_t>(size)))
			return ret;
	}
	return file.close();
}

// save_data writes this value into the file and read_data_file hands it to the parser, so both
// have to take it from here. Without a soundzone module both sides use 0.
int32_t current_content_provider(qarn_soundzone_interface *soundzone)
{
	return soundzone != nullptr ? soundzone->get_content_provider() : 0;
}

} // namespace

std::string qarn_collection::get_data_file_name() const
{
	return collection_file_name(id);
}

// Saving, loading and deleting all build their path here, which keeps them on the same file.
std::string qarn_collection::get_data_file_path() const
{
	const std::string dir =
		peers.app != nullptr ? peers.app->get_config().get_string("diskcache_dir", nullptr) : std::string();
	return dir + "/" + get_data_file_name();
}

ret_t qarn_collection::save_data()
{
	const std::string path = get_data_file_path();
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
		.append_cstr("Saving collection data with ")
		.append_kv({"num_tracks", num_tracks})
		.append_cstr(" tracks to disk: ")
		.append_kv({"file", path});
	// Only the ids go to disk; the rest of each entry is rebuilt on load. The list is taken as it
	// stands in memory, so it has to be loaded before a save. The snapshot hash stored beside it
	// is what mark_stale_data_file compares later.
	std::vector<qarn_track_id> ids;
	ids.reserve(tracks.size());
	for (const collection_entry &entry : tracks)
		ids.push_back(entry.track_id);
	return write_collection_file(path, current_content_provider(peers.soundzone), snapshot_id_hash, ids);
}

ret_t qarn_collection::delete_data_file()
{
	return checked_unlink(get_data_file_path());
}

ret_t qarn_collection::load_data(bool fetch_if_needed, qarn_ffl caller)
{
	QARN_LOG(LOG_COLLECTION, log_severity::INFO)
		.append_cstr("Collection:")
		.append_string(id)
		.append_cstr(" with name:")
		.append_string(title)
		.append_cstr(" load_data:")
		.append_uint(fetch_if_needed ? 1 : 0)
		.append_cstr(" at:")
		.append_ffl(caller);
	ret_t result;
	time_last_loaded = qarn_now();
	// The track file is tried only while load_attempted is unset; later calls skip the disk and
	// can at most start a fetch.
	if (!load_attempted) {
		bool usable = false;
		result = read_data_file(fetch_if_needed, caller, usable);
		// Without a usable file the header can't vouch for a list. Clearing valid_header also
		// makes the condition below true for a registered, idle collection, so one call goes from
		// a missing file to a scheduled fetch.
		if (!usable) {
			snapshot_id_hash = 0;
			valid_header = false;
		}
	}
	if (fetch_if_needed && !valid_header && registered && !is_fetching()) {
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("Did not have a valid collection, so starting a header fetch");
		if (peers.task_manager != nullptr)
			result = ret_chain(result,
					   peers.task_manager->run_in_if_not_failed(fetch_task.name, NS_PER_MS, QARN_FFL));
	}
	load_attempted = true;
	return result;
}

ret_t qarn_collection::read_data_file(bool fetch_if_needed, qarn_ffl caller, bool &usable)
{
	const std::string path = get_data_file_path();
	std::string bytes;
	if (ret_t ret = read_whole_file(path, bytes)) {
		// A missing file is the normal state of a collection not saved yet: it returns success
		// with usable still false. Other read errors go to the caller and leave the file in place.
		if (ret->get_code() != FAIL_MISS_FILE)
			return ret;
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("File not found: ")
			.append_kv({"file", path})
			.append_cstr(", skipping");
		return {};
	}
	collection_file_contents contents;
	if (ret_t refused = parse_collection_file(bytes, path, current_content_provider(peers.soundzone), contents)) {
		// A file the parser refuses is removed so that the next load doesn't meet it again. The
		// caller gets the parser's reason; a failed unlink is only logged.
		if (ret_t gone = checked_unlink(path))
			QARN_LOG_FAILURE(gone, LOG_CORVO, log_severity::ERROR);
		return refused;
	}
	// Set before the list is taken: an error from take_data_file reaches the caller of load_data,
	// but doesn't make it clear the header state.
	usable = true;
	return take_data_file(contents, path, fetch_if_needed, caller);
}

ret_t qarn_collection::take_data_file(const collection_file_contents &contents, const std::string &path,
				      bool fetch_if_needed, qarn_ffl caller)
{
	ret_t result;
	int32_t missing = contents.unreadable;
	if (missing > 0)
		QARN_LOG(LOG_COLLECTION, log_severity::ERROR)
			.append_cstr("Unreadable track records in ")
			.append_kv({"file", path})
			.append_cstr(": ")
			.append_kv({"missing", missing});
	// Swapping with an empty vector gives the old capacity back, which clear() would keep;
	// get_memory_usage counts capacity.
	std::vector<collection_entry>().swap(tracks);
	tracks.reserve(contents.ids.size());
	for (const qarn_track_id &track_id : contents.ids) {
		qarn_track *track = nullptr;
		// An id the track database can't resolve is dropped and counted, on top of the records the
		// parser couldn't read.
		if (peers.track_db == nullptr || peers.track_db->get(track_id, &track) || track == nullptr) {
			++missing;
			continue;
		}
		tracks.push_back({track_id, false});
	}
	num_tracks = static_cast<int32_t>(tracks.size());
	if (num_tracks == 0 && num_tracks_expected != 0) {
		QARN_LOG(LOG_COLLECTION, log_severity::WARN)
			.append_cstr("Expected")
			.append_kv({"num_tracks", num_tracks_expected})
			.append_cstr(" in collection ")
			.append_kv({"collection_id", id})
			.append_cstr(" but got zero.");
		mark_bad();
		result = QARN_RET(FAIL_MISS_DATA, "Expected to have tracks to load but got none");
	}
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
		.append_cstr("Loaded collection data from disk! Requested by: ")
		.append_kv({"ffl", caller.to_string()})
		.append_cstr(", title: ")
		.append_kv({"collection", title})
		.append_cstr(", header num_track: ")
		.append_kv({"new_num_tracks", contents.header.track_count})
		.append_cstr(", actual: ")
		.append_kv({"num_tracks", num_tracks})
		.append_cstr(", missing: ")
		.append_kv({"missing", missing})
		.append_cstr(", tracks: ")
		.append_kv({"file", path});
	// A list that lost every track doesn't count as loaded, while a stored empty one does. Three
	// ids with one unknown give num_tracks 2 and missing 1: loaded. Three unknown ids give 0 and
	// 3: not loaded. An empty file gives 0 and 0: loaded.
	set_tracks_loaded(!(num_tracks == 0 && missing > 0));
	needs_recompute = true;
	if (fetch_if_needed && valid_header)
		mark_stale_data_file(contents, missing);
	return result;
}

// Called only with a valid header, so snapshot_id_hash is the header's snapshot to compare
// against. Lost tracks are checked first, because then even a matching hash doesn't mean a
// complete list.
void qarn_collection::mark_stale_data_file(const collection_file_contents &contents, int32_t missing)
{
	if (missing > 0) {
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_kv({"missing", missing})
			.append_cstr(" tracks in on-disk collection '")
			.append_kv({"collection", id})
			.append_cstr("' missing in track db. Clearing snapshot_id and restarting fetch.");
		mark_bad();
	} else if (contents.header.snapshot_hash != snapshot_id_hash) {
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("Snapshot ID mismatch, markin on-disk collection contents as needing fetch: ")
			.append_kv({"collection", id})
			.append_cstr("( ")
			.append_kv({"data_snapshot", snapshot_id_hash})
			.append_cstr(" vs ")
			.append_kv({"header_snapshot", contents.header.snapshot_hash})
			.append_cstr(")");
		mark_bad();
	}
}

} // namespace qarn
