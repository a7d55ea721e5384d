#include "tools/render/render_report.h"
#include "tools/render/wav_writer.h"

#include "tests/support/command_output.h"
#include "tests/tools/render/render_files.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <fstream>
#include <iterator>

namespace qarn::render {
namespace {

using test::command_output;
using test::render_dir;

// Channels, rate and length in samples as sox reads them from the header.
std::string soxi(const std::string &path)
{
	return command_output("for o in -c -r -s; do soxi $o " + path + "; done | tr '\\n' ' '");
}

TEST(WavWriter, SoxReadsBackTheFormatLengthAndSamples)
{
	render_dir dir;
	const std::string path = dir / "out.wav";
	wav_writer w;
	ASSERT_FALSE(w.open(path));
	std::vector<int16_t> samples;
	for (int i = 0; i < 4800 * 2; ++i)
		samples.push_back(static_cast<int16_t>(i % 2 == 0 ? i : -i));
	ASSERT_FALSE(w.write(samples, 2, 48000));
	ASSERT_FALSE(w.write(std::span(samples).first(200), 2, 48000));
	EXPECT_EQ(w.frames(), 4900u);
	const ret_t changed = w.write(samples, 1, 48000);
	ASSERT_TRUE(changed);
	EXPECT_EQ(changed->get_code(), FAIL_BAD_DATA);
	ASSERT_FALSE(w.finish(2, 48000));

	EXPECT_EQ(soxi(path), "2 48000 4900 ");
	// The samples lie as written after the 44-byte header.
	std::ifstream in(path, std::ios::binary);
	std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	ASSERT_EQ(bytes.size(), 44u + 4900 * 4);
	int16_t third = 0;
	std::memcpy(&third, bytes.data() + 44 + 2 * 3, 2);
	EXPECT_EQ(third, -3);
}

TEST(WavWriter, AnEmptyRenderStillMakesAReadableFile)
{
	render_dir dir;
	const std::string path = dir / "empty.wav";
	wav_writer w;
	ASSERT_FALSE(w.open(path));
	ASSERT_FALSE(w.finish(2, 44100));
	EXPECT_EQ(soxi(path), "2 44100 0 ");
	EXPECT_TRUE(w.open(dir / "no/such/folder.wav"));
}

TEST(RenderReport, OneObjectPerEntryInPlayingOrder)
{
	const std::vector<played_entry> entries{{"t440", 0, 44100, 0.5, "Finished"}, {"bad", 44100, 44100, 1.0, "Failed"}};
	const nlohmann::json j = nlohmann::json::parse(report_json(entries));
	ASSERT_EQ(j.size(), 2u);
	EXPECT_EQ(j[0], (nlohmann::json{{"track_id", "t440"},
					{"start_frame", 0},
					{"end_frame", 44100},
					{"gain", 0.5},
					{"stop_reason", "Finished"}}));
	EXPECT_EQ(j[1]["track_id"], "bad");
	EXPECT_EQ(j[1]["stop_reason"], "Failed");
}

// The time-out's "N of M tracks played" counts tracks, not the entries of
// every round: a track that keeps failing is tried in each round.
TEST(RenderReport, TracksPlayedCountsEachTrackOnceWhateverTheRounds)
{
	const std::vector<std::string> ids{"a", "b", "c"};
	const entry_outcome played_a{"a", false, true}, played_b{"b", false, true}, failed_c{"c", true, false},
		started_c{"c", false, false}, other{"z", false, true};
	const struct {
		const char *what;
		std::vector<entry_outcome> outcomes;
		size_t played;
	} cases[] = {
		{"nothing yet", {}, 0},
		{"one round, all played", {played_a, played_b, {"c", false, true}}, 3},
		{"a track still playing", {played_a, played_b, started_c}, 2},
		{"rounds of one failing track", {played_a, played_b, failed_c, failed_c, failed_c, failed_c}, 2},
		{"a second round", {played_a, played_b, failed_c, played_a, played_b, failed_c}, 2},
		{"every track failing, round after round", std::vector<entry_outcome>(2415, failed_c), 0},
		{"an entry of no track given", {played_a, other}, 1},
	};
	for (const auto &t : cases)
		EXPECT_EQ(tracks_played(t.outcomes, ids), t.played) << t.what;
}

} // namespace
} // namespace qarn::render
