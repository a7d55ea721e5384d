#include "qarn/trace.h"

#include "tests/support/socket_peers.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

void spin_for(duration_ns span)
{
	const time_point_ns end = steady_now() + span;
	while (steady_now() < end) {
	}
}

TEST(TraceScope, OnlyASpanOfAtLeastAMillisecondWhileTracingIsRecorded)
{
	// Before the profiler is on: nothing, even when it ends while on.
	test::scratch_dir dir;
	const std::string path = (dir / "trace.json").string();
	{
		trace_scope before("trace_test.cpp", "before");
		trace_start(path);
		spin_for(2 * NS_PER_MS);
	}
	{
		trace_scope slow("trace_test.cpp", "slow");
		spin_for(trace_scope::MIN_DURATION + NS_PER_MS / 2);
	}
	{
		trace_scope quick("trace_test.cpp", "quick");
	}
	trace_shutdown();
	{
		trace_scope after("trace_test.cpp", "after");
		spin_for(2 * NS_PER_MS);
	}

	const json_ptr trace = json_parse_string(test::read_text(path));
	ASSERT_TRUE(trace);
	json_object *events = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(trace.get(), "traceEvents", &events));
	std::vector<std::string> names;
	for (size_t i = 0; i < json_object_array_length(events); ++i) {
		json_object *event = json_object_array_get_idx(events, i);
		names.push_back(json_get_string(event, "name"));
		EXPECT_EQ(json_get_string(event, "ph"), "X");
		EXPECT_EQ(json_get_string(event, "cat"), "trace_test.cpp");
		EXPECT_GE(json_get_double(event, "dur", 0), 1000.0) << "microseconds";
		EXPECT_GT(json_get_double(event, "ts", 0), 0.0);
	}
	EXPECT_EQ(names, std::vector<std::string>{"slow"});
}

} // namespace
} // namespace qarn
