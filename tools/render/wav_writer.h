#pragma once

// A 16-bit PCM WAVE file written as the audio comes: the header is written
// with the first samples and its sizes are filled in when the file is
// finished.

#include "util/ret_value.h"
#include "util/stdio_ptr.h"

#include <cstdint>
#include <span>
#include <string>

namespace qarn::render {

class wav_writer {
public:
	// Creates (or empties) the file at once, so a path that cannot be
	// written fails before anything plays.
	[[nodiscard]] ret_t open(const std::string &path);
	// The first call fixes the format; later calls must keep it.
	[[nodiscard]] ret_t write(std::span<const int16_t> samples, int32_t channels, int32_t sample_rate);
	// Writes the header's sizes and closes the file, keeping at most
	// keep_frames frames; a file with no samples gets the format given here.
	[[nodiscard]] ret_t finish(int32_t channels, int32_t sample_rate, uint64_t keep_frames = UINT64_MAX);

	uint64_t frames() const noexcept { return channels_ > 0 ? samples_ / static_cast<uint64_t>(channels_) : 0; }
	int32_t channels() const noexcept { return channels_; }
	int32_t sample_rate() const noexcept { return sample_rate_; }

private:
	[[nodiscard]] ret_t write_header(uint32_t data_bytes);

	std::string path_;
	stdio_ptr file_;
	int32_t channels_ = 0;
	int32_t sample_rate_ = 0;
	uint64_t samples_ = 0;
};

} // namespace qarn::render
