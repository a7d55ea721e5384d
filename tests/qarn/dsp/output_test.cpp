// The output node against the recording host output: what reaches the host,
// in which writes, and what stays behind in the ring before it.

#include "qarn/dsp/output.h"
#include "qarn/engine/circ_buf_marked_fixed.h"
#include "tests/qarn/recording_audio.h"
#include "tests/qarn/dsp/dsp_fixture.h"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::test;

namespace {

// The factory and the test share one recording, so a test can script the host after SetUp and read
// back what reached it. A fatal failure in SetUp keeps the test body from running, so the bodies
// can take an initialised node for granted.
class output_node_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		qarn_application_setup setup;
		setup.modules = make_module_table();
		setup.audio_api_factory = recording_factory(rec);
		app = new_application(setup);
		ASSERT_FALSE(node.audio_init(app.get()));
	}

	void push(std::vector<int32_t> values) { ring.push(values.data(), values.size()); }

	std::shared_ptr<audio_recording> rec = std::make_shared<audio_recording>();
	std::unique_ptr<qarn_application> app;
	volume_change_fn volume_changed;
	// The context carries the address of volume_changed, so that member is declared first and
	// outlives the node.
	dsp_audio_output node{dsp_context{nullptr, &volume_changed}};
	// The wrap test counts on this capacity: a read position of 1800 leaves 2048 - 1800 = 248
	// samples to the end.
	circ_buf_marked_fixed<int32_t, 2048> ring;
	const qarn_sample_format format = track_format("a");
};

} // namespace

TEST_F(output_node_test, ClampsToSixteenBitsInsteadOfWrapping)
{
	rec->allow_all();
	ring.put_marker();
	// Both 16-bit limits are here with their neighbours just outside. Keeping only the low 16 bits
	// would turn 40000 into -25536, 70000 into 4464 and INT32_MAX into -1, so a missing clamp
	// shows as a wrong value.
	push({40000, -40000, 70000, -1, 32767, -32768, 32768, -32769, 0, INT32_MAX, INT32_MIN});
	EXPECT_EQ(node.process32(ring, &format), 11u);
	EXPECT_EQ(rec->taken_samples(),
		  (std::vector<int32_t>{32767, -32768, 32767, -1, 32767, -32768, 32767, -32768, 0, 32767, -32768}));
	EXPECT_EQ(rec->events_copy(), (std::vector<std::string>{"init", "configure"}));
}

TEST_F(output_node_test, HostTakingPartLeavesTheRestInTheRing)
{
	ring.put_marker();
	std::vector<int32_t> values(1500);
	for (size_t i = 0; i < values.size(); ++i)
		values[i] = static_cast<int32_t>(i);
	push(values);
	rec->script({1000});
	EXPECT_EQ(node.process32(ring, &format), 1000u);
	EXPECT_EQ(ring.available(), 500u);
	rec->allow_all();
	// The host would take samples again by now, but the node holds back after the short write
	// until start_pass. The three writes counted below leave no room for one from this call.
	EXPECT_EQ(node.process32(ring, &format), 0u) << "a full host waits for the next pass";
	node.start_pass();
	EXPECT_EQ(node.process32(ring, &format), 500u);
	EXPECT_EQ(rec->taken_samples(), values);
	const auto writes = rec->writes_copy();
	ASSERT_EQ(writes.size(), 3u) << "a write that takes less than it offers ends the call";
	EXPECT_EQ(writes[0].offered, 1500u);
	EXPECT_TRUE(writes[0].format_changed);
	EXPECT_EQ(writes[0].sample_rate, 44100);
	EXPECT_EQ(writes[1].offered, 500u);
	EXPECT_FALSE(writes[1].format_changed);
	EXPECT_EQ(writes[2].offered, 0u) << "a write that takes nothing ends the call";
}

TEST_F(output_node_test, WrappedRingIsWrittenInTwoRunsAndBoundariesStartWrites)
{
	ring.put_marker();
	push(std::vector<int32_t>(1900, 1));
	rec->script({1800});
	EXPECT_EQ(node.process32(ring, &format), 1800u);
	node.start_pass();
	// Read position 1800: 248 samples to the end, the rest from the start,
	// then a boundary to a track at another rate.
	push(std::vector<int32_t>(300, 2));
	ring.put_marker();
	push(std::vector<int32_t>(100, 3));
	rec->allow_all();
	const qarn_sample_format next = track_format("b", 48000);
	// The 500 are 100 ones left over, 300 twos and 100 threes. The first run holds the ones and
	// 148 twos, the second the other 152 twos. The new format is passed in from the start of the
	// call, yet it applies only from the write that begins at the marker.
	EXPECT_EQ(node.process32(ring, &next), 500u);
	const auto writes = rec->writes_copy();
	ASSERT_EQ(writes.size(), 5u);
	EXPECT_EQ(writes[1].offered, 248u);
	EXPECT_EQ(writes[2].offered, 152u);
	EXPECT_FALSE(writes[2].format_changed);
	EXPECT_EQ(writes[3].offered, 100u);
	EXPECT_TRUE(writes[3].format_changed);
	EXPECT_EQ(writes[3].sample_rate, 48000);
	const auto taken = rec->taken_samples();
	EXPECT_EQ(taken[1900], 2);
	EXPECT_EQ(taken[2200], 3);
}

