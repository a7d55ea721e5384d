/*
 * Turns one configured number into the choice between the two future providers, asking the
 * configuration at each call.
 */
#include "qarn/timeline/future_provider.h"

#include "qarn/config.h"

namespace qarn {

namespace {

constexpr int32_t BUILT_IN_PLAN_VERSION = 99;

} // namespace

bool playback_plan_enabled(const qarn_config &config)
{
	return config.get_int("target_playback_plan_version", nullptr, BUILT_IN_PLAN_VERSION) < 2;
}

} // namespace qarn
