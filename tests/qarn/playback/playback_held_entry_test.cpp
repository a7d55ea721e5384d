// The order the engine is given while a download would wait for the
// sign-in's token: an uncached entry lets the cached ones after it play
// first, in their own order, and takes the next place itself; nothing moves
// across a pause, and nothing moves at all once a token is held or the
// back end has refused the device.

#include "tests/qarn/playback/playback_fixture.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace qarn;
using namespace qarn::test;

namespace {

constexpr timeline_flag CACHED = timeline_flag::Cached;
constexpr timeline_flag UNCACHED = timeline_flag::None;

struct placed {
	const char *track;
	timeline_flag flags;
	// An entry of the remote playback service's plan, not of the player's
	// own schedule.
	bool plan = false;
};

// Tracks in the timeline, a sign-in's standing, and the order the engine
// is given the tracks in.
struct held_case {
	const char *name;
	std::vector<placed> tracks;
	sign_in_state sign_in;
	std::optional<std::string> token;
	std::vector<std::string> order;
};

void PrintTo(const held_case &c, std::ostream *out)
{
	*out << c.name;
}

class playback_held_entry_test : public playback_fixture, public ::testing::WithParamInterface<held_case> {
protected:
	// The tracks from now on, ten seconds each, the sign-in as given; the
	// tracks in the order the engine was given them.
	std::vector<std::string> played_order(const std::vector<placed> &tracks, sign_in_state sign_in,
					      std::optional<std::string> token)
	{
		start();
		auto *auth = app->find<fake_auth>();
		{
			const std::lock_guard lock(auth->mutex);
			auth->token = std::move(token);
		}
		auth->sign_in = sign_in;
		const time_point_ns now = qarn_now();
		{
			const timeline_lock_scope scope = timeline->get_entries().get_lock_scope(QARN_FFL);
			for (size_t i = 0; i < tracks.size(); ++i) {
				qarn_timeline_entry entry =
					radio_entry_of(tracks[i].track, tracks[i].flags,
						       now + static_cast<duration_ns>(i) * 10 * NS_PER_SEC, 10 * NS_PER_SEC);
				if (tracks[i].plan)
					entry.config_data = vesk_data{};
				entry.content_provider = content_provider_id::KELVANE;
				EXPECT_EQ(timeline->get_entries().append_entry(entry), nullptr);
			}
		}
		tick(3);
		std::vector<std::string> order;
		if (!script().current_id.empty())
			order.push_back(script().current_id);
		for (const std::string &id : script().queued_ids)
			order.push_back(id);
		return order;
	}
};

} // namespace

TEST_P(playback_held_entry_test, TheEngineIsGivenTheCachedEntriesFirst)
{
	const held_case &c = GetParam();
	EXPECT_EQ(played_order(c.tracks, c.sign_in, c.token), c.order);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, playback_held_entry_test,
	::testing::Values(
		held_case{"the next cached", {{"a", UNCACHED}, {"b", CACHED}, {"c", UNCACHED}}, sign_in_state::awaited,
			  std::nullopt, {"b", "a", "c"}},
		held_case{"a later cached", {{"a", UNCACHED}, {"b", UNCACHED}, {"c", CACHED}}, sign_in_state::awaited,
			  std::nullopt, {"c", "a", "b"}},
		held_case{"two cached", {{"a", UNCACHED}, {"b", CACHED}, {"c", CACHED}}, sign_in_state::awaited,
			  std::nullopt, {"b", "c", "a"}},
		held_case{"the first cached", {{"a", CACHED}, {"b", UNCACHED}, {"c", CACHED}}, sign_in_state::awaited,
			  std::nullopt, {"a", "c", "b"}},
		held_case{"a plan", {{"a", UNCACHED, true}, {"b", CACHED, true}}, sign_in_state::awaited, std::nullopt,
			  {"b", "a"}},
		held_case{"none cached", {{"a", UNCACHED}, {"b", UNCACHED}}, sign_in_state::awaited, std::nullopt,
			  {"a", "b"}},
		// Nothing moves across a pause.
		held_case{"cached after a pause", {{"a", UNCACHED}, {"b", CACHED | timeline_flag::AfterPause}},
			  sign_in_state::awaited, std::nullopt, {"a"}},
		// Nothing moves once a token is held, or none can come.
		held_case{"signed in", {{"a", UNCACHED}, {"b", CACHED}}, sign_in_state::signed_in, "tok", {"a", "b"}},
		held_case{"renewing", {{"a", UNCACHED}, {"b", CACHED}}, sign_in_state::awaited, "tok", {"a", "b"}},
		held_case{"refused", {{"a", UNCACHED}, {"b", CACHED}}, sign_in_state::failed, std::nullopt, {"a", "b"}},
		held_case{"nothing known", {{"a", UNCACHED}, {"b", CACHED}}, sign_in_state::unknown, std::nullopt,
			  {"a", "b"}}),
	[](const ::testing::TestParamInfo<held_case> &info) {
		std::string name = info.param.name;
		std::ranges::replace(name, ' ', '_');
		return name;
	});
