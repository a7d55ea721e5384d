/*
 * Checks that the to_string overloads for the notification enums return the enumerator's own name,
 * and a fixed text naming the enum for values they do not know.
 */
#include "qarn/engine_core/engine_callbacks.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

TEST(EngineCallbacksTest, NotificationsAreNamedByTheirTablesAndUnknownOnesSaySo)
{
	using n = engine_callbacks;
	// The overloads return C strings, so the text is compared and not the pointer.
	EXPECT_STREQ(to_string(n::kLocalPlaybackNotifyStartTrack), "kLocalPlaybackNotifyStartTrack");
	EXPECT_STREQ(to_string(n::kLocalPlaybackEncryptionFailed), "kLocalPlaybackEncryptionFailed");
	EXPECT_STREQ(to_string(n::kLocalPlaybackNotifyResumeTrack), "kLocalPlaybackNotifyResumeTrack");
	// Values above and below the known range, 16 and -1, must both reach the fallback and not
	// index outside a table.
	EXPECT_STREQ(to_string(static_cast<n::LocalPlaybackTrackNotification>(16)),
		     "Unknown LocalPlaybackTrackNotification event");
	EXPECT_STREQ(to_string(static_cast<n::LocalPlaybackTrackNotification>(-1)),
		     "Unknown LocalPlaybackTrackNotification event");
	EXPECT_STREQ(to_string(kPlaybackNotifyPlay), "kPlaybackNotifyPlay");
	EXPECT_STREQ(to_string(kCorvoPlaybackNotifyStop), "kCorvoPlaybackNotifyStop");
	EXPECT_STREQ(to_string(kPlaybackNotifyQueueChanged), "kPlaybackNotifyQueueChanged");
	// Here 10 is already unknown; each enum has its own bound and its own fallback text.
	EXPECT_STREQ(to_string(static_cast<PlaybackNotification>(10)), "Unknown PlaybackNotification event");
	EXPECT_STREQ(to_string(kLocalPlaybackNotifyPositionChanged), "kLocalPlaybackNotifyPositionChanged");
}

} // namespace
} // namespace qarn
