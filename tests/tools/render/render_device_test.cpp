#include "tools/render/render_audio.h"

#include "tests/tools/render/render_files.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <vector>

namespace qarn::render::device_test {
namespace {

constexpr int32_t RATE = 44100;

// The chain's output node writes until a write takes nothing, and the nodes
// before it go on offering while the one after them takes something. A
// device that made room every time it was found full would let one tick
// pass everything the chain holds, and the crossfade would never find the
// end of a track still buffered.
TEST(RenderDevice, AFullDeviceTakesNothingMoreWhileTheClockStandsAndNeverMovesIt)
{
	test::render_dir dir;
	wav_writer wav;
	ASSERT_FALSE(wav.open(dir / "out.wav"));
	// The test writes as the playback thread does.
	const thread_role_scope playback_role(thread_role::PLAYBACK);
	render_output device(wav);
	qarn_sample_format format{2, RATE, 1.0f, "a", 0};
	const std::vector<int16_t> second(2 * RATE, 1000);

	const duration_ns offset = get_clock_offset();
	const time_point_ns start = steady_now();
	uint64_t taken = 0;
	int32_t buffered = 0;
	for (int i = 0; i < 1000; ++i)
		taken += static_cast<uint64_t>(
			device.write(second.data(), static_cast<uint32_t>(second.size()), format, &buffered, i == 0));
	const duration_ns elapsed = steady_now() - start;

	EXPECT_EQ(get_clock_offset(), offset);
	// A tenth of a second fills it; beyond that only what the clock let it
	// play meanwhile.
	const uint64_t capacity = 2 * RATE / 10;
	const auto played = static_cast<uint64_t>(2.0 * RATE * static_cast<double>(elapsed) / NS_PER_SEC) + 2;
	EXPECT_GE(taken, capacity);
	EXPECT_LE(taken, capacity + played);
	EXPECT_EQ(device.frames(), taken / 2);
	EXPECT_LE(static_cast<uint64_t>(buffered), capacity);
}

} // namespace
} // namespace qarn::render::device_test
