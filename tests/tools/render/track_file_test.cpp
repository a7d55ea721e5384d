#include "tools/render/track_file.h"

#include "tests/tools/render/render_files.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qarn::render {
namespace {

using test::make_tone_track;
using test::render_dir;

TEST(TrackFile, IdDurationFormatAndLoudnessComeFromTheFile)
{
	render_dir dir;
	const struct {
		test::tone_track track;
		std::optional<double> loudness;
	} cases[] = {
		{{.name = "plain", .seconds = 1.5}, std::nullopt},
		{{.name = "tagged", .seconds = 0.5, .loudness = "-20.5", .rate = 48000, .channels = 1}, -20.5},
		{{.name = "loud", .loudness = "-3"}, -3.0},
	};
	for (const auto &c : cases) {
		track_file t;
		ASSERT_FALSE(read_track_file(make_tone_track(dir, c.track), t)) << c.track.name;
		EXPECT_EQ(t.id, c.track.name);
		EXPECT_EQ(t.duration, static_cast<duration_ns>(c.track.seconds * NS_PER_SEC)) << c.track.name;
		EXPECT_EQ(t.sample_rate, c.track.rate);
		EXPECT_EQ(t.channels, c.track.channels);
		EXPECT_EQ(t.loudness, c.loudness) << c.track.name;
		EXPECT_FALSE(t.bytes.empty());
	}
}

TEST(TrackFile, FilesThatAreNoPlayableTrackAreRefusedClearly)
{
	render_dir dir;
	std::ofstream(dir / "text.ogg") << "not an ogg file at all";
	const std::string wav = dir / "tone.wav";
	ASSERT_EQ(std::system(("sox -n -r 8000 " + wav + " synth 0.1 sine 300").c_str()), 0);
	const std::string cut = make_tone_track(dir, {.name = "cut", .seconds = 3});
	std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
	const std::string too_long_name = dir / (std::string(130, 'x') + ".ogg");
	std::filesystem::copy_file(make_tone_track(dir, {.name = "copy"}), too_long_name);
	const struct {
		std::string path;
		ret_code_t code;
	} cases[] = {
		{dir / "missing.ogg", FAIL_NOT_FOUND},
		{dir.path.string(), FAIL_NOT_FOUND},
		{dir / "text.ogg", FAIL_BAD_DATA},
		{wav, FAIL_BAD_DATA},
		{cut, FAIL_BAD_DATA},
		{make_tone_track(dir, {.name = "badtag", .loudness = "loud"}), FAIL_BAD_DATA},
		{make_tone_track(dir, {.name = "nan", .loudness = "nan"}), FAIL_BAD_DATA},
		{make_tone_track(dir, {.name = "far", .loudness = "-500"}), FAIL_BAD_DATA},
		{too_long_name, FAIL_PARAM},
	};
	for (const auto &c : cases) {
		track_file t;
		const ret_t r = read_track_file(c.path, t);
		ASSERT_TRUE(r) << c.path;
		EXPECT_EQ(r->get_code(), c.code) << c.path << ": " << r->get_message();
	}
}

} // namespace
} // namespace qarn::render
