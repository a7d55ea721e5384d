#include "qarn/playback_plan/plan_acceptance.h"

#include "qarn/interfaces/scrobbler_interface.h"
#include "qarn/timeline/entry_filter.h"
#include "tests/qarn/playback_plan/plan_fixtures.h"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::test;

namespace {

// Pending scrobbles of the entries the filter matches, as the test says.
class pending_scrobbles final : public qarn_scrobbler_interface {
public:
	explicit pending_scrobbles(bool pending) : pending_(pending) {}

	time_point_ns get_last_successful_scrobble_time() override { return 0; }
	bool has_pending_scrobbles(const qarn_timeline_entry_filter &filter) override
	{
		// The plan asks about its own entries only.
		asked_for_plan_entries = filter.matches(qarn_timeline_entry()) &&
					 !filter.matches(qarn_timeline_entry(radio_entry));
		return pending_;
	}

	bool asked_for_plan_entries = false;

private:
	bool pending_;
};

TEST(PlanAcceptance, ByVersion)
{
	const playback_plan three = make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}}, 0, 5);
	const playback_plan empty5 = make_plan({}, std::nullopt, 5);
	const struct {
		const char *name;
		std::optional<playback_plan> held;
		playback_plan incoming;
		bool pending;
		ret_code_t code;
		const char *message;
	} cases[] = {
		{"nothing held", std::nullopt, three, false, T_OK, ""},
		{"same version", three, three, false, T_OK, ""},
		{"same version, both empty", empty5, empty5, false, T_OK, ""},
		{"empty over items of the same version", three, empty5, false, FAIL_MISS_DATA,
		 "Incoming playback plan is empty while current plan has items"},
		{"newer and empty", three, make_plan({}, std::nullopt, 6), false, T_OK, ""},
		{"older", three, make_plan({{"a", {}}}, 0, 4), false, FAIL_OLD_DATA, "Incoming playback plan is not newer"},
		{"signed: -1 is older than 0", make_plan({}, std::nullopt, 0), make_plan({}, std::nullopt, -1), false,
		 FAIL_OLD_DATA, "Incoming playback plan is not newer"},
		{"deferred by pending scrobbles", std::nullopt, three, true, FAIL_MISS_DATA,
		 "Deferring playback plan update due to active scrobbling"},
		{"deferred before a newer version", three, make_plan({}, std::nullopt, 9), true, FAIL_MISS_DATA,
		 "Deferring playback plan update due to active scrobbling"},
	};
	for (const auto &c : cases) {
		pending_scrobbles scrobbler(c.pending);
		std::optional<fetched_playback_plan> held;
		if (c.held)
			held = fetched_playback_plan{*c.held, NOW};
		const ret_t r = should_apply_new_playback_plan(held, c.incoming, &scrobbler);
		EXPECT_EQ(ret_code(r), c.code) << c.name;
		if (r) {
			EXPECT_EQ(r->get_message(), c.message) << c.name;
		}
		EXPECT_TRUE(scrobbler.asked_for_plan_entries) << c.name;
	}
	EXPECT_FALSE(should_apply_new_playback_plan(std::nullopt, three, nullptr)) << "no scrobbler: nothing defers";
}

} // namespace
