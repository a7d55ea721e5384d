// Every table version through vantrel-host against the loopback back end:
// the player signs in (versions 2 to 4 with the factory credentials,
// version 5 by pairing with the zone's code), loads the zone and plays its
// schedule in real time; the host reads the playing track's metadata and
// album image and browses the library; the skip is heard as the next tone,
// pause and resume reach the controls, a volume set through the table
// lowers the level the host writes, and the player exits as asked.

#include "tests/vantrelapi/demo_host.h"
#include "tests/vantrelapi/host_backend.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

using json = nlohmann::json;

class HostPlays : public ::testing::TestWithParam<int> {
protected:
	// One slot of each of the demo zone's collections covers every hour of
	// the day: the first collection is on from midnight to noon, the
	// second after.
	static void SetUpTestSuite() { peer_ = new backend(demo_world()); }
	static void TearDownTestSuite()
	{
		delete peer_;
		peer_ = nullptr;
	}

	// What a player of another test left in the world (its volume, its
	// plays) is not this one's.
	void SetUp() override { peer_->reset(); }

	static backend *peer_;
	host_dir dir_;
};

backend *HostPlays::peer_ = nullptr;

TEST_P(HostPlays, SignsInPlaysTheScheduleAndFollowsTheControls)
{
	const int table = GetParam();
	json record = good_record(dir_);
	std::vector<std::string> commands{"create"};
	if (table == 5) {
		// No factory credentials: the device pairs with the zone's code.
		record.erase("vendor_hardware_id");
		record.erase("vendor_secret");
		commands.push_back("pair 246810");
	} else {
		record["vendor_hardware_id"] = DEMO_HARDWARE_ID;
		record["vendor_secret"] = DEMO_SECRET;
	}
	// The version-2 host reaches the direct table, which cannot tell a pause
	// from a stop: there the pause is seen as playback ending.
	const bool direct = table == 2;
	commands.emplace_back("await playing 1 60000");
	// What the host can read of the playing track and of the library.
	if (table >= 3)
		commands.emplace_back("metadata");
	// Album images are kept in the disk cache, which a device paired by code
	// keys with a secret of its own.
	if (table >= 4) {
		// The image is fetched once asked for: asked again a little later.
		commands.emplace_back("metadata_config 1");
		for (int i = 0; i < 4; ++i)
			for (const std::string &c : {std::string("sleep 1000"), "album_image " + dir_.file("cover.jpg")})
				commands.push_back(c);
	}
	if (table == 5)
		for (const char *c : {"library_sync 10", "library_items"})
			commands.emplace_back(c);
	for (const char *c : {"sleep 2000", "skip 1", "sleep 4000", "pause",
			      direct ? "await playing 0 10000" : "await paused 1 10000", "sleep 1000", "play",
			      direct ? "await playing 1 10000" : "await paused 0 10000", "set_volume 30",
			      "await volume 30 10000", "sleep 4000", "exit normal", "wait_exited 30000", "free"})
		commands.emplace_back(c);
	const host_run run = run_host(dir_, table, record, commands,
				      {"--wav", dir_.file("out.wav"), "--realtime", "250", "--mixer"},
				      "VANTREL_DEVELOPMENT_BACKEND=" + host_quote(write_development_file(*peer_, dir_)));
	ASSERT_EQ(run.exit_code, 0) << run.output;
	const std::string answered = replies(run.output);
	EXPECT_NE(answered.find("create: 0\n"), std::string::npos) << run.output;
	if (table == 5) {
		EXPECT_NE(answered.find("pair: 1|pairing complete|"), std::string::npos) << run.output;
	}
	EXPECT_NE(answered.find(direct ? "skip: 0\npause: 0\nplaying: 0\nplay: 0\nplaying: 1\n"
				       : "skip: 0\npause: 0\npaused: 1\nplay: 0\npaused: 0\n"),
		  std::string::npos)
		<< run.output;
	EXPECT_NE(answered.find("volume: 30\n"), std::string::npos) << run.output;
	EXPECT_NE(answered.find("exited: 1\nfree: ok\n"), std::string::npos) << run.output;
	if (table >= 3) {
		EXPECT_TRUE(answered.find("metadata: First light|Localhost|The Loopbacks|") != std::string::npos ||
			    answered.find("metadata: Third place|Port 443|Test Card|") != std::string::npos)
			<< answered;
	}
	if (table >= 4) {
		// A JPEG of the size the host was told, as the image host serves it.
		std::ifstream cover(dir_.file("cover.jpg"), std::ios::binary);
		const std::string bytes((std::istreambuf_iterator<char>(cover)), std::istreambuf_iterator<char>());
		EXPECT_NE(answered.find("album_image: " + std::to_string(bytes.size()) + " "), std::string::npos)
			<< answered;
		EXPECT_EQ(bytes.substr(0, 3), "\xff\xd8\xff") << answered;
	}
	if (table == 5) {
		EXPECT_NE(answered.find("library_sync: 0 "), std::string::npos) << answered;
		EXPECT_NE(answered.find("Opening hours"), std::string::npos) << answered;
	}

	// The first track of the slot that is on, then the skip to its
	// second, in the order of the collection.
	const std::vector<int16_t> pcm = host_wav_samples(dir_.file("out.wav"));
	const std::vector<std::string> heard = heard_tracks(pcm);
	ASSERT_GE(heard.size(), 2u) << run.output;
	const bool morning = heard[0] == "demo-a";
	EXPECT_EQ(heard[0], morning ? "demo-a" : "demo-c") << ::testing::PrintToString(heard);
	EXPECT_EQ(heard[1], morning ? "demo-b" : "demo-d") << ::testing::PrintToString(heard);

	// The last seconds at volume 30, below the player's first volume.
	const size_t frames = pcm.size() / HOST_CHANNELS;
	ASSERT_GT(frames, 8u * HOST_RATE);
	const double full = channel_rms(pcm, HOST_CHANNELS, 0, 5 * HOST_RATE, HOST_RATE);
	const double lowered = channel_rms(pcm, HOST_CHANNELS, 0, frames - 2 * HOST_RATE, HOST_RATE);
	EXPECT_LT(lowered, full * 0.75) << full << " " << lowered;
}

INSTANTIATE_TEST_SUITE_P(EveryTable, HostPlays, ::testing::Values(2, 3, 4, 5),
			 [](const ::testing::TestParamInfo<int> &info) { return "v" + std::to_string(info.param); });

} // namespace
} // namespace qarn::test
