#include "qarn/engine_decode/audio_decoder.h"
#include "tests/qarn/engine_decode/track_files.h"
#include "tests/support/tone.h"

#include <gtest/gtest.h>

#include <random>

namespace qarn::test {
namespace {

TEST(AudioDecoderTest, TonesDecodeWithTheirLengthRateChannelsAndFrequency)
{
	const content_type_t ogg = content_type_t::OGG_VORBIS;
	const content_type_t wav = content_type_t::PCM;
	const struct {
		tone_file file;
		content_type_t type;
		size_t chunk;
	} cases[] = {
		{{"ogg", 440, 2, 44100, 2}, ogg, 1000},
		// Each channel its own tone: a swap or a misplaced value shows.
		{{"ogg", 440, 1, 44100, 2, 1200}, ogg, 4096},
		{{"ogg", 1000, 1, 48000, 1}, ogg, 7},
		{{"ogg", 3000, 0.5, 22050, 2}, ogg, 65536},
		{{"wav", 440, 1, 44100, 2}, wav, 333},
		{{"wav", 2500, 0.5, 16000, 1}, wav, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file.kind + " " + std::to_string(c.file.freq) + " Hz, chunk " + std::to_string(c.chunk));
		const decoded out = decode_bytes(c.type, tone_bytes(c.file), c.chunk);
		ASSERT_FALSE(out.result) << ret_to_string(out.result);
		EXPECT_EQ(out.format, (pcm_format{c.file.channels, c.file.rate}));
		const size_t frames = out.pcm.size() / static_cast<size_t>(c.file.channels);
		EXPECT_EQ(frames, static_cast<size_t>(c.file.seconds * c.file.rate));
		// A tenth of a second from the middle, whole periods of the tone.
		const size_t count = static_cast<size_t>(c.file.rate / 10);
		for (int ch = 0; ch < c.file.channels; ++ch) {
			const double freq = c.file.freq_of(ch);
			EXPECT_GT(tone_snr_db(out.pcm, c.file.channels, ch, frames / 2, count, freq, c.file.rate), 20.0)
				<< "channel " << ch;
			EXPECT_NEAR(tone_level(out.pcm, c.file.channels, ch, frames / 2, count, freq, c.file.rate),
				    0.5 * 32767, 0.05 * 32767);
		}
	}
}

TEST(AudioDecoderTest, TypesThePlayerNeverPlaysAreRefusedByName)
{
	const struct {
		content_type_t type;
		ret_code_t code;
	} cases[] = {
		{content_type_t::M4A_AAC, T_FAIL_DECODER_BLACKLISTED}, {content_type_t::AAC, T_FAIL_DECODER_BLACKLISTED},
		{content_type_t::INVALID, T_FAIL_DECODER_BLACKLISTED}, {content_type_t::MP3, FAIL_UNSUPPORTED},
		{content_type_t::UNKNOWN, FAIL_UNSUPPORTED},           {content_type_t::OTHER, FAIL_UNSUPPORTED},
	};
	for (const auto &c : cases) {
		std::unique_ptr<audio_decoder> decoder;
		EXPECT_EQ(ret_code(make_audio_decoder(c.type, decoder)), c.code) << content_type_to_string(c.type);
		EXPECT_FALSE(decoder);
	}
}

TEST(AudioDecoderTest, BrokenStreamsFailWithAClearResultAfterTheirGoodAudio)
{
	// Long enough that one Ogg page is a small part of it.
	const std::vector<uint8_t> &ogg = tone_bytes({"ogg", 440, 10, 44100, 2});
	const std::vector<uint8_t> &wav = tone_bytes({"wav", 440, 1, 44100, 2});
	std::mt19937 random(7);
	std::vector<uint8_t> noise(200000);
	for (uint8_t &b : noise)
		b = static_cast<uint8_t>(random());
	std::vector<uint8_t> damaged = ogg;
	for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 40; ++i)
		damaged[i] ^= 0x5a;
	const auto head = [](const std::vector<uint8_t> &bytes, size_t n) {
		return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
	};

