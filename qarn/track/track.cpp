#include "qarn/track/track.h"

#include "qarn/log/log.h"
#include "qarn/util/random.h"
#include "util/file_string.h"
#include "util/string.h"

#include <json-c/json.h>

#include <fmt/format.h>

namespace qarn {
namespace {

// Old records kept times in seconds; the conversion goes through a double as
// it always did. A value whose nanoseconds do not fit is refused instead of
// wrapping into some other time.
ret_t read_seconds_as_ns(qarn_file_interface &file, const char *what, int64_t &out)
{
	int64_t seconds;
	if (ret_t ret = read_field(file, seconds))
		return ret;
	const double ns = static_cast<double>(seconds) * 1e9;
	if (!(ns > -9.2e18 && ns < 9.2e18))
		return refuse_field(what, seconds, file);
	out = static_cast<int64_t>(ns);
	return {};
}

} // namespace

time_point_ns qarn_track::recently_prefetched_until() const
{
	const int64_t k = static_cast<int64_t>((global_random().next_uint32() & 0x7FFFFFFFu) % 6);
	if ((flags & track_flag::PERMA_FAIL) != 0)
		return time_prefetched + (6000 + k * 1200) * NS_PER_SEC;
	return time_prefetched + (300 + k * 60) * NS_PER_SEC;
}

void qarn_track::mark_synced(time_point_ns time) noexcept
{
	time_synced = time;
	flags &= ~track_flag::SYNC_DIRTY;
}

json_ptr qarn_track::flags_json() const
{
	json_ptr array(json_object_new_array());
	for (const auto &[mask, name] : track_flag_names().entries)
		if ((flags & mask) != 0)
			json_object_array_add(array.get(), json_object_new_string(name.c_str()));
	return array;
}

std::string qarn_track::flags_html() const
{
	std::string html;
	for (const auto &[mask, name] : track_flag_names().entries)
		if ((flags & mask) != 0)
			html += fmt::format("<span class='label'>{}</span>", name);
	return html;
}

ret_t qarn_track::serialize(qarn_file_interface &file) const
{
	std::string bytes;
	bytes.reserve(SERIALIZED_BASE_SIZE + etag.size());
	put_field(bytes, MAGIC);
	put_field(bytes, VERSION);
	id.append_field(bytes);
	put_field(bytes, num_artists);
	put_field(bytes, artist_hashes);
	put_field(bytes, album_hash);
	if (etag.size() > static_cast<size_t>(max_string_record_length))
		return QARN_RET(FAIL_BAD_DATA, "Entity tag of %d bytes is too long for track '%s'", etag.size(),
				id.c_str());
	put_field(bytes, static_cast<int32_t>(etag.size()));
	bytes += etag;
	put_field(bytes, time_reserved);
	put_field(bytes, time_prefetched);
	put_field(bytes, time_played);
	put_field(bytes, time_synced);
	put_field(bytes, duration_ms);
	put_field(bytes, disk_offset);
	put_field(bytes, flags);
	put_field(bytes, recognizability);
	put_field(bytes, offline_size_kib);
	return file.write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

ret_t qarn_track::unserialize(qarn_file_interface &file)
{
	uint32_t magic;
	int32_t version;
	if (ret_t ret = read_field(file, magic))
		return ret;
	if (ret_t ret = read_field(file, version))
		return ret;
	if (magic != MAGIC) {
		QARN_LOG(LOG_TRACKDB, log_severity::ERROR)
			.append_cstr("Reading legacy or corrupted track_index without magic, will fail the track loading");
		return QARN_RET(FAIL, "unsupported legacy version without index magic, will fail the track reading.");
	}
	if (version <= 0)
		return QARN_RET(FAIL, "Unsupported old track_index version %d min %d", version, 1);
	if (version > VERSION)
		return QARN_RET(FAIL, "Unsupported new track_index version %d max %d", version, VERSION);

	if (ret_t ret = id.unserialize(file))
		return ret;
	int32_t artists;
	if (ret_t ret = read_field(file, artists))
		return ret;
	// Every user loops over the first num_artists hashes.
	if (artists < 0 || artists > MAX_ARTISTS)
		return refuse_field("Index record num_artists", artists, file);
	num_artists = artists;
	if (ret_t ret = read_field(file, artist_hashes))
		return ret;
	if (ret_t ret = read_field(file, album_hash))
		return ret;
	if (version >= 7) {
		if (ret_t ret = read_string(file, etag))
			return ret;
		if (ret_t ret = read_field(file, time_reserved))
			return ret;
	}
	if (version <= 3) {
		if (ret_t ret = read_seconds_as_ns(file, "Index record time_prefetched", time_prefetched))
			return ret;
	} else if (ret_t ret = read_field(file, time_prefetched)) {
		return ret;
	}
	if (version <= 2) {
		if (ret_t ret = read_seconds_as_ns(file, "Index record time_played", time_played))
			return ret;
	} else if (version == 3) {
		// These bytes held something else in that version.
		if (ret_t ret = skip_field(file, sizeof(int64_t)))
			return ret;
		time_played = 0;
	} else if (ret_t ret = read_field(file, time_played)) {
		return ret;
	}
	if (version >= 6)
		if (ret_t ret = read_field(file, time_synced))
			return ret;
	if (ret_t ret = read_field(file, duration_ms))
		return ret;
	if (ret_t ret = read_field(file, disk_offset))
		return ret;
	if (version >= 5) {
		if (ret_t ret = read_field(file, flags))
			return ret;
	} else {
		uint32_t low;
		if (ret_t ret = read_field(file, low))
			return ret;
		flags = low;
	}
	if (version >= 2)
		if (ret_t ret = read_field(file, recognizability))
			return ret;
	if (version >= 3)
		if (ret_t ret = read_field(file, offline_size_kib))
			return ret;
	return {};
}

} // namespace qarn
