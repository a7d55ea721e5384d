/*
 * Exercises a fixed-size ring and a flat block buffer that share the idea of a marker, a position
 * that reads may not cross until it is cleared. Data goes in by push or reserve and comes out by
 * pull, or by pull_ptr followed by pull_ptr_pulled, which releases items read in place. The tests
 * follow the positions across the ring's end and check that releasing or reserving too much ends
 * the process.
 */
#include "qarn/engine/circ_buf_marked_fixed.h"
#include "qarn/engine/fixed_buf.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace qarn;

namespace {

// Reads up to the marker, or everything held when none is set. The vector is then cut to the count
// that pull reports.
std::vector<int32_t> pull_all(circ_buf_marked_pull_interface<int32_t> &buf)
{
	std::vector<int32_t> out(buf.left_to_marker());
	out.resize(buf.pull(out.data(), out.size()));
	return out;
}

} // namespace

TEST(CircBufMarkedFixed, WrapsAndReadsInOrder)
{
	circ_buf_marked_fixed<int32_t, 8> ring;
	std::vector<int32_t> values(6);
	std::iota(values.begin(), values.end(), 1);
	EXPECT_EQ(ring.push(values.data(), 6), 6u);
	int32_t sink[4];
	EXPECT_EQ(ring.pull(sink, 4), 4u);
	// Seven more only fit six: two at the end, four from the start.
	std::vector<int32_t> more{7, 8, 9, 10, 11, 12, 13};
	// Two values, 5 and 6, are still held, which leaves six free slots, so 13 is not taken.
	EXPECT_EQ(ring.push(more.data(), more.size()), 6u);
	EXPECT_TRUE(ring.full());
	// The contiguous run stops at the ring's end.
	EXPECT_EQ(ring.pull_ptr().size(), 4u);
	EXPECT_EQ(pull_all(ring), (std::vector<int32_t>{5, 6, 7, 8, 9, 10, 11, 12}));
	EXPECT_TRUE(ring.empty());
}

TEST(CircBufMarkedFixed, MarkerBoundsEveryRead)
{
	circ_buf_marked_fixed<int32_t, 8> ring;
	const int32_t first[] = {1, 2, 3};
	ring.push(first, 3);
	EXPECT_TRUE(ring.put_marker());
	EXPECT_FALSE(ring.put_marker()) << "one marker at a time";
	const int32_t second[] = {4, 5};
	ring.push(second, 2);
	EXPECT_EQ(ring.available(), 5u);
	EXPECT_EQ(ring.left_to_marker(), 3u);
	EXPECT_EQ(ring.pull_ptr().size(), 3u);
	EXPECT_EQ(pull_all(ring), (std::vector<int32_t>{1, 2, 3}));
	EXPECT_TRUE(ring.is_on_marker());
	EXPECT_EQ(ring.pull_ptr().size(), 0u);
	ring.clear_marker();
	EXPECT_EQ(pull_all(ring), (std::vector<int32_t>{4, 5}));
}

TEST(CircBufMarkedFixed, ReserveSplitsAtTheEndAndCountsAtOnce)
{
	circ_buf_marked_fixed<int32_t, 8> ring;
	const int32_t six[6] = {};
	ring.push(six, 6);
	ring.pull_ptr_pulled(5);
	// Five of six items are released, so the next write goes to slot 6: slots 6 and 7 form the
	// first run, slots 0 and 1 the second. The one item held and the four reserved make 5
	// available before anything is written.
	const auto [a, b] = ring.reserve(4);
	EXPECT_EQ(a.size(), 2u);
	EXPECT_EQ(b.size(), 2u);
	EXPECT_EQ(b.data(), ring.pull_ptr().data() - 5) << "the second run starts at the ring's start";
	EXPECT_EQ(ring.available(), 5u);
}

TEST(CircBufMarkedFixed, DropNewestCutsTheTailAndPullsTheMarkerIn)
{
	circ_buf_marked_fixed<int32_t, 16> ring;
	const int32_t values[] = {1, 2, 3, 4, 5, 6};
	ring.push(values, 6);
	ring.put_marker();
	// The marker stood after six items and two are cut, so it has to move back to four or it would
	// lie beyond the data.
	ring.drop_newest(2);
	EXPECT_EQ(ring.left_to_marker(), 4u) << "the marker stays at the end";
	EXPECT_EQ(pull_all(ring), (std::vector<int32_t>{1, 2, 3, 4}));
	EXPECT_TRUE(ring.is_on_marker());
	ring.push(values, 3);
	ring.drop_newest(1);
	EXPECT_TRUE(ring.is_on_marker()) << "a marker at the read position stays there";
	EXPECT_EQ(ring.available(), 2u);
}

TEST(CircBufMarkedFixedDeathTest, ReleasingMoreThanHeldPanics)
{
	circ_buf_marked_fixed<int32_t, 8> ring;
	const int32_t two[2] = {};
	ring.push(two, 2);
	// Each death statement runs in a child process, so the ring here keeps its two items and six
	// free slots throughout. 3 and 7 are each one too many.
	EXPECT_DEATH(ring.pull_ptr_pulled(3), "Panic: Pulled more bytes than exists on buffer");
	EXPECT_DEATH(ring.push_ptr_pushed(7), "Panic: Pushed more bytes than exists on buffer");
	EXPECT_DEATH((void)ring.reserve(7), "Panic: Pushed more bytes than exists on buffer");
}

TEST(FixedBuf, WholeBlockReadableWithMarkerAtItsStart)
{
	const int16_t block[] = {10, 20, 30, 40};
	fixed_buf<int16_t> buf(block, 4, true);
	EXPECT_TRUE(buf.is_on_marker());
	// A marker at the start does not hide the block here, unlike in the ring, where pull_ptr is
	// empty at the marker.
	EXPECT_EQ(buf.left_to_marker(), 4u);
	buf.clear_marker();
	buf.pull_ptr_pulled(3);
	EXPECT_EQ(buf.pull_ptr()[0], 40);
	EXPECT_EQ(buf.taken(), 3u);
	EXPECT_DEATH(buf.pull_ptr_pulled(2), "Panic: Pulled more bytes than exists on buffer");
}
