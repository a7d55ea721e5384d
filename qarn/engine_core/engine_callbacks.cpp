/*
 * Turns the engine's notification values into constant texts, for example for a log line. Two
 * conversions index an array by the enumerator's number and the third is a switch. A number
 * outside the known ones gives a fixed "Unknown" text, so the result is not null.
 */
#include "qarn/engine_core/engine_callbacks.h"

#include <array>

namespace qarn {

const char *to_string(engine_callbacks::LocalPlaybackTrackNotification notification) noexcept
{
	// An entry's position is its enumerator's value. A new enumerator needs its name at that index
	// and a larger array size; a name left out at the end would leave a null pointer to be
	// returned.
	static constexpr std::array<const char *, 16> names{
		"kLocalPlaybackNotifyStartTrack",   "kLocalPlaybackNotifyDidStartTrack",
		"kLocalPlaybackNotifyStopTrack",    "kLocalPlaybackTransitionStart",
		"kLocalPlaybackHttpStreamStarted",  "kLocalPlaybackHttpFailed",
		"kLocalPlaybackDecoderOpenFailed",  "kLocalPlaybackDecoderFailed",
		"kLocalPlaybackEncryptionFailed",   "kLocalPlaybackDiskcacheFailed",
		"kLocalPlaybackDecoderBlacklisted", "kLocalPlaybackBadTrack",
		"kLocalPlaybackUnknownFailed",      "kLocalPlaybackRestUnavailable",
		"kLocalPlaybackNotifyPauseTrack",   "kLocalPlaybackNotifyResumeTrack",
	};
	const auto i = static_cast<uint32_t>(notification);
	// A negative value became a large unsigned one (-1 is 4294967295), so this single comparison
	// covers both ends.
	return i < names.size() ? names[i] : "Unknown LocalPlaybackTrackNotification event";
}

const char *to_string(PlaybackNotification notification) noexcept
{
	static constexpr std::array<const char *, 10> names{
		"kPlaybackNotifyPlay",           "kPlaybackNotifyPause",
		"kPlaybackNotifyTrackChanged",   "kPlaybackNotifyBecameActive",
		"kPlaybackNotifyBecameInactive", "kPlaybackNotifyLostPermission",
		"kPlaybackEventAudioFlush",      "kPlaybackEventAudioCrossfadeFlush",
		"kCorvoPlaybackNotifyStop",      "kPlaybackNotifyQueueChanged",
	};
	const auto i = static_cast<uint32_t>(notification);
	return i < names.size() ? names[i] : "Unknown PlaybackNotification event";
}

const char *to_string(LocalPlaybackPayloadNotification kind) noexcept
{
	switch (kind) {
	case kLocalPlaybackDecoderOpen:
		return "kLocalPlaybackDecoderOpen";
	case kLocalPlaybackNotifyPositionChanged:
		return "kLocalPlaybackNotifyPositionChanged";
	}
	return "Unknown LocalPlaybackPayloadNotification event";
}

} // namespace qarn
