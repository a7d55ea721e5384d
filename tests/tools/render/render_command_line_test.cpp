#include "tests/tools/render/render_files.h"
#include "tests/tools/render/render_program.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qarn::test {
namespace {

TEST(RenderCommandLine, WhatCannotBePlayedEndsTheRunWithAClearMessage)
{
	render_dir dir;
	const std::string good = make_tone_track(dir, {.name = "good", .seconds = 0.2});
	std::ofstream(dir / "text.ogg") << "plain text";
	const struct {
		std::vector<std::string> args;
		int exit_code;
		const char *says;
	} cases[] = {
		{{"-o", dir / "x.wav", "--fast", good}, 2, "Unknown option '--fast'"},
		{{good}, 2, "No output file"},
		{{"-o", dir / "x.wav", dir / "missing.ogg"}, 1, "missing.ogg' cannot be read"},
		{{"-o", dir / "x.wav", good, dir / "text.ogg"}, 1, "text.ogg' is not Ogg Vorbis"},
	};
	for (const auto &c : cases) {
		const render_run run = run_render(c.args);
		EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
		EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
	}
}

} // namespace
} // namespace qarn::test
