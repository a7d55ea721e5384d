#pragma once

// The render host's audio output: a device that plays at the pace of the
// host's clock. It holds at most a short buffer and plays one tick of it
// each time the host's clock moves a tick on; the clock is moved by the
// host (render_clock), never by the writes, so what the player hands over
// in a tick does not depend on the machine's speed. Every sample taken goes
// to the WAV file; each track boundary starts a segment.

#include "qarn/app.h"
#include "qarn/audio_interface.h"
#include "tools/render/wav_writer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::render {

struct audio_segment {
	std::string track_id;
	// Where the track's boundary reached the device.
	uint64_t start_frame = 0;
	double gain = 1.0;
	// Frames of it a crossfade played before its boundary.
	uint64_t fade_in_frames = 0;
};

class render_output {
public:
	static constexpr duration_ns TICK = 10 * NS_PER_MS;
	static constexpr duration_ns DEVICE_BUFFER = 100 * NS_PER_MS;

	explicit render_output(wav_writer &wav) : wav_(wav) {}

	// The playback thread, through the audio interface: takes what fits.
	int32_t write(const int16_t *samples, uint32_t count, const qarn_sample_format &format, int32_t *buffered,
		      bool format_changed);
	// The host's clock moved one tick on: the device has played that much
	// of what it holds (all of it when it holds less).
	void play_tick();
	// Called on the playback thread, outside the device's lock, each time a
	// track's boundary reaches the device.
	void on_boundary(std::function<void()> fn);

	std::vector<audio_segment> segments();
	uint64_t frames();
	// The first failure of the WAV file, if any.
	ret_t failure();

private:
	int32_t take(const int16_t *samples, uint32_t count, const qarn_sample_format &format, int32_t *buffered,
		     bool format_changed, std::function<void()> &boundary);

	std::mutex mutex_;
	wav_writer &wav_;
	std::function<void()> on_boundary_;
	std::vector<audio_segment> segments_;
	uint64_t written_ = 0;
	// Frames the device has played by the host's clock, at the rate of the
	// latest write.
	uint64_t played_ = 0;
	uint64_t rate_ = 44100;
	// The tick's share of a frame left over at rates that are no multiple of 100.
	uint64_t tick_remainder_ = 0;
	ret_t failure_;
};

// Makes the audio interfaces of the DSP chain's output node over output.
audio_api_factory_t render_audio_factory(std::shared_ptr<render_output> output);

} // namespace qarn::render
