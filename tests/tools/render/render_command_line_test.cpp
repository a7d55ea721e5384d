/*
 * Runs the render program as a whole and judges it by its exit code, its printed output, the WAV
 * file and the JSON report. Each test that needs files makes them in a scratch folder of its own,
 * which goes away with the test. Refused runs are checked by code and message alone; the run on a
 * shortened file is also measured in frames and tone level.
 */
#include "tests/support/tone.h"
#include "tests/tools/render/render_files.h"
#include "tests/tools/render/render_output.h"
#include "tests/tools/render/render_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qarn::test {
namespace {

TEST(RenderCommandLine, WhatCannotBePlayedEndsTheRunWithAClearMessage)
{
	render_dir dir;
	const std::string good = make_tone_track(dir, {.name = "good", .seconds = 0.2});
	std::ofstream(dir / "text.ogg") << "plain text";
	std::filesystem::create_directories(dir.path / "other");
	const std::string twin = dir / "other/good.ogg";
	// The twin is a different tone under another name, copied so that only its file name matches
	// the first track; the clash therefore comes from the name, not from equal content.
	std::filesystem::copy_file(make_tone_track(dir, {.name = "twin", .freq = 600, .seconds = 0.2}), twin);
	// Exit code 2 stands for a command line that does not parse, 1 for one that parses but names a
	// file or setting that cannot be used.
	const struct {
		std::vector<std::string> args;
		int exit_code;
		const char *says;
	} cases[] = {
		{{"-o", dir / "x.wav", "--fast", good}, 2, "Unknown option '--fast'"},
		{{good}, 2, "No output file"},
		{{"-o", dir / "x.wav", dir / "missing.ogg"}, 1, "missing.ogg' cannot be read"},
		{{"-o", dir / "x.wav", good, dir / "text.ogg"}, 1, "text.ogg' is not Ogg Vorbis"},
		// Two files would be one track: the second would play as the first.
		{{"-o", dir / "x.wav", good, twin}, 1, "would both be track 'good'"},
		// A setting the configuration cannot take names the key and why.
		{{"-o", dir / "x.wav", "--set", "crossfade_length=abc", good}, 1,
		 "Setting 'crossfade_length' takes a whole number, not \"abc\""},
		{{"-o", dir / "x.wav", "--set", "loudness.target_loudness=abc", good}, 1,
		 "Setting 'loudness.target_loudness' takes a number, not \"abc\""},
		{{"-o", dir / "x.wav", "--set", "loudness.target_loudness=1000", good}, 1,
		 "Setting 'loudness.target_loudness' takes -70 to 0, not 1000"},
		{{"-o", dir / "x.wav", "--set", "crosfade=true", good}, 1, "There is no setting 'crosfade'"},
	};
	for (const auto &c : cases) {
		const render_run run = run_render(c.args);
		EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
		EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
	}
}

TEST(RenderCommandLine, HelpPrintsTheUsageAndSucceeds)
{
	for (const char *flag : {"-h", "--help"}) {
		const render_run run = run_render({flag});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		// Searching backwards from position 0 can only match at the very start, so nothing may be
		// printed before the usage.
		EXPECT_EQ(run.output.rfind("usage: vantrel-render -o OUT.wav", 0), 0u) << run.output;
	}
}

TEST(RenderCommandLine, AFileCutShortPlaysItsWholePagesAndTheRunGoesOn)
{
	render_dir dir;
	// Long enough that half the file holds whole pages of audio.
	const std::string cut = make_tone_track(dir, {.name = "cut", .freq = 500, .seconds = 12, .loudness = "-15"});
	std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
	const std::string after = make_tone_track(dir, {.name = "after", .freq = 800, .seconds = 0.5});
	const render_run run =
		run_render({"-o", dir / "out.wav", "--report", dir / "report.json", "--set", "crossfade=false", cut, after});
	ASSERT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(run.output.find("cut.ogg' is cut short: its first"), std::string::npos) << run.output;
	const rendered out = read_rendered(dir / "out.wav", dir / "report.json");
	// The entries are indexed below, and indexing a const JSON array past its end is undefined, so
	// a wrong count has to stop the test here.
	ASSERT_EQ(out.report.size(), 2u) << out.report.dump();
	const nlohmann::json &first = out.report[0];
	EXPECT_EQ(first["stop_reason"], "OK");
	const size_t played = first["end_frame"].get<size_t>() - first["start_frame"].get<size_t>();
	// Most of the first half, none of what was cut off; then the next track.
	EXPECT_GT(played, 44100u * 3);
	EXPECT_LT(played, 44100u * 6);
	// Measures the middle half, clear of the start and the cut: with 240000 frames played, frames
	// 60000 to 179999.
	EXPECT_NEAR(tone_level(out.samples, 2, 0, played / 4, played / 2, 500, 44100), 0.5 * 32767, 0.05 * 32767);
	EXPECT_EQ(out.report[1]["track_id"], "after");
	// The start is compared with the first track's length, so this holds without a gap only if the
	// first track began at frame 0.
	EXPECT_EQ(out.report[1]["start_frame"].get<size_t>(), played);
	EXPECT_EQ(out.frames(), played + 44100 / 2);
}

} // namespace
} // namespace qarn::test
