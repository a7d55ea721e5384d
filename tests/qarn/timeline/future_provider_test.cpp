/*
 * Checks that the playback plan is on for target versions below 2, negative ones included, and off
 * otherwise.
 */
#include "qarn/timeline/future_provider.h"

#include "qarn/config.h"

#include <gtest/gtest.h>

using namespace qarn;

TEST(PlaybackPlanSwitch, PlanOnlyBelowVersionTwo)
{
	qarn_config config;
	EXPECT_FALSE(playback_plan_enabled(config)) << "built-in 99 keeps the scheduler";
	const struct {
		int32_t version;
		bool plan;
	} cases[] = {{0, true}, {1, true}, {2, false}, {99, false}, {-1, true}};
	for (const auto &c : cases) {
		// Each row overwrites the same setting, so the rows don't depend on their order.
		config.set_int(config_level::DEVICE, c.version, "target_playback_plan_version", nullptr);
		EXPECT_EQ(playback_plan_enabled(config), c.plan) << c.version;
	}
}
