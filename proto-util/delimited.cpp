#include "proto-util/delimited.h"

#include "proto-util/pack.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <climits>
#include <istream>
#include <ostream>

namespace qarn {

[[nodiscard]] ret_t qarn_serialize_from(const google::protobuf::Message &message, std::ostream &out)
{
	// Room for the longest prefix; the message goes behind it, the prefix is
	// filled in once its length is known. One write per record, so a stream
	// error never leaves a prefix without its message buffered.
	constexpr size_t MAX_PREFIX = 5;
	std::string record(MAX_PREFIX, '\0');
	if (!serialize_with_clean_text(message, record) || record.size() - MAX_PREFIX > INT_MAX)
		return QARN_RET(FAIL_WRITE_FILE, "Error serialize proto message to ostream");

	const auto size = static_cast<uint32_t>(record.size() - MAX_PREFIX);
	const size_t prefix_length = google::protobuf::io::CodedOutputStream::VarintSize32(size);
	const size_t first = MAX_PREFIX - prefix_length;
	google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
		size, reinterpret_cast<uint8_t *>(record.data() + first));

	out.write(record.data() + first, static_cast<std::streamsize>(record.size() - first));
	if (!out)
		return QARN_RET(FAIL_WRITE_FILE, "Error serialize proto message to ostream");
	return {};
}

delimited_read_status read_delimited(google::protobuf::Message &message, std::istream &in,
				     uint64_t &consumed)
{
	uint32_t size = 0;
	for (int i = 0;; ++i) {
		const int c = in.get();
		if (c == std::char_traits<char>::eof())
			return i == 0 ? delimited_read_status::end : delimited_read_status::truncated;
		++consumed;
		if (i == 4 && (c & 0xF8) != 0)
			return delimited_read_status::bad_size; // 2 GiB or more, or longer than 5 bytes
		size |= static_cast<uint32_t>(c & 0x7F) << (7 * i);
		if ((c & 0x80) == 0)
			break;
	}

	// Read in steps, so that a garbage byte count in a short stream costs no
	// more memory than the stream holds.
	constexpr size_t STEP = 64 * 1024;
	std::string payload;
	while (payload.size() < size) {
		const size_t old_size = payload.size();
		const size_t want = std::min<size_t>(STEP, size - old_size);
		payload.resize(old_size + want);
		in.read(payload.data() + old_size, static_cast<std::streamsize>(want));
		const auto got = static_cast<size_t>(in.gcount());
		consumed += got;
		if (got != want)
			return delimited_read_status::truncated;
	}

	if (!message.ParseFromString(payload))
		return delimited_read_status::bad_record;
	return delimited_read_status::record;
}

[[nodiscard]] ret_t qarn_deserialize_to(google::protobuf::Message &message, std::istream &in)
{
	uint64_t consumed = 0;
	switch (read_delimited(message, in, consumed)) {
	case delimited_read_status::record:
		return {};
	case delimited_read_status::end:
		return QARN_RET(FAIL_END_OF_FILE, "Reached end of protobuf file");
	default:
		return QARN_RET(FAIL_READ_FILE, "Failed to read proto message from stream");
	}
}

} // namespace qarn