// What a full host left is offered again as it stands in the ring: the same
// run resumes where the host stopped, while a run that moved under the node
// (another reader, a flush, another ring) is read afresh.
TEST_F(output_node_test, TheRestOfAPartialTakeIsWhatTheRingHoldsNext)
{
	struct resume_case {
		const char *name;
		// Between the partial take and the next pass: values another
		// reader pulls from the ring, a flush, or a write from another ring.
		size_t pulled_elsewhere;
		bool flush;
		bool other_ring;
	};
	const std::vector<resume_case> cases = {
		{"same run", 0, false, false},
		{"pulled elsewhere", 100, false, false},
		{"flushed", 0, true, false},
		{"another ring", 0, false, true},
	};
	for (const resume_case &c : cases) {
		SCOPED_TRACE(c.name);
		rec = std::make_shared<audio_recording>();
		dsp_audio_output out{dsp_context{nullptr, &volume_changed}};
		qarn_application_setup setup;
		setup.modules = make_module_table();
		setup.audio_api_factory = recording_factory(rec);
		auto local_app = new_application(setup);
		ASSERT_FALSE(out.audio_init(local_app.get()));
		circ_buf_marked_fixed<int32_t, 4096> first;
		std::vector<int32_t> values(3000);
		// The values run from -1500 to 1499 without repeats and fit 16 bits, so a skipped or
		// repeated sample shows and the clamp changes nothing.
		for (size_t i = 0; i < values.size(); ++i)
			values[i] = static_cast<int32_t>(i) - 1500;
		first.put_marker();
		first.push(values.data(), values.size());
		rec->script({700});
		EXPECT_EQ(out.process32(first, &format), 700u);

		std::vector<int32_t> expected(values.begin(), values.begin() + 700);
		circ_buf_marked_fixed<int32_t, 4096> second;
		std::vector<int32_t> others(500, 9);
		circ_buf_marked_pull_interface<int32_t> *next = &first;
		if (c.pulled_elsewhere > 0)
			first.pull_ptr_pulled(c.pulled_elsewhere);
		if (c.flush) {
			// No marker follows the clear, so the new samples have to go out in the format the
			// node already has.
			first.clear();
			ASSERT_FALSE(out.audio_flush(false));
			first.push(others.data(), others.size());
		}
		if (c.other_ring) {
			second.push(others.data(), others.size());
			next = &second;
		}
		// A flush or another ring gives up what was left, so 500 nines follow the first 700
		// values. Otherwise the values go on at index 700, or at 800 when the other reader took
		// 100. The last call therefore returns 2300, 2200, 500 and 500 in the order of the cases.
		if (c.flush || c.other_ring)
			expected.insert(expected.end(), others.begin(), others.end());
		else
			expected.insert(expected.end(), values.begin() + 700 + c.pulled_elsewhere, values.end());
		rec->allow_all();
		out.start_pass();
		EXPECT_EQ(out.process32(*next, &format), expected.size() - 700);
		EXPECT_EQ(rec->taken_samples(), expected);
	}
}

TEST_F(output_node_test, LatencyFollowsWhatTheHostHolds)
{
	EXPECT_EQ(node.latency_ms(), 0.0) << "no format before the first boundary";
	rec->allow_all();
	// 8820 stereo samples are 4410 frames, which last 100 ms at 44100 Hz.
	rec->host_buffered = 8820;
	ring.put_marker();
	push({1, 2});
	node.process32(ring, &format);
	EXPECT_DOUBLE_EQ(node.latency_ms(), 100.0);
	rec->host_buffered = 10;
	push({1, 2});
	node.process32(ring, &format);
	EXPECT_EQ(node.to_json()["buf_size"], 8820) << "the most it ever held";
}

TEST(AudioOutputWithoutInterface, AnswersWithoutCrashing)
{
	// Without audio_init the node has no interface, so a request for an output fails with a
	// message and samples are not taken.
	dsp_audio_output node{dsp_context{}};
	const ret_t r = node.set_audio_output("jack");
	EXPECT_EQ(ret_code(r), FAIL_NOT_READY);
	EXPECT_EQ(r->get_message(), "No audio interface available");
	circ_buf_marked_fixed<int32_t, 16> ring;
	const int32_t samples[] = {1, 2};
	ring.push(samples, 2);
	EXPECT_EQ(node.process32(ring, nullptr), 0u);
	// An application without an audio factory is a failed initialisation.
	auto app = new_application(qarn_application_setup{});
	EXPECT_EQ(ret_code(node.audio_init(app.get())), FAIL_INIT_AUDIO);
}
