/*
 * Parses a WAVE stream that arrives in pieces of any size. feed gathers bytes in held_, and decode
 * first walks the chunks through read_header, then copies samples out, with read_ marking how far
 * the held bytes are used up. A failure is kept and returned by each later feed or decode.
 */
#include "qarn/engine_decode/pcm_decoder.h"

#include <algorithm>
#include <cstring>

namespace qarn {
namespace {

// Chunks before the samples (tags, cue lists) are skipped up to this much.
constexpr size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xfffe;

// The top byte is cast before its shift, since shifting 0x80 or more by 24 would not fit an int.
uint32_t le32(const uint8_t *p) noexcept
{
	return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const uint8_t *p) noexcept
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

ret_t pcm_decoder::fail(ret_t reason)
{
	failure_ = reason;
	return reason;
}

ret_t pcm_decoder::feed(std::span<const uint8_t> bytes)
{
	if (failure_)
		return failure_;
	// Keeps the held bytes at the vector's front, so it never grows past
	// one feed plus a partial sample.
	if (read_ > 0) {
		held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(read_));
		read_ = 0;
	}
	held_.insert(held_.end(), bytes.begin(), bytes.end());
	return {};
}

// read_ moves only past whole chunks, so one cut off by the end of a feed is read again from its
// start on the next call.
ret_t pcm_decoder::read_header()
{
	for (;;) {
		const size_t left = held_.size() - read_;
		const uint8_t *p = held_.data() + read_;
		if (!riff_seen_) {
			if (left < 12)
				break;
			if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
				return fail(QARN_RET(FAIL_DECODER_OPEN, "PCM stream is not RIFF WAVE"));
			riff_seen_ = true;
			read_ += 12;
			header_bytes_ += 12;
			continue;
		}
		if (left < 8)
			break;
		const uint32_t size = le32(p + 4);
		if (std::memcmp(p, "data", 4) == 0) {
			if (!fmt_seen_)
				return fail(QARN_RET(FAIL_DECODER_OPEN, "PCM data before its format"));
			read_ += 8;
			data_left_ = (size == 0 || size == UINT32_MAX) ? -1 : size;
			in_data_ = true;
			return {};
		}
		// The declared size is tested before the chunk has arrived, so an oversized one fails
		// without being gathered.
		if (header_bytes_ + 8 + size > MAX_HEADER_BYTES)
			return fail(QARN_RET(FAIL_DECODER_OPEN, "PCM header longer than %zu bytes", MAX_HEADER_BYTES));
		// Chunks are padded to an even length.
		const size_t whole = 8 + size + (size & 1);
		if (left < whole)
			break;
		if (std::memcmp(p, "fmt ", 4) == 0) {
			if (size < 16)
				return fail(QARN_RET(FAIL_DECODER_OPEN, "PCM format chunk of %u bytes", size));
			const uint16_t tag = le16(p + 8);
			const uint16_t bits = le16(p + 22);
			// A rate of 2^31 or more turns negative in the cast and fails the lower bound below.
			format_ = {le16(p + 10), static_cast<int32_t>(le32(p + 12))};
			if ((tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_EXTENSIBLE) || bits != 16 ||
			    format_.channels < 1 || format_.channels > 8 || format_.sample_rate < 1000 ||
			    format_.sample_rate > MAX_DECODED_RATE)
				return fail(QARN_RET(FAIL_DECODER_OPEN,
						     "Unplayable PCM format: tag %u, %u bits, %d channels at %d Hz", tag,
						     bits, format_.channels, format_.sample_rate));
			fmt_seen_ = true;
		}
		read_ += whole;
		header_bytes_ += whole;
	}
	if (input_ended_)
		return fail(QARN_RET(FAIL_DECODER_OPEN, "PCM stream ends before its samples"));
	return {};
}

ret_t pcm_decoder::decode(std::span<int16_t> out, size_t &produced)
{
	produced = 0;
	if (failure_)
		return failure_;
	if (done_)
		return {};
	if (!in_data_) {
		if (ret_t ret = read_header())
			return ret;
		if (!in_data_)
			return {};
	}
	const size_t frame_bytes = 2 * static_cast<size_t>(format_.channels);
	size_t bytes = held_.size() - read_;
	if (data_left_ >= 0)
		bytes = std::min(bytes, static_cast<size_t>(data_left_));
	// Whole frames only: for stereo, 10 held bytes and ample room give 8 bytes, 4 values, and 2
	// bytes wait for the next feed.
	bytes = std::min(bytes / frame_bytes, out.size() / format_.channels) * frame_bytes;
	const uint8_t *p = held_.data() + read_;
	for (size_t i = 0; i < bytes / 2; ++i)
		out[i] = static_cast<int16_t>(le16(p + 2 * i));
	read_ += bytes;
	if (data_left_ >= 0)
		data_left_ -= static_cast<int64_t>(bytes);
	produced = bytes / 2;
	if (data_left_ == 0) {
		done_ = true;
	} else if (produced == 0 && input_ended_) {
		// A known size with bytes still due is a failure; with an unknown size the end of input is
		// the end of the track, and a partial frame is dropped.
		if (data_left_ > 0)
			return fail(QARN_RET(FAIL_DECODER_READ, "PCM stream ends %lld bytes before its end",
					     static_cast<long long>(std::max<int64_t>(data_left_, 0))));
		done_ = true;
	}
	return {};
}

} // namespace qarn
