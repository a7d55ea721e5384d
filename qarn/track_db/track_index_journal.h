#pragma once

// Threads: a journal is used by one thread at a time, the loop or the disk
// worker a write-back hands it to; track_db_disk's mutex is held meanwhile.
// The record helpers are pure and safe anywhere.

#include "qarn/track/track.h"
#include "util/ret_value.h"
#include "util/unique_fd.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// What a journal belongs to: the track index file it was started on, by its
// length and the CRC-32 of its bytes. A journal of another index (one
// written whole since, by a compaction or a fold whose journal reset did not
// happen) is not read.
struct track_index_identity {
	int64_t size = -1;
	uint32_t crc = 0;

	static track_index_identity of(std::string_view bytes);
	bool operator==(const track_index_identity &) const = default;
};

// The index records' byte form (qarn_track's), one after the other.
void append_index_record(std::string &out, const qarn_track &record);
// Reads records from bytes until the first that does not read whole; the
// bytes it took go to *consumed.
void parse_index_records(std::string_view bytes, std::vector<qarn_track> &out, size_t *consumed);

// The track index's journal, beside the index file: the index records
// changed since the index was written whole, appended in frames, so a
// write-back costs the records that changed, not the whole index.
//
// | header (24 bytes): magic "TKJN", version 1, the index's size (8 bytes)
// |   and CRC-32, the CRC-32 of these 20 bytes
// | frames: magic "TKJF", payload length, CRC-32 of the payload, payload
// |   (index records)
//
// A frame is appended whole and then synced; a power cut within it leaves a
// torn tail (short, or failing its CRC), which reading takes for what it
// is: the end of the journal. The next append overwrites it.
class track_index_journal {
public:
	static constexpr uint32_t MAGIC = 0x4E4A4B54;       // "TKJN"
	static constexpr uint32_t FRAME_MAGIC = 0x464A4B54; // "TKJF"
	static constexpr int32_t VERSION = 1;
	static constexpr int64_t HEADER_SIZE = 24;
	static constexpr int64_t FRAME_HEADER_SIZE = 12;
	// Far above any frame a write-back makes (every record of a large index
	// changed at once); a length beyond it is damage.
	static constexpr uint32_t MAX_FRAME = 64u << 20;

	struct replay {
		// The records in the order they were appended; a later one of an id
		// replaces an earlier.
		std::vector<qarn_track> records;
		// Where the last whole frame ends (the header's end when none).
		int64_t end = 0;
		// Bytes after end that did not read as a whole frame.
		bool torn = false;
	};

	// Reads the journal at path when it belongs to base: false (and out
	// untouched) when it is missing, of another index, or its header does
	// not read.
	static bool read(const std::string &path, const track_index_identity &base, replay &out);
	// The bytes of one frame of the records.
	static std::string frame(std::string_view records);

	explicit track_index_journal(std::string path) : path_(std::move(path)) {}

	// Opens the journal to append at end, after what read found; a torn tail
	// is cut off there.
	[[nodiscard]] ret_t open_at(int64_t end, const track_index_identity &base);
	// Empties the journal and starts it on base. Synced only when asked: the
	// first append's sync takes the header with it.
	[[nodiscard]] ret_t reset(const track_index_identity &base, bool sync);
	// Writes the frame at the end and syncs it. A frame that could not be
	// written whole is cut off again, so what follows is read.
	[[nodiscard]] ret_t append(std::string_view frame);

	bool is_open() const noexcept { return fd_.is_valid(); }
	int64_t end() const noexcept { return end_; }
	const track_index_identity &base() const noexcept { return base_; }
	const std::string &path() const noexcept { return path_; }

private:
	ret_t open_file();

	std::string path_;
	unique_fd fd_;
	int64_t end_ = 0;
	track_index_identity base_;
};

} // namespace qarn
