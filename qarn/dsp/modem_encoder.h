#pragma once

// The data-over-sound encoder: byte frames in, a GMSK signal on an audio
// carrier out, one channel of float samples. Frames are built and modulated
// by liquid-dsp's GMSK frame generator; this layer queues them, moves the
// baseband up to the carrier and scales it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace qarn {

struct modem_encoder_options {
	static constexpr int32_t ENCODING_GMSK = 2;
	// liquid-dsp's scheme numbers.
	static constexpr uint32_t CHECKSUM_8_BIT = 2;
	static constexpr uint32_t FEC_NONE = 1;
	static constexpr uint32_t SHAPE_RRCOS = 9;

	int32_t encoding = ENCODING_GMSK;
	uint32_t checksum_scheme = CHECKSUM_8_BIT;
	uint32_t inner_fec_scheme = FEC_NONE;
	uint32_t outer_fec_scheme = FEC_NONE;
	// The largest byte count one send takes.
	uint32_t frame_length = 0;
	uint32_t shape = SHAPE_RRCOS;
	uint32_t samples_per_symbol = 0;
	uint32_t symbol_delay = 0;
	float excess_bandwidth = 0.0f;
	// Radians per sample.
	float carrier = 0.0f;
	float gain = 0.0f;
	float dc_filter_alpha = 0.0f;
	uint32_t resampler_delay = 0;
	float resampler_bandwidth = 0.0f;
	float resampler_attenuation = 0.0f;
	uint32_t resampler_filter_bank_size = 0;
};

enum class modem_encoder_error : int32_t {
	none = 0,
	bad_config = 1,
	frame_too_long = 2,
	// The queue is full (send) or holds no frame (emit).
	would_block = 7,
};

class modem_encoder {
public:
	// The only rate the encoder runs at: it does not resample, so a caller at
	// another rate scales symbol length and carrier to its own rate instead.
	static constexpr int32_t ENCODER_RATE = 44100;
	static constexpr size_t QUEUE_FRAMES = 8;

	// None when the options are refused (a gain outside 0 to 0.5 among them).
	static std::unique_ptr<modem_encoder> create(const modem_encoder_options &options, int32_t sample_rate);
	~modem_encoder();
	modem_encoder(const modem_encoder &) = delete;
	modem_encoder &operator=(const modem_encoder &) = delete;

	size_t frame_length() const noexcept { return options_.frame_length; }
	// > 0: the bytes were queued as one frame; < 0: refused, see last_error.
	int64_t send(const uint8_t *bytes, size_t count);
	// > 0: samples written; < 0 with would_block: no frame is queued.
	int64_t emit(float *out, size_t count);
	modem_encoder_error last_error() const noexcept { return last_error_; }

private:
	struct liquid_parts;
	modem_encoder(const modem_encoder_options &options, std::unique_ptr<liquid_parts> parts);
	bool start_next_frame();

	modem_encoder_options options_;
	std::unique_ptr<liquid_parts> parts_;
	std::deque<std::vector<uint8_t>> queue_;
	// Samples of the frame in progress still to emit.
	size_t frame_left_ = 0;
	modem_encoder_error last_error_ = modem_encoder_error::none;
};

} // namespace qarn
