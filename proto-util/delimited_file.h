#pragma once

#include "util/ret_value.h"

#include <cstdint>
#include <fstream>
#include <string>

namespace google::protobuf {
class Message;
}

namespace qarn {

// A file of delimited records that is appended to and read back later, such
// as the unscrobbled-entries files. A power cut during an append can leave
// the last record cut short; neither side may stall on it: the reader drops
// it as the end of the file, and the writer cuts it off before it appends, so
// that its byte count cannot swallow the records written after it.

class delimited_file_reader {
public:
	// Opens the file and skips the `offset` bytes already taken from it.
	// FAIL_OPEN_FILE when it cannot be opened.
	[[nodiscard]] ret_t open(const std::string &path, uint64_t offset);

	// Reads the next record.
	// FAIL_END_OF_FILE "Reached end of protobuf file": the file is used up.
	//   A record the file ends inside, or a byte count that cannot be one,
	//   is dropped with a WARN; position() is then the file's length.
	// FAIL_READ_FILE "Failed to read proto message from stream": a whole
	//   record that does not parse; position() is past it, so the next call
	//   goes on with the record after it.
	[[nodiscard]] ret_t read(google::protobuf::Message &message);

	// Bytes consumed from the start of the file, the skipped ones included.
	uint64_t position() const noexcept { return position_; }

	void close() { in_.close(); }

private:
	std::string path_;
	std::ifstream in_;
	uint64_t size_ = 0;
	uint64_t position_ = 0;
};

// The start of the first record at or after offset, found by walking the
// byte counts from the start of the file: an offset that came from
// elsewhere (a state file older than the records) resumes at a whole record,
// never inside one. The file's length when none starts there.
[[nodiscard]] ret_t delimited_file_record_start(const std::string &path, uint64_t offset, uint64_t &start);

// Cuts off a record that the file ends inside, left by an interrupted append;
// *whole_length gets the length of the whole records. A missing file is
// empty. Only the framing is checked, not whether records parse. Call it only
// while no other append to the file is in flight: it would cut that one.
[[nodiscard]] ret_t delimited_file_cut_torn_tail(const std::string &path, uint64_t *whole_length = nullptr);

// Opens the file for appending records after cutting off a torn last record.
// FAIL_OPEN_FILE when it cannot be opened.
[[nodiscard]] ret_t delimited_file_open_append(const std::string &path, std::ofstream &out);

} // namespace qarn
