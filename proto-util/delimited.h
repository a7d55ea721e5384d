#pragma once

#include "util/ret_value.h"

#include <cstdint>
#include <iosfwd>

namespace google::protobuf {
class Message;
}

namespace qarn {

// Length-delimited records: the message's byte count as a base-128 varint,
// then the message. The session file and the unscrobbled-entries files are
// sequences of them.

// Writes one record, text that is not UTF-8 cleaned (see
// serialize_with_clean_text). FAIL_WRITE_FILE "Error serialize proto message
// to ostream".
[[nodiscard]] ret_t qarn_serialize_from(const google::protobuf::Message &message, std::ostream &out);

// Reads one record. FAIL_END_OF_FILE "Reached end of protobuf file" when the
// stream ends before the record; FAIL_READ_FILE "Failed to read proto message
// from stream" for anything else (a record cut short, one that does not parse).
[[nodiscard]] ret_t qarn_deserialize_to(google::protobuf::Message &message, std::istream &in);

enum class delimited_read_status {
	record,    // the message holds the record
	end,       // the stream ended before the record
	truncated, // the stream ended inside the record
	bad_size,  // the byte count is not a varint below 2 GiB: no framing after it
	bad_record // the record is whole but does not parse; the stream is past it
};

// Reads one record from the stream's current position, reading nothing past
// it; adds the bytes taken from the stream to *consumed.
delimited_read_status read_delimited(google::protobuf::Message &message, std::istream &in,
				     uint64_t &consumed);

} // namespace qarn