	const struct {
		const char *name;
		content_type_t type;
		std::vector<uint8_t> bytes;
		ret_code_t code;
		// Frames decoded before the failure, at least and at most.
		size_t min_frames, max_frames;
	} cases[] = {
		{"random bytes as ogg", content_type_t::OGG_VORBIS, noise, FAIL_DECODER_OPEN, 0, 0},
		{"random bytes as pcm", content_type_t::PCM, noise, FAIL_DECODER_OPEN, 0, 0},
		{"ogg cut in its headers", content_type_t::OGG_VORBIS, head(ogg, 100), FAIL_DECODER_OPEN, 0, 0},
		{"ogg cut half-way", content_type_t::OGG_VORBIS, head(ogg, ogg.size() / 2), FAIL_DECODER_READ, 3 * 44100, 5 * 44100},
		{"pcm cut half-way", content_type_t::PCM, head(wav, wav.size() / 2), FAIL_DECODER_READ, 22000, 22100},
		{"empty ogg", content_type_t::OGG_VORBIS, {}, FAIL_DECODER_OPEN, 0, 0},
		{"damaged ogg plays around the damage", content_type_t::OGG_VORBIS, damaged, T_OK, 8 * 44100, 10 * 44100},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const decoded out = decode_bytes(c.type, c.bytes, 4000);
		EXPECT_EQ(ret_code(out.result), c.code) << ret_to_string(out.result);
		EXPECT_GE(out.pcm.size() / 2, c.min_frames);
		EXPECT_LE(out.pcm.size() / 2, c.max_frames);
	}
}

// The CRC of an Ogg page: polynomial 0x04c11db7, no reflection, over the
// page with its own CRC field zeroed.
uint32_t ogg_page_crc(const std::vector<uint8_t> &bytes, size_t start, size_t length)
{
	uint32_t crc = 0;
	for (size_t i = 0; i < length; ++i) {
		const uint8_t b = (i >= 22 && i < 26) ? 0 : bytes[start + i];
		crc ^= static_cast<uint32_t>(b) << 24;
		for (int bit = 0; bit < 8; ++bit)
			crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
	}
	return crc;
}

// The stream with another sample rate in its identification header, the
// first page's CRC made good again.
std::vector<uint8_t> ogg_with_rate(std::vector<uint8_t> bytes, uint32_t rate)
{
	const size_t segments = bytes[26];
	size_t length = 27 + segments;
	for (size_t i = 0; i < segments; ++i)
		length += bytes[27 + i];
	const size_t packet = 27 + segments;
	EXPECT_EQ(std::string(bytes.begin() + static_cast<ptrdiff_t>(packet),
			      bytes.begin() + static_cast<ptrdiff_t>(packet) + 7),
		  "\x01vorbis");
	for (int i = 0; i < 4; ++i)
		bytes[packet + 12 + static_cast<size_t>(i)] = static_cast<uint8_t>(rate >> (8 * i));
	const uint32_t crc = ogg_page_crc(bytes, 0, length);
	for (int i = 0; i < 4; ++i)
		bytes[22 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
	return bytes;
}

TEST(AudioDecoderTest, OggRatesNoOutputCanPlayAreRefused)
{
	const std::vector<uint8_t> &ogg = tone_bytes({"ogg", 440, 0.5, 44100, 2});
	// The page's CRC is made as the decoder checks it: the rate it was
	// written with reads back.
	const decoded same = decode_bytes(content_type_t::OGG_VORBIS, ogg_with_rate(ogg, 44100));
	ASSERT_FALSE(same.result) << ret_to_string(same.result);
	EXPECT_EQ(same.format, (pcm_format{2, 44100}));
	for (const uint32_t rate : {0x80000000u, 0xffffffffu, 384001u, 0u}) {
		SCOPED_TRACE(rate);
		const decoded out = decode_bytes(content_type_t::OGG_VORBIS, ogg_with_rate(ogg, rate));
		EXPECT_EQ(ret_code(out.result), FAIL_DECODER_OPEN) << ret_to_string(out.result);
		EXPECT_TRUE(out.pcm.empty());
	}
	const decoded highest = decode_bytes(content_type_t::OGG_VORBIS, ogg_with_rate(ogg, MAX_DECODED_RATE));
	EXPECT_EQ(highest.format, (pcm_format{2, MAX_DECODED_RATE})) << ret_to_string(highest.result);
}

TEST(AudioDecoderTest, GarbageIsRefusedBeforeTheWholeTrackIsRead)
{
	// A stream that never ends must not be buffered whole while the
	// decoder waits for an Ogg page that never comes.
	std::vector<uint8_t> zeros(70 * 1024);
	const decoded out = decode_bytes(content_type_t::OGG_VORBIS, zeros, 4096, false);
	EXPECT_EQ(ret_code(out.result), FAIL_DECODER_OPEN);
}

} // namespace
} // namespace qarn::test
