/*
 * Checks the linear gain computed from a target loudness, a headroom and a track's measured
 * loudness and peak, and then that these parameters follow the merged configuration.
 */
#include "qarn/collection/loudness_params.h"

#include "qarn/config.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qarn::test {
namespace {

struct gain_case {
	const char *what;
	loudness_params params;
	loudness_info info;
	float gain;
};

TEST(LoudnessParams, GainForTrack)
{
	// The gain in dB is target minus loudness, turned into a factor by 10^(dB/20): -15 - (-9) = -6
	// dB gives 0.501187.
	const gain_case cases[] = {
		{"at target", {-15, 1, false}, {-15, -1}, 1.0F},
		{"6 dB too loud", {-15, 1, false}, {-9, -1}, 0.501187F},
		{"quiet, peak ignored", {-15, 1, false}, {-20, -1}, 1.778279F},
		// +5 dB would lift a -1 dBTP peak to +4: held 1 dB below full scale.
		{"quiet, peak respected", {-15, 1, true}, {-20, -1}, 1.0F},
		// g + peak + headroom == 0 is not above 0: g stays -2 dB.
		{"peak exactly at headroom", {-15, 1, true}, {-13, 1}, 0.794328F},
		{"loud, peak respected but fine", {-15, 1, true}, {-9, -1}, 0.501187F},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_NEAR(c.params.gain_for(c.info), c.gain, 1e-5F);
	}
	EXPECT_EQ(loudness_params(-15, 1, false).gain_for({-15, 0}), 1.0F);
}

TEST(LoudnessParams, ReadsTheMergedConfiguration)
{
	qarn_config config;
	const loudness_params defaults(config);
	EXPECT_EQ(defaults.target_loudness, -15.0F);
	EXPECT_EQ(defaults.headroom, 1.0F);
	EXPECT_FALSE(defaults.should_respect_max_peak);

	// Written above the built-in values, so parameters constructed afterwards must pick these up.
	config.set_bool(config_level::RUNTIME, true, "loudness", "should_respect_max_peak", nullptr);
	config.set_double(config_level::RUNTIME, -23.0, "loudness", "target_loudness", nullptr);
	const loudness_params changed(config);
	EXPECT_EQ(changed.target_loudness, -23.0F);
	EXPECT_TRUE(changed.should_respect_max_peak);
}

} // namespace
} // namespace qarn::test
