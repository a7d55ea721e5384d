#pragma once

// The audio bridge: the DSP chain's output interface over the host's record.
// Threads: the output node's, one call at a time; write on the playback
// thread (asserted). Locks: none; the host's record is only read.

#include "qarn/audio_interface.h"
#include "qarn/engine/sample_format.h"
#include "vantrelapi/vantrel.h"

#include <cstdint>

namespace qarn {

class vantrel_audio_api final : public qarn_audio_interface {
public:
	// No host call receives more samples than this.
	static constexpr uint32_t CHUNK_SAMPLES = 2048;

	// callbacks may be null (then nothing reaches the host); name is the
	// bridge's name in its messages.
	vantrel_audio_api(vantrel_audio_callbacks *callbacks, const char *name) noexcept
		: callbacks_(callbacks), name_(name)
	{
	}

	ret_t flush() override;
	int32_t write(const int16_t *samples, uint32_t count, const qarn_sample_format *format, int32_t *buffered,
		      bool format_changed) override;
	void pause(bool paused) override;
	void set_volume(int32_t volume) override;
	std::vector<audio_output_description> get_available_audio_outputs() override { return {}; }
	audio_output_description get_audio_output() override { return {}; }
	ret_t set_audio_output(const std::string &) override { return {}; }
	ret_t init_output(qarn_application *) override { return {}; }
	ret_t qarn_shutdown() override;
	json_ptr status_json() override { return {}; }
	int32_t configure(const volume_change_fn &) override { return 0; }

private:
	// False, after reporting it, when the host gave no callback record.
	bool have_callbacks() const;
	// Opens the host's output with the held format, re-applying pause and
	// volume; false while the format is not usable.
	bool ensure_open();

	bool opened_ = false;
	bool paused_ = false;
	int32_t volume_ = 0;
	vantrel_audio_callbacks *const callbacks_;
	const char *const name_;
	int32_t channels_ = 0;
	int32_t sample_rate_ = 0;
	// Samples of the first frame on offer that the host has already taken:
	// a host may take part of a frame, but the chain above counts whole
	// frames, so the frame is reported as not taken and its rest is what
	// the host is offered next.
	uint32_t frame_carry_ = 0;
};

} // namespace qarn
