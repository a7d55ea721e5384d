// An entry the engine has stopped while the DSP chain still holds its end
// is not reported until the playback module lets it go: then once, with
// the played time it wrote, against the radio service of the loopback back
// end.

#include "qarn/timeline/entry_filter.h"
#include "tests/qarn/scrobbler/scrobbler_fixture.h"

using namespace qarn;
using namespace qarn::test;

namespace {

class ScrobbleEndInChain : public scrobbler_fixture {
protected:
	struct every_entry final : qarn_timeline_entry_filter {
		bool matches(const qarn_timeline_entry &) const override { return true; }
	};
};

} // namespace

TEST_F(ScrobbleEndInChain, AnEntryWhoseEndIsUnheardWaitsThenGoesOnce)
{
	qarn_timeline_entry fading = played("fading");
	fading.end_in_chain = true;
	append(fading);
	append(played("before"));

	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(reported_tracks(), std::vector<std::string>{"before"});
	EXPECT_FALSE(scrobbler->has_pending_scrobbles(every_entry()));

	{
		const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
		qarn_timeline_entry *entry = find_entry("fading");
		ASSERT_NE(entry, nullptr);
		entry->end_in_chain = false;
		entry->played_time = 58300 * NS_PER_MS;
	}
	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	EXPECT_EQ(run_all().back(), FAIL_NO_TRACK_FOUND);
	const std::vector<nlohmann::json> bodies = radio_bodies();
	ASSERT_EQ(reported_tracks(), (std::vector<std::string>{"before", "fading"}));
	EXPECT_EQ(bodies.back()["duration_played_ms"], 58300);
}
