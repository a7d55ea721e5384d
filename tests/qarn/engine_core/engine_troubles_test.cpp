// The pipes' failed track requests in a row: from the fourth on, each asks
// the health monitor to run its checks again.

#include "qarn/interfaces/monitor_interface.h"
#include "tests/qarn/engine_core/engine_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace qarn::test {
namespace {

// A health monitor that counts how often it was asked to run its checks.
class counting_monitor final : public qarn_module_instance, public qarn_monitor_interface {
public:
	counting_monitor() : qarn_module_instance(MODULE_MONITOR, "monitor") {}
	ret_t rerun_tasks_for_troubles() override
	{
		++reruns;
		return {};
	}
	int reruns = 0;
};

ret_t make_counting_monitor(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<counting_monitor>();
	return {};
}

const qarn_module_descriptor counting_monitor_descriptor{"monitor", MODULE_MONITOR, make_counting_monitor};

class EngineTroublesTest : public engine_fixture {
protected:
	void register_more_modules(qarn_module_table &table) override
	{
		qarn_register(table, counting_monitor_descriptor);
	}
};

TEST_F(EngineTroublesTest, FromTheFourthFailedRequestInARowEachAsksForTheHealthChecks)
{
	start_engine();
	auto *monitor = app->find<counting_monitor>();
	ASSERT_NE(monitor, nullptr);
	// Three failures, a track that comes (the count starts again), then five.
	const char *tracks[] = {"missing", "missing", "missing", "t440",   "missing",
				"blocked", "missing", "missing", "missing"};
	int32_t index = 0;
	for (const char *track : tracks)
		ASSERT_FALSE(engine->queue_track(entry(track, index++)));
	ASSERT_TRUE(play_until_stopped(static_cast<int>(std::size(tracks))));
	ASSERT_TRUE(pump_until([&] { return monitor->reruns >= 2; }));
	EXPECT_EQ(monitor->reruns, 2);

	// The prefetch pipe counts its own: its first failures ask for nothing.
	for (int32_t i = 0; i < 3; ++i) {
		ASSERT_FALSE(engine->request_prefetch(entry("missing", 100 + i)));
		ASSERT_TRUE(pump_until([&] { return calls->prefetches.size() == static_cast<size_t>(i + 1); }));
	}
	EXPECT_EQ(monitor->reruns, 2);
	ASSERT_FALSE(engine->request_prefetch(entry("missing", 103)));
	ASSERT_TRUE(pump_until([&] { return monitor->reruns == 3; }));
}

} // namespace
} // namespace qarn::test
