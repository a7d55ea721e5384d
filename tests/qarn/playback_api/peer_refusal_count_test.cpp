// The refusals of one kind of a peer's message: the first of an interval is
// the caller's to tell, the rest one record when the interval is over or the
// count ends, and a lone refusal makes no count record at all.

#include "qarn/playback_api/peer_refusal_count.h"

#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

constexpr time_point_ns START = 1000 * NS_PER_SEC;

std::vector<std::string> warnings(captured_log &log)
{
	return log.texts(LOG_PLAYBACK_PLAN, log_severity::WARN);
}

TEST(peer_refusal_count_test, TheFirstOfAnIntervalIsToldAndTheRestCountedOnce)
{
	captured_log log;
	{
		peer_refusal_count count("Volume updates", LOG_PLAYBACK_PLAN);
		EXPECT_TRUE(count.add(START));
		int told = 0;
		for (int i = 1; i <= 100000; ++i)
			told += count.add(START + i * NS_PER_MS / 10) ? 1 : 0;
		EXPECT_EQ(told, 0);
		EXPECT_TRUE(warnings(log).empty()) << "nothing before the interval is over";

		// The next interval's first is told again, after the count.
		EXPECT_TRUE(count.add(START + peer_refusal_count::RECORD_INTERVAL));
		EXPECT_EQ(warnings(log), std::vector<std::string>{"Volume updates refused: 100000 more in 60.0 s"});
		EXPECT_FALSE(count.add(START + peer_refusal_count::RECORD_INTERVAL + NS_PER_SEC));
	}
	ASSERT_EQ(warnings(log).size(), 2U) << "the count's end tells what it holds";
	EXPECT_NE(warnings(log)[1].find("Volume updates refused: 1 more in"), std::string::npos) << warnings(log)[1];
}

TEST(peer_refusal_count_test, ALoneRefusalMakesNoCountRecord)
{
	captured_log log;
	{
		peer_refusal_count count("Session change updates", LOG_PLAYBACK_PLAN);
		EXPECT_TRUE(count.add(START));
		count.record(START + NS_PER_SEC);
		EXPECT_TRUE(count.add(START + 2 * NS_PER_SEC)) << "a new interval after the record";
	}
	EXPECT_TRUE(warnings(log).empty());
}

} // namespace
} // namespace qarn::test
