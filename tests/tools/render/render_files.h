#pragma once

// Track files for the render host's tests, made by sox: sine tones of a
// known frequency and length as Ogg Vorbis, with a LOUDNESS comment when
// asked; and a scratch folder for them and the output.

#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qarn::test {

struct render_dir {
	render_dir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "vantrel_render_test_XXXXXX").string();
		EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
		path = pattern;
	}
	~render_dir() { std::filesystem::remove_all(path); }
	std::string operator/(const std::string &name) const { return (path / name).string(); }

	std::filesystem::path path;
};

struct tone_track {
	std::string name{};
	double freq = 440;
	double seconds = 1;
	// Linear amplitude as a fraction of full scale.
	double amplitude = 0.5;
	std::optional<std::string> loudness{};
	int32_t rate = 44100;
	int32_t channels = 2;
};

// Writes name.ogg into dir and returns its path.
inline std::string make_tone_track(const render_dir &dir, const tone_track &t)
{
	const std::string path = dir / (t.name + ".ogg");
	std::string command = "sox -n -r " + std::to_string(t.rate) + " -c " + std::to_string(t.channels);
	if (t.loudness)
		command += " --comment 'LOUDNESS=" + *t.loudness + "'";
	command += " " + path + " synth " + std::to_string(t.seconds) + " sine " + std::to_string(t.freq) + " vol " +
		   std::to_string(t.amplitude) + " 2>&1";
	int status = 0;
	const std::string said = command_output(command, &status);
	EXPECT_EQ(status, 0) << said;
	return path;
}

} // namespace qarn::test
