#pragma once

#include "qarn/engine_decode/audio_decoder.h"

#include <vector>

namespace qarn {

// PCM in a RIFF WAVE stream: 16-bit little-endian samples, the format told
// by the stream's own "fmt " chunk. A data chunk of unknown size (0 or all
// ones, as streaming writers put it) runs to the end of the input.
class pcm_decoder final : public audio_decoder {
public:
	ret_t feed(std::span<const uint8_t> bytes) override;
	void end_of_input() noexcept override { input_ended_ = true; }
	ret_t decode(std::span<int16_t> out, size_t &produced) override;
	bool format_known() const noexcept override { return in_data_; }
	pcm_format format() const noexcept override { return in_data_ ? format_ : pcm_format{}; }
	bool finished() const noexcept override { return done_; }

private:
	// Reads chunks up to the data chunk; success while more bytes are needed.
	[[nodiscard]] ret_t read_header();
	[[nodiscard]] ret_t fail(ret_t reason);

	std::vector<uint8_t> held_;
	size_t read_ = 0;
	size_t header_bytes_ = 0;
	bool riff_seen_ = false;
	bool fmt_seen_ = false;
	bool in_data_ = false;
	// Bytes of the data chunk not handed out yet; -1 to the end of input.
	int64_t data_left_ = -1;
	pcm_format format_;
	bool input_ended_ = false;
	bool done_ = false;
	ret_t failure_;
};

} // namespace qarn
