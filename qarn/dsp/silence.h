#pragma once

#include "qarn/dsp/dsp_node.h"

#include <array>

namespace qarn {

// Keeps the host's output running while playback is paused: when allowed
// ("on") and asked by the pause flags, the nodes after it stay unpaused and
// get digital silence, while the audio before it waits where it is.
class dsp_silence final : public dsp_node {
public:
	static constexpr int32_t FLAG_PLAY_SILENCE = 1;
	static constexpr size_t ZERO_SAMPLES = 1024;

	explicit dsp_silence(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	ret_t audio_init(qarn_application *app) override;
	ret_t audio_pause(bool paused, int32_t flags) override;
	size_t process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *format) override;
	nlohmann::json to_json() const override;

private:
	bool on_ = false;
	bool active_ = false;
	uint64_t silence_samples_ = 0;
	// Channels and rate of the audio seen last, so the silence keeps the
	// output's format and the host is not reopened for it.
	qarn_sample_format silence_format_;
	const std::array<int32_t, ZERO_SAMPLES> zeros_{};
};

} // namespace qarn
