#pragma once

#include "qarn/engine_decode/audio_decoder.h"

#include <tremor/ivorbiscodec.h>

#include <optional>
#include <string>

namespace qarn {

// Ogg Vorbis through tremor's integer decoder, page by page as bytes come.
// Only the first logical stream is played; a chained stream ends the track.
class vorbis_decoder final : public audio_decoder {
public:
	vorbis_decoder();
	~vorbis_decoder() override;
	vorbis_decoder(const vorbis_decoder &) = delete;
	vorbis_decoder &operator=(const vorbis_decoder &) = delete;

	ret_t feed(std::span<const uint8_t> bytes) override;
	void end_of_input() noexcept override { input_ended_ = true; }
	ret_t decode(std::span<int16_t> out, size_t &produced) override;
	bool format_known() const noexcept override { return stage_ == stage::AUDIO || stage_ == stage::DONE; }
	pcm_format format() const noexcept override;
	bool finished() const noexcept override { return stage_ == stage::DONE; }
	// The value of the first comment named tag (any case), once the format
	// is known; none without one.
	std::optional<std::string> comment(const char *tag) const;

private:
	enum class stage { HEADERS, AUDIO, DONE, FAILED };

	[[nodiscard]] ret_t read_headers();
	// 1 with a packet in packet_, 0 when more bytes are needed, -1 at the
	// stream's end.
	int next_packet();
	[[nodiscard]] ret_t fail(ret_t reason);

	ogg_sync_state sync_{};
	ogg_stream_state stream_{};
	ogg_packet packet_{};
	vorbis_info info_{};
	vorbis_comment comment_{};
	vorbis_dsp_state dsp_{};
	vorbis_block block_{};
	bool stream_ready_ = false;
	bool synthesis_ready_ = false;
	int headers_ = 0;
	bool last_page_seen_ = false;
	bool input_ended_ = false;
	size_t bytes_before_headers_ = 0;
	stage stage_ = stage::HEADERS;
	ret_t failure_;
};

} // namespace qarn
