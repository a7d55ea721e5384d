/*
 * Stands in for a sound device by counting frames written and frames played, and takes their
 * difference as what the device still holds. The playback thread comes in through render_audio,
 * which forwards to render_output::write; play_tick raises the played count and so makes room for
 * later writes. One mutex guards the counts, the segments and the first WAV failure, because ticks
 * and queries need not come from the playback thread. Only the boundary callback runs after that
 * mutex is released.
 */
#include "tools/render/render_audio.h"
#include "util/thread_role.h"

#include <algorithm>

namespace qarn::render {

void render_output::on_boundary(std::function<void()> fn)
{
	const std::lock_guard lock(mutex_);
	on_boundary_ = std::move(fn);
}

int32_t render_output::write(const int16_t *samples, uint32_t count, const qarn_sample_format &format,
			     int32_t *buffered, bool format_changed)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	std::function<void()> boundary;
	// The callback is only copied out under the lock. Calling it after take has returned lets it
	// use segments() or frames(), which would otherwise deadlock on the same mutex.
	const int32_t taken = take(samples, count, format, buffered, format_changed, boundary);
	if (boundary)
		boundary();
	return taken;
}

int32_t render_output::take(const int16_t *samples, uint32_t count, const qarn_sample_format &format,
			    int32_t *buffered, bool format_changed, std::function<void()> &boundary)
{
	const std::lock_guard lock(mutex_);
	const auto channels = static_cast<uint64_t>(std::max(format.channels, 1));
	rate_ = static_cast<uint64_t>(std::max(format.sample_rate, 1));
	if (format_changed) {
		// The fade-in is limited to the frames already written, so start_frame minus
		// fade_in_frames never drops below zero.
		segments_.push_back({format.track_id, written_, format.gain,
				     std::min(written_, static_cast<uint64_t>(std::max<int64_t>(format.fade_in_frames, 0)))});
		boundary = on_boundary_;
	}
	// At 44100 Hz the buffer holds 4410 frames. With 4000 of them waiting, a stereo write of 2048
	// samples (1024 frames) has 410 frames taken and returns 820.
	const uint64_t capacity = rate_ * DEVICE_BUFFER / NS_PER_SEC;
	// When the rate falls, the frames held can exceed the new capacity; without the min the
	// unsigned subtraction would wrap to a huge room.
	const uint64_t room = capacity - std::min(capacity, written_ - played_);
	const uint64_t frames = std::min<uint64_t>(count / channels, room);
	if (frames > 0) {
		// After a failure the file gets nothing more, yet frames still count as taken, so playback
		// goes on and the host learns of it from failure().
		if (!failure_)
			failure_ = wav_.write({samples, static_cast<size_t>(frames * channels)}, format.channels, format.sample_rate);
		written_ += frames;
	}
	*buffered = static_cast<int32_t>((written_ - played_) * channels);
	return static_cast<int32_t>(frames * channels);
}

void render_output::play_tick()
{
	const std::lock_guard lock(mutex_);
	// At 22050 Hz a tick is 220.5 frames: the first plays 220 and carries the half, the next plays
	// 221.
	const uint64_t tick = rate_ * TICK + tick_remainder_;
	played_ = std::min(written_, played_ + tick / NS_PER_SEC);
	tick_remainder_ = tick % NS_PER_SEC;
}

std::vector<audio_segment> render_output::segments()
{
	const std::lock_guard lock(mutex_);
	return segments_;
}

uint64_t render_output::frames()
{
	const std::lock_guard lock(mutex_);
	return written_;
}

ret_t render_output::failure()
{
	const std::lock_guard lock(mutex_);
	return failure_;
}

namespace {

class render_audio final : public qarn_audio_interface {
public:
	explicit render_audio(std::shared_ptr<render_output> output) : output_(std::move(output)) {}

	ret_t flush() override { return {}; }
	int32_t write(const int16_t *samples, uint32_t count, const qarn_sample_format *format, int32_t *buffered,
		      bool format_changed) override
	{
		*buffered = 0;
		// A boundary may come with no samples: it still starts a segment.
		if (format == nullptr)
			return 0;
		return output_->write(samples, count, *format, buffered, format_changed);
	}
	void pause(bool) override {}
	void set_volume(int32_t) override {}
	std::vector<audio_output_description> get_available_audio_outputs() override { return {wav()}; }
	audio_output_description get_audio_output() override { return wav(); }
	ret_t set_audio_output(const std::string &id) override
	{
		if (id != wav().id)
			return QARN_RET(FAIL_NOT_FOUND, "No audio output '%s'", id);
		return {};
	}
	ret_t init_output(qarn_application *) override { return {}; }
	ret_t qarn_shutdown() override { return {}; }
	json_ptr status_json() override { return {}; }
	int32_t configure(const volume_change_fn &) override { return 0; }

private:
	static audio_output_description wav() { return {"wav", "WAV file", "the render host's output file"}; }

	std::shared_ptr<render_output> output_;
};

} // namespace

audio_api_factory_t render_audio_factory(std::shared_ptr<render_output> output)
{
	// The captured pointer gives each interface made here the same output and keeps that output
	// alive as long as any of them.
	return [output](qarn_application *) -> std::unique_ptr<qarn_audio_interface> {
		return std::make_unique<render_audio>(output);
	};
}

} // namespace qarn::render
