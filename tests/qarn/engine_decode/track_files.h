#pragma once

// Real audio files for the engine's tests, made by sox: sine tones of a known
// frequency, length, rate and channel count, as Ogg Vorbis or WAVE bytes.

#include "qarn/engine_decode/audio_decoder.h"
#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace qarn::test {

struct tone_file {
	// "ogg" or "wav"
	std::string kind = "ogg";
	double freq = 440;
	double seconds = 1;
	int32_t rate = 44100;
	int32_t channels = 2;
	// The second channel's tone when above 0, else freq.
	double right_freq = 0;

	double freq_of(int channel) const { return channel == 1 && right_freq > 0 ? right_freq : freq; }
	auto key() const { return std::tie(kind, freq, seconds, rate, channels, right_freq); }
	bool operator<(const tone_file &other) const { return key() < other.key(); }
};

// The file's bytes; each distinct file is made once per test program.
inline const std::vector<uint8_t> &tone_bytes(const tone_file &file)
{
	static std::map<tone_file, std::vector<uint8_t>> made;
	if (auto it = made.find(file); it != made.end())
		return it->second;
	const std::string path = (std::filesystem::temp_directory_path() /
				  ("vantrel-tone-" + std::to_string(::getpid()) + "-" + std::to_string(made.size()) +
				   "." + file.kind))
					 .string();
	int status = 0;
	command_output("sox -n -r " + std::to_string(file.rate) + " -c " + std::to_string(file.channels) +
			       " -b 16 " + path + " synth " + std::to_string(file.seconds) + " sine " +
			       std::to_string(file.freq) +
			       (file.right_freq > 0 ? " sine " + std::to_string(file.right_freq) : std::string()) +
			       " vol 0.5 2>&1",
		       &status);
	EXPECT_EQ(status, 0) << "sox failed for " << path;
	std::ifstream in(path, std::ios::binary);
	std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	std::filesystem::remove(path);
	return made.emplace(file, std::move(bytes)).first->second;
}

struct decoded {
	ret_t result;
	pcm_format format;
	std::vector<int16_t> pcm;
};

// Feeds the bytes in chunks of chunk bytes and decodes after each, as the
// engine does while a track streams in.
inline decoded decode_bytes(content_type_t type, const std::vector<uint8_t> &bytes, size_t chunk = 1000,
			    bool complete = true)
{
	decoded out;
	std::unique_ptr<audio_decoder> decoder;
	if ((out.result = make_audio_decoder(type, decoder)))
		return out;
	std::vector<int16_t> block(4096);
	size_t fed = 0;
	for (;;) {
		size_t produced = 0;
		if ((out.result = decoder->decode(block, produced)))
			break;
		out.pcm.insert(out.pcm.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(produced));
		if (decoder->finished())
			break;
		if (produced > 0)
			continue;
		if (fed == bytes.size()) {
			if (!complete)
				break;
			decoder->end_of_input();
			continue;
		}
		const size_t n = std::min(chunk, bytes.size() - fed);
		if ((out.result = decoder->feed({bytes.data() + fed, n})))
			break;
		fed += n;
	}
	out.format = decoder->format();
	return out;
}

} // namespace qarn::test
