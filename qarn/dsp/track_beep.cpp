/*
 * Overwrites the start of a track with a square wave and copies the rest, with the countdown
 * carried from block to block.
 */
#include "qarn/dsp/track_beep.h"

#include "qarn/log/log.h"

#include <algorithm>

namespace qarn {

void dsp_track_beep::process_simple32(int32_t *dst, const int32_t *src, size_t count,
				      const qarn_sample_format &format, bool new_track)
{
	if (new_track) {
		QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("track beep!");
		beep_left_ = BEEP_FRAMES;
	}
	// At least 1, or the loop would never advance.
	const size_t channels = static_cast<size_t>(std::max(format.channels, 1));
	for (size_t frame = 0; frame < count; frame += channels) {
		const size_t end = std::min(frame + channels, count);
		if (beep_left_ > 0) {
			// Bit 6 of the countdown changes every 64 frames, which makes the half period.
			const int32_t value = (beep_left_ & 0x40) != 0 ? BEEP_LEVEL : -BEEP_LEVEL;
			--beep_left_;
			std::fill(dst + frame, dst + end, value);
		} else {
			std::copy(src + frame, src + end, dst + frame);
		}
	}
}

} // namespace qarn
