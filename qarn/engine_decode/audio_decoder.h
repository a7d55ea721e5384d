#pragma once

// Turns the bytes of a track into interleaved 16-bit PCM as they arrive: the
// engine feeds what its stream buffer holds and takes what is decoded, so a
// track plays while it is still being downloaded.

#include "qarn/track/content_type.h"
#include "util/ret_value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qarn {

// The highest sample rate a decoder hands on: what the output's rate
// conversion can carry. A stream that claims more is refused when opened.
inline constexpr int32_t MAX_DECODED_RATE = 384000;

struct pcm_format {
	int32_t channels = 0;
	int32_t sample_rate = 0;

	bool operator==(const pcm_format &) const = default;
};

class audio_decoder {
public:
	virtual ~audio_decoder() = default;

	// Takes all of the bytes; the decoder keeps what it cannot use yet.
	// A failure (FAIL_DECODER_OPEN before the format is known, else
	// FAIL_DECODER_READ) ends the track.
	[[nodiscard]] virtual ret_t feed(std::span<const uint8_t> bytes) = 0;
	// Nothing more will be fed: what is held is the end of the track.
	virtual void end_of_input() noexcept = 0;
	// Writes up to out.size() values (whole frames) into out; produced = 0
	// with success means "feed more". A stream that is broken or ends
	// before its last page fails once the good audio before it is out.
	[[nodiscard]] virtual ret_t decode(std::span<int16_t> out, size_t &produced) = 0;
	// Known once the stream's headers are read.
	virtual bool format_known() const noexcept = 0;
	virtual pcm_format format() const noexcept = 0;
	// The end of the track was reached and every value handed out.
	virtual bool finished() const noexcept = 0;
};

// A decoder for the content type: Ogg Vorbis and PCM. The types the player
// never plays (m4a, AAC, invalid) give T_FAIL_DECODER_BLACKLISTED, any other
// FAIL_UNSUPPORTED.
[[nodiscard]] ret_t make_audio_decoder(content_type_t type, std::unique_ptr<audio_decoder> &out);

} // namespace qarn
