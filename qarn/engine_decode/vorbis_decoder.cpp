#include "qarn/engine_decode/vorbis_decoder.h"

#include <algorithm>
#include <cstring>

namespace qarn {
namespace {

// A real stream starts with its first page; this much of something else
// means it is not Ogg at all, and waiting for more would only fill memory.
constexpr size_t MAX_BYTES_BEFORE_FIRST_PAGE = 64 * 1024;
constexpr int MAX_CHANNELS = 8;

// Tremor's samples carry 9 fractional bits more than 16-bit PCM.
inline int16_t to_pcm16(ogg_int32_t value) noexcept
{
	return static_cast<int16_t>(std::clamp<ogg_int32_t>(value >> 9, -32768, 32767));
}

// Tremor's channels, one array each, into interleaved 16-bit frames. Stereo,
// the common case, has a loop of its own that the compiler runs on vector
// lanes.
void interleave(ogg_int32_t *const *pcm, size_t channels, size_t frames, int16_t *out) noexcept
{
	if (channels == 2) {
		const ogg_int32_t *__restrict left = pcm[0];
		const ogg_int32_t *__restrict right = pcm[1];
		int16_t *__restrict dst = out;
		for (size_t i = 0; i < frames; ++i) {
			dst[2 * i] = to_pcm16(left[i]);
			dst[2 * i + 1] = to_pcm16(right[i]);
		}
		return;
	}
	for (size_t ch = 0; ch < channels; ++ch) {
		int16_t *dst = out + ch;
		for (size_t i = 0; i < frames; ++i, dst += channels)
			*dst = to_pcm16(pcm[ch][i]);
	}
}

} // namespace

vorbis_decoder::vorbis_decoder()
{
	ogg_sync_init(&sync_);
	vorbis_info_init(&info_);
	vorbis_comment_init(&comment_);
}

vorbis_decoder::~vorbis_decoder()
{
	if (synthesis_ready_) {
		vorbis_block_clear(&block_);
		vorbis_dsp_clear(&dsp_);
	}
	vorbis_comment_clear(&comment_);
	vorbis_info_clear(&info_);
	if (stream_ready_)
		ogg_stream_clear(&stream_);
	ogg_sync_clear(&sync_);
}

pcm_format vorbis_decoder::format() const noexcept
{
	if (!format_known())
		return {};
	return {info_.channels, static_cast<int32_t>(info_.rate)};
}

std::optional<std::string> vorbis_decoder::comment(const char *tag) const
{
	if (!format_known())
		return std::nullopt;
	// Tremor's query takes non-const pointers but changes nothing.
	const char *value = vorbis_comment_query(const_cast<vorbis_comment *>(&comment_), const_cast<char *>(tag), 0);
	if (value == nullptr)
		return std::nullopt;
	return std::string(value);
}

ret_t vorbis_decoder::fail(ret_t reason)
{
	stage_ = stage::FAILED;
	failure_ = reason;
	return reason;
}

ret_t vorbis_decoder::feed(std::span<const uint8_t> bytes)
{
	if (stage_ == stage::FAILED)
		return failure_;
	if (bytes.empty() || stage_ == stage::DONE)
		return {};
	char *buffer = ogg_sync_buffer(&sync_, static_cast<long>(bytes.size()));
	if (!buffer)
		return fail(QARN_RET(FAIL_MALLOC, "No room for %zu bytes of Ogg data", bytes.size()));
	std::memcpy(buffer, bytes.data(), bytes.size());
	ogg_sync_wrote(&sync_, static_cast<long>(bytes.size()));
	if (!stream_ready_)
		bytes_before_headers_ += bytes.size();
	return {};
}

int vorbis_decoder::next_packet()
{
	for (;;) {
		if (stream_ready_) {
			const int got = ogg_stream_packetout(&stream_, &packet_);
			if (got == 1)
				return 1;
			// A gap from a lost page: the packets after it still decode.
			if (got < 0)
				continue;
			if (last_page_seen_)
				return -1;
		}
		ogg_page page;
		const int paged = ogg_sync_pageout(&sync_, &page);
		if (paged == 0)
			return 0;
		if (paged < 0)
			continue;
		if (!stream_ready_) {
			if (!ogg_page_bos(&page))
				continue;
			ogg_stream_init(&stream_, ogg_page_serialno(&page));
			stream_ready_ = true;
		}
		// Pages of other logical streams (a chained or multiplexed file)
		// are not this track's.
		if (ogg_stream_pagein(&stream_, &page) < 0)
			continue;
		if (ogg_page_eos(&page))
			last_page_seen_ = true;
	}
}

ret_t vorbis_decoder::read_headers()
{
	while (headers_ < 3) {
		const int got = next_packet();
		if (got == 0) {
			if (!stream_ready_ && bytes_before_headers_ > MAX_BYTES_BEFORE_FIRST_PAGE)
				return fail(QARN_RET(FAIL_DECODER_OPEN, "No Ogg page in the first %zu bytes",
						     bytes_before_headers_));
			if (input_ended_)
				return fail(QARN_RET(FAIL_DECODER_OPEN, "Stream ends before its Vorbis headers"));
			return {};
		}
		if (got < 0)
			return fail(QARN_RET(FAIL_DECODER_OPEN, "Stream ends inside its Vorbis headers"));
		if (vorbis_synthesis_headerin(&info_, &comment_, &packet_) != 0)
			return fail(QARN_RET(FAIL_DECODER_OPEN, "Header %d is not a Vorbis header", headers_));
		++headers_;
	}
	// The rate is stored as 32 bits unsigned: one above the playable range
	// would turn negative as the engine's signed rate.
	if (info_.channels < 1 || info_.channels > MAX_CHANNELS || info_.rate <= 0 || info_.rate > MAX_DECODED_RATE)
		return fail(QARN_RET(FAIL_DECODER_OPEN, "Unplayable Vorbis format: %d channels at %ld Hz",
				     info_.channels, info_.rate));
	if (vorbis_synthesis_init(&dsp_, &info_) != 0)
		return fail(QARN_RET(FAIL_DECODER_OPEN, "Vorbis decoder refused the stream's setup"));
	vorbis_block_init(&dsp_, &block_);
	synthesis_ready_ = true;
	stage_ = stage::AUDIO;
	return {};
}

ret_t vorbis_decoder::decode(std::span<int16_t> out, size_t &produced)
{
	produced = 0;
	if (stage_ == stage::FAILED)
		return failure_;
	if (stage_ == stage::HEADERS) {
		if (ret_t ret = read_headers())
			return ret;
		if (stage_ != stage::AUDIO)
			return {};
	}
	if (stage_ == stage::DONE)
		return {};
	const size_t channels = static_cast<size_t>(info_.channels);
	const size_t room = out.size() / channels;
	size_t frames = 0;
	while (frames < room) {
		ogg_int32_t **pcm = nullptr;
		const int ready = vorbis_synthesis_pcmout(&dsp_, &pcm);
		if (ready > 0) {
			const size_t take = std::min(room - frames, static_cast<size_t>(ready));
			interleave(pcm, channels, take, out.data() + frames * channels);
			vorbis_synthesis_read(&dsp_, static_cast<int>(take));
			frames += take;
			continue;
		}
		const int got = next_packet();
		if (got == 1) {
			// A damaged packet is dropped, as a player would skip it.
			if (vorbis_synthesis(&block_, &packet_) == 0)
				vorbis_synthesis_blockin(&dsp_, &block_);
			continue;
		}
		if (got < 0) {
			stage_ = stage::DONE;
			break;
		}
		if (input_ended_ && frames == 0)
			return fail(QARN_RET(FAIL_DECODER_READ, "Ogg stream ends before its last page"));
		break;
	}
	produced = frames * channels;
	return {};
}

} // namespace qarn
