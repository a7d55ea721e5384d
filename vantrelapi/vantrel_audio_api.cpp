/*
 * Passes the DSP chain's samples to the host's callbacks and opens the host's output late: the
 * first write with a usable format opens it, and a write that brings a different format closes and
 * reopens it. Pause and volume are held even while the output is closed, so that each open can
 * send them again.
 */
#include "vantrelapi/vantrel_audio_api.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/thread_role.h"

#include <algorithm>

namespace qarn {

bool vantrel_audio_api::have_callbacks() const
{
	if (callbacks_ != nullptr)
		return true;
	QARN_LOG(LOG_AUDIO, log_severity::ERROR)
		.append_cstr(name_)
		.append_cstr(": Add your callbacks to config->audio_api_callbacks = audio_api_allocate() before starting vantrel");
	return false;
}

ret_t vantrel_audio_api::flush()
{
	// What is written next need not continue the split frame, so the carry is dropped even when no
	// host is reached.
	frame_carry_ = 0;
	if (have_callbacks() && opened_ && callbacks_->flush != nullptr)
		callbacks_->flush(callbacks_);
	return {};
}

void vantrel_audio_api::pause(bool paused)
{
	paused_ = paused;
	if (have_callbacks() && opened_ && callbacks_->pause != nullptr)
		callbacks_->pause(callbacks_, paused);
}

void vantrel_audio_api::set_volume(int32_t volume)
{
	volume_ = volume;
	if (have_callbacks() && opened_ && callbacks_->set_volume != nullptr)
		callbacks_->set_volume(callbacks_, volume);
}

ret_t vantrel_audio_api::qarn_shutdown()
{
	frame_carry_ = 0;
	if (have_callbacks() && opened_) {
		if (callbacks_->close != nullptr)
			callbacks_->close(callbacks_);
		opened_ = false;
	}
	return {};
}

bool vantrel_audio_api::ensure_open()
{
	if (opened_)
		return true;
	// Both stay 0 until a write has brought a format, so nothing opens before that. callbacks_ is
	// used untested below because write has checked it.
	if (channels_ <= 0 || sample_rate_ <= 0)
		return false;
	if (callbacks_->open != nullptr)
		callbacks_->open(callbacks_, channels_, sample_rate_);
	if (callbacks_->pause != nullptr)
		callbacks_->pause(callbacks_, paused_);
	if (callbacks_->set_volume != nullptr)
		callbacks_->set_volume(callbacks_, volume_);
	opened_ = true;
	return true;
}

int32_t vantrel_audio_api::write(const int16_t *samples, uint32_t count, const qarn_sample_format *format,
				 int32_t *buffered, bool format_changed)
{
	QARN_ASSERT_PLAYBACK_THREAD();
	int32_t unused_fill = 0;
	if (buffered == nullptr)
		buffered = &unused_fill;
	*buffered = 0;
	if (callbacks_ == nullptr || callbacks_->write == nullptr)
		return 0;
	if (format_changed && format != nullptr &&
	    (format->channels != channels_ || format->sample_rate != sample_rate_)) {
		channels_ = format->channels;
		sample_rate_ = format->sample_rate;
		frame_carry_ = 0;
		if (opened_) {
			if (callbacks_->close != nullptr)
				callbacks_->close(callbacks_);
			opened_ = false;
		}
	}
	if (!ensure_open() || count == 0 || samples == nullptr)
		return 0;
	// Skips what the host already has. In stereo with 10 samples on offer, a host that takes 7
	// leaves a carry of 1 and a return of 6; the next offer starts at sample 6 again, and the host
	// is given it from sample 7.
	uint32_t total = std::min(frame_carry_, count);
	while (total < count) {
		const uint32_t n = std::min(count - total, CHUNK_SAMPLES);
		// A short take does not end the loop: the rest is offered again until the host takes
		// nothing.
		const int32_t taken = callbacks_->write(callbacks_, samples + total, static_cast<int32_t>(n), buffered);
		// A host that claims more than it was offered took only what it had.
		if (taken <= 0)
			break;
		total += std::min(static_cast<uint32_t>(taken), n);
	}
	frame_carry_ = channels_ > 1 ? total % static_cast<uint32_t>(channels_) : 0;
	return static_cast<int32_t>(total - frame_carry_);
}

} // namespace qarn
