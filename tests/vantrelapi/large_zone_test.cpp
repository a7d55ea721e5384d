// A shop's zone of thousands of collections, every module of the player in
// it (the collection registry, the push channel, the health monitor):
// vantrel-host pairs the player with the zone's code and it plays, the push
// connection holds a subscription of every collection, every collection is
// fetched, and the network checks that run meanwhile, while the fetches
// fill the request queue, neither fail on a full queue nor report the
// network down; the player then exits as asked.

#include "tests/vantrelapi/large_zone.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace qarn::test {
namespace {

// The largest shops' zone in the release tree (about 90 s of real time).
// The sanitized player takes four times the CPU (the 3,000-collection zone:
// 220 CPU-s and three minutes on a loaded machine, more than the two cores
// of a CI run can spare); there the zone of 1,000, which before the mends
// failed in every way this test checks as well.
#if defined(__clang__)
#if __has_feature(address_sanitizer)
#define LARGE_ZONE_SANITIZED
#endif
#endif
#ifdef LARGE_ZONE_SANITIZED
constexpr size_t COLLECTIONS = 1000;
#else
constexpr size_t COLLECTIONS = 3000;
#endif
// Far beyond what the start takes (bench/large_zone_bench.cpp), so that
// only a start that stalls ends here.
constexpr double BOUND_S = 600;
constexpr int COLLECTION_REPLY_MS = static_cast<int>(60 * 1000 * 8 / COLLECTIONS);

// What the back end has received of the start: the collections the
// catalogue was asked for, and whether the network checks' requests (the
// service check on the catalogue's host, the CDN check on the content
// host) came while collection fetches were still to come.
struct start_requests {
	std::set<std::string> fetched;
	bool service_checked = false;
	bool cdn_checked = false;
	bool checked_amid_fetches = false;
};

start_requests start_seen(const backend &peer)
{
	start_requests seen;
	bool checked = false;
	for (const backend_request &r : peer.requests()) {
		const bool check = r.method == "GET" && r.path == "/.well-known/status";
		seen.service_checked = seen.service_checked || (check && r.service == "api");
		seen.cdn_checked = seen.cdn_checked || (check && r.service == "content");
		checked = checked || check;
		if (r.service != "api" || r.body.find("\"operationName\":\"Collection\"") == std::string::npos)
			continue;
		seen.checked_amid_fetches = seen.checked_amid_fetches || checked;
		for (size_t at = 0; (at = r.body.find("zc-", at)) != std::string::npos; at += 3)
			if (const std::string id = r.body.substr(at, 8);
			    id.size() == 8 && id.find_first_not_of("0123456789", 3) == std::string::npos)
				seen.fetched.insert(id);
	}
	return seen;
}

// The lines of the log holding every one of words.
std::string lines_with(const std::string &text, std::initializer_list<const char *> words)
{
	std::istringstream in(text);
	std::string out;
	for (std::string line; std::getline(in, line);) {
		bool all = true;
		for (const char *w : words)
			all = all && line.find(w) != std::string::npos;
		if (all)
			out += line + "\n";
	}
	return out;
}

TEST(LargeZone, PairsPlaysAndSubscribesEveryCollectionWithTheNetworkChecksUnrefused)
{
	large_zone_player player({std::string(VANTREL_TEST_SOURCE_DIR) + "/../tools/backend/scenario.json",
				  COLLECTIONS, 5, nlohmann::json::object()});
	// The catalogue answers each collection slowly enough that the start's
	// fetches, a few at a time (8 in flight), are still under way a minute
	// in: the first network checks come half a minute after the start, and
	// only beside those fetches does their outcome tell.
	player.peer().script({{"service", "api"},
			      {"request_json", {{"operationName", "Collection"}}},
			      {"delay_ms", COLLECTION_REPLY_MS},
			      {"times", 0}});
	ASSERT_TRUE(player.start());
	// Until it plays, every collection is subscribed and fetched, and the
	// first network checks (half a minute after the start) have reached
	// the back end.
	start_requests requests;
	double last_look_s = -10;
	const bool done = player.watch_until(
		[&](const large_zone_watch &w) {
			if (w.first_audio_s < 0 || w.all_subscribed_s < 0 || w.elapsed_s - last_look_s < 5)
				return false;
			last_look_s = w.elapsed_s;
			requests = start_seen(player.peer());
			return requests.fetched.size() == COLLECTIONS && requests.service_checked && requests.cdn_checked;
		},
		BOUND_S);
	const large_zone_watch seen = player.seen();
	const std::string output = player.output();
	EXPECT_TRUE(done) << "in " << seen.elapsed_s << " s: first audio at " << seen.first_audio_s
			  << " s, every collection subscribed at " << seen.all_subscribed_s << " s (at most "
			  << seen.most_subscribed << " of " << COLLECTIONS << "), " << requests.fetched.size()
			  << " fetched, checks: service " << requests.service_checked << ", CDN "
			  << requests.cdn_checked << "; loop CPU " << seen.loop_cpu_s << " s\n"
			  << lines_with(output, {"Slow timer"}).substr(0, 4000);
	// What makes the checks' outcome tell: they ran while the start's
	// fetches filled the request queue.
	EXPECT_TRUE(requests.checked_amid_fetches);
	EXPECT_NE(replies(output).find("pair: 1|pairing complete|"), std::string::npos) << replies(output);
	EXPECT_EQ(lines_with(output, {"FAIL_REQUEST_QUEUE_FULL", "monitor"}), "");
	for (const backend_request &r : player.peer().requests("auth")) {
		if (!r.path.ends_with("/sound_zone_errors"))
			continue;
		for (const char *cause : {"DEVICE_ERROR_PING_CDN", "DEVICE_ERROR_PING_TESSELMARK", "DEVICE_ERROR_CERT"})
			EXPECT_EQ(r.body.find(cause), std::string::npos) << r.body;
	}
	EXPECT_EQ(player.finish(120), 0) << replies(player.output());
	EXPECT_NE(replies(player.output()).find("exited: 1\nfree: ok\n"), std::string::npos) << replies(player.output());
}

} // namespace
} // namespace qarn::test
