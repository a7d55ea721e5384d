#pragma once

// One track file given to the render host: what the player needs to know of
// it before it plays, read from its Vorbis headers and its last Ogg page.
// The file itself is read again, in pieces, when it goes into the cache.

#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qarn::render {

struct track_file {
	// The file name without ".ogg".
	std::string id;
	std::string path;
	// The bytes the player takes: the whole file, or, for a file cut short,
	// the file up to the end of its last whole page.
	int64_t size = 0;
	duration_ns duration = 0;
	int32_t sample_rate = 0;
	int32_t channels = 0;
	// LUFS, from the Vorbis comment LOUDNESS; none without one.
	std::optional<double> loudness;
	// A file cut short has its last whole page marked as the stream's end,
	// so it plays to there and ends like a whole track: those bytes stand
	// in for the file's own at last_page_offset. Empty for a whole file.
	int64_t last_page_offset = 0;
	std::vector<uint8_t> last_page;

	bool cut_short() const noexcept { return !last_page.empty(); }
};

// The largest file the cache's audio header can describe.
inline constexpr size_t MAX_TRACK_BYTES = 256 * 1024 * 1024;

// Reads the file's headers and its end, without decoding its audio: the
// duration is the last granule position of its Vorbis stream.
// FAIL_NOT_FOUND when it cannot be read, FAIL_BAD_DATA when it is no Ogg
// Vorbis, holds no audio or its LOUDNESS is no number, FAIL_PARAM when its
// name makes no track id.
[[nodiscard]] ret_t read_track_file(const std::string &path, track_file &out);

// Copies the bytes of track at [offset, offset + out.size()) as the player
// takes them (the marked last page of a file cut short in place of its
// own); in is the file opened for reading.
[[nodiscard]] ret_t read_track_bytes(const track_file &track, std::FILE *in, int64_t offset, std::span<uint8_t> out);

// Refuses two files of different paths that would be the same track.
[[nodiscard]] ret_t check_distinct_ids(const std::vector<track_file> &tracks);

// The LUFS value of a LOUDNESS comment: a finite number in a plausible range.
[[nodiscard]] ret_t parse_loudness(const std::string &text, double &out);

} // namespace qarn::render
