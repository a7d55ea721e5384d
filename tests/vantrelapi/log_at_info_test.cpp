// A healthy player's log at INFO with every tag on, as a technician turns it
// up to find a fault: its start, sign-in, the zone's load and some play of
// the demo zone against the loopback back end, in real time. Every record
// is written: no site is held at its bound, and none is dropped. The TLS
// engine adds only its errors.

#include "qarn/log/log_tags.h"
#include "tests/support/backend.h"
#include "tests/support/socket_peers.h"
#include "tests/vantrelapi/demo_host.h"
#include "tools/host/host_audio.h"
#include "util/clock.h"
#include "vantrelapi/vantrel_context.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {
namespace {

using json = nlohmann::json;

size_t lines_with(const std::vector<std::string> &lines, const std::string &part)
{
	size_t n = 0;
	for (const std::string &line : lines)
		n += line.find(part) != std::string::npos;
	return n;
}

TEST(LogAtInfo, AHealthyPlayersStartAndPlayAreWrittenWholeAtInfoWithEveryTagOn)
{
	backend peer(demo_world());
	scratch_dir dir;
	json every_tag = json::object();
	for (const auto &[tag, name] : log_tags().entries)
		every_tag[name] = "info";
	const std::string file = (dir.path() / "backend.json").string();
	write_development_file(peer, file, {{"logfilter", {{"console", every_tag}}}});
	::setenv("VANTREL_DEVELOPMENT_BACKEND", file.c_str(), 1);
	const std::string cache = (dir.path() / "cache").string();

	host_audio audio{};
	host_audio_init(&audio);
	audio.realtime = 1;
	audio.buffer_ms = 250;
	const vantrel_config_v5_t record = demo_record(audio, cache);

	log_lines kept;
	vantrel *context = nullptr;
	ASSERT_EQ(VANTREL_API_87GHV3.create_with_log_callback(record, &context, keep_line, &kept), VANTREL_CREATE_OK);
	const vantrel_controls_api_v3 *controls = VANTREL_API_87GHV3.get_controls_api();
	const real_deadline start(60 * NS_PER_SEC);
	while (controls->is_playing(context) != 1 && !start.passed())
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(controls->is_playing(context), 1);
	// Past three of the bounds' intervals, a track's end and the next's
	// start among them.
	std::this_thread::sleep_for(std::chrono::seconds(35));
	VANTREL_API_87GHV3.free(context);
	::unsetenv("VANTREL_DEVELOPMENT_BACKEND");

	const std::vector<std::string> lines = kept.taken();
	ASSERT_GT(lines.size(), 100u);
	EXPECT_EQ(lines_with(lines, " more records of "), 0u) << [&] {
		std::string held;
		for (const std::string &line : lines)
			if (line.find(" more records of ") != std::string::npos)
				held += line + "\n";
		return held;
	}();
	EXPECT_EQ(lines_with(lines, "Dropped "), 0u);
	EXPECT_EQ(lines_with(lines, " log records "), 0u);
	EXPECT_LE(4 * lines_with(lines, " level: "), lines.size()) << "the TLS engine's records";
}

} // namespace
} // namespace qarn::test
