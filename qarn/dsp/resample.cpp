/*
 * Turns 16-bit mono or stereo input into stereo at the output rate and pushes it into this node's
 * ring, which the next node drains inside the same process16 call. Each round passes on a track
 * boundary if the ring has none pending, then copies, converts or drops one run, then calls the
 * next node until that takes nothing. Phase and sample history outlive the calls, so interpolation
 * continues across block edges. The node's format keeps its own rate and channel count and takes
 * only the per-track fields from the input.
 */
#include "qarn/dsp/resample.h"

#include "qarn/log/log.h"
#include "qarn/util/nlohmann_get.h"
#include "util/panic.h"

namespace qarn {
namespace {

// The Catmull-Rom cubic through x0..x3, between x1 and x2 at d / 1024.
inline int32_t catmull_rom(const std::array<int32_t, 4> &x, int32_t d)
{
	// At d = 0 the result is x1, and a + b + c leads to x2 at d = 1024. For 0, 0, 1000, 1000 and d
	// = 512, a is -1000, b is 1500 and c is 500, which gives 500.
	const int32_t a = (3 * x[1] + x[3] - x[0] - 3 * x[2]) >> 1;
	const int32_t b = x[0] - ((5 * x[1]) >> 1) + 2 * x[2] - (x[3] >> 1);
	const int32_t c = (x[2] - x[0]) >> 1;
	// Shifting by 10 after the inner multiplications keeps the products of 16-bit input within 32
	// bits.
	return x[1] + ((d * ((d * ((d * a) >> 10)) >> 10) + d * ((d * b) >> 10) + d * c) >> 10);
}

inline void shift_in(std::array<int32_t, 4> &x, int32_t sample)
{
	x[0] = x[1];
	x[1] = x[2];
	x[2] = x[3];
	x[3] = sample;
}

} // namespace

dsp_resample::dsp_resample(const nlohmann::json &params) : dsp_buffered_node("resample")
{
	format.channels = OUTPUT_CHANNELS;
	format.sample_rate = nlohmann_get_with_default(params, int32_t{44100}, "output_sample_rate");
}

ret_t dsp_resample::audio_flush(bool crossfade)
{
	phase = 0;
	return dsp_buffered_node::audio_flush(crossfade);
}

size_t dsp_resample::process16(circ_buf_marked_pull_interface<int16_t> &in, const qarn_sample_format *in_format)
{
	size_t taken = 0;
	for (;;) {
		// A second boundary waits until the ring's marker is gone; otherwise format would already
		// describe the later track when the next node reads it for the earlier one.
		if (!ring.has_marker()) {
			if (in.is_on_marker()) {
				take_input_format(in_format);
				in.clear_marker();
			} else if (marker_count == 0 && in.left_to_marker() > 0) {
				// A chain built in the middle of a track gets no boundary
				// before the next track: the block's format opens the stream.
				take_input_format(in_format);
			}
		}
		// Two free places are one stereo frame, the least that can be written.
		if (in.left_to_marker() > 0 && ring.free_space() >= 2) {
			if (!input_supported()) {
				// Dropped samples count as taken, so an unsupported track runs through instead of
				// blocking the input.
				taken += drop(in);
			} else {
				const std::span<const int16_t> run = in.pull_ptr();
				const size_t used = input_format.sample_rate == format.sample_rate ? copy_equal_rate(run)
												     : convert(run);
				in.pull_ptr_pulled(used);
				taken += used;
			}
		}
		// Called even when nothing was added, since the ring may still hold output from an earlier
		// call.
		if (next->process32(ring, &format) == 0)
			return taken;
	}
}

void dsp_resample::take_input_format(const qarn_sample_format *in_format)
{
	QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("dsp_resample got marker");
	// Without a format the default one applies, and input_supported decides whether its samples
	// are used.
	input_format = in_format != nullptr ? *in_format : qarn_sample_format{};
	ring.put_marker();
	++marker_count;
	format.gain = input_format.gain;
	format.track_id = input_format.track_id;
	format.crossfade_length = input_format.crossfade_length;
	if (!input_supported())
		QARN_LOG(LOG_AUDIO, log_severity::ERROR)
			.append_cstr("Unsupported input format ")
			.append_kv({"channels", input_format.channels})
			.append_cstr("x")
			.append_kv({"sample_rate", input_format.sample_rate})
			.append_cstr(", dropping the samples of track ")
			.append_kv({"track_id", input_format.track_id});
}

bool dsp_resample::input_supported() const noexcept
{
	return input_format.channels >= 1 && input_format.channels <= 2 && input_format.sample_rate >= 1 &&
	       input_format.sample_rate <= MAX_INPUT_RATE;
}

size_t dsp_resample::drop(circ_buf_marked_pull_interface<int16_t> &in)
{
	const size_t n = in.pull_ptr().size();
	in.pull_ptr_pulled(n);
	return n;
}

size_t dsp_resample::copy_equal_rate(std::span<const int16_t> run)
{
	if (input_format.channels == 1) {
		// Each mono sample fills two places: 100 free places take at most 50 samples.
		const size_t frames = std::min(run.size(), ring.free_space() / 2);
		// The free space may wrap around the ring's end, hence two spans; the loop writes pairs,
		// so both must have even length.
		const auto [first, second] = ring.reserve(2 * frames);
		const int16_t *src = run.data();
		for (std::span<int32_t> dst : {first, second})
			for (size_t i = 0; i < dst.size(); i += 2) {
				dst[i] = *src;
				dst[i + 1] = *src++;
			}
		return frames;
	}
	if (run.size() % 2 != 0)
		QARN_PANIC("Expecting pair of stereo samples");
	const size_t n = std::min(run.size(), ring.free_space());
	const auto [first, second] = ring.reserve(n);
	std::copy_n(run.data(), first.size(), first.data());
	std::copy_n(run.data() + first.size(), second.size(), second.data());
	return n;
}

size_t dsp_resample::convert(std::span<const int16_t> run)
{
	// Input frames per output frame in units of PHASE_ONE. From 22050 to 44100 Hz the step is
	// 8388608, half of PHASE_ONE, so every second output frame reads an input frame.
	const auto step = static_cast<int32_t>(static_cast<double>(input_format.sample_rate) /
					       static_cast<double>(format.sample_rate) * PHASE_ONE);
	const size_t channels = static_cast<size_t>(input_format.channels);
	const std::span<int32_t> out = ring.push_ptr();
	const size_t frames_room = out.size() / 2;
	size_t index = 0;
	size_t frames = 0;
	for (; frames < frames_room; ++frames) {
		// Reads input frames until the phase lies between x1 and x2 again.
		for (; phase >= PHASE_ONE; phase -= PHASE_ONE, index += channels) {
			// Leaves the phase at or above PHASE_ONE, which the check after this loop recognises;
			// the next call resumes with the same missing frame.
			if (index + channels > run.size())
				break;
			shift_in(history_left, run[index]);
			if (channels == 2)
				shift_in(history_right, run[index + 1]);
		}
		if (phase >= PHASE_ONE)
			break; // the input is used up; the phase keeps its place
		// Reduces the 24-bit fraction to the 10 bits catmull_rom expects: 8388608 becomes 512, the
		// midpoint.
		const int32_t d = phase >> 14;
		const int32_t left = catmull_rom(history_left, d);
		out[2 * frames] = left;
		// Mono input never feeds history_right, so the left result serves both channels.
		out[2 * frames + 1] = channels == 2 ? catmull_rom(history_right, d) : left;
		phase += step;
	}
	ring.push_ptr_pushed(2 * frames);
	// Counts input samples rather than frames, as pull_ptr_pulled needs.
	return index;
}

nlohmann::json dsp_resample::to_json() const
{
	nlohmann::json out = dsp_buffered_node::to_json();
	out["input_format"] = input_format;
	out["out_format"] = format;
	out["samples_in_buffer"] = ring.available();
	out["marker_count"] = marker_count;
	return out;
}

} // namespace qarn
