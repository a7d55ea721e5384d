#include "tools/render/track_file.h"

#include "qarn/engine_decode/vorbis_decoder.h"
#include "tests/tools/render/render_files.h"
#include "util/stdio_ptr.h"

#include <gtest/gtest.h>

#include <filesystem>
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
		EXPECT_EQ(t.size, static_cast<int64_t>(std::filesystem::file_size(t.path)));
		EXPECT_FALSE(t.cut_short());
	}
}

TEST(TrackFile, AFileCutShortEndsAtItsLastWholePageMarkedAsTheStreamsEnd)
{
	render_dir dir;
	// Long enough that half the file holds whole pages of audio.
	const std::string path = make_tone_track(dir, {.name = "cut", .seconds = 12});
	const auto whole = static_cast<int64_t>(std::filesystem::file_size(path));
	std::filesystem::resize_file(path, static_cast<uintmax_t>(whole / 2));
	track_file t;
	ASSERT_FALSE(read_track_file(path, t));
	ASSERT_TRUE(t.cut_short());
	EXPECT_LT(t.size, whole / 2);
	EXPECT_EQ(t.last_page_offset + static_cast<int64_t>(t.last_page.size()), t.size);
	EXPECT_GT(t.duration, 3 * NS_PER_SEC);
	EXPECT_LT(t.duration, 6 * NS_PER_SEC);
	// What the player takes decodes to exactly that duration and ends
	// cleanly at the marked page.
	std::vector<uint8_t> bytes(static_cast<size_t>(t.size));
	const stdio_ptr in(std::fopen(path.c_str(), "rb"));
	ASSERT_FALSE(read_track_bytes(t, in.get(), 0, bytes));
	vorbis_decoder decoder;
	ASSERT_FALSE(decoder.feed(bytes));
	decoder.end_of_input();
	std::vector<int16_t> pcm(8192);
	int64_t values = 0;
	while (!decoder.finished()) {
		size_t produced = 0;
		ASSERT_FALSE(decoder.decode(pcm, produced));
		ASSERT_TRUE(produced > 0 || decoder.finished());
		values += static_cast<int64_t>(produced);
	}
	EXPECT_EQ(values / 2 * NS_PER_SEC / 44100, t.duration);
}

TEST(TrackFile, TwoFilesOfOneNameInTwoFoldersAreRefusedTheSameFileTwiceIsNot)
{
	render_dir dir;
	std::filesystem::create_directories(dir.path / "b");
	const std::string a = make_tone_track(dir, {.name = "same"});
	std::filesystem::copy_file(a, dir / "b/same.ogg");
	track_file first, again, other;
	ASSERT_FALSE(read_track_file(a, first));
	ASSERT_FALSE(read_track_file(dir / "./same.ogg", again));
	ASSERT_FALSE(read_track_file(dir / "b/same.ogg", other));
	EXPECT_FALSE(check_distinct_ids({first, again}));
	const ret_t r = check_distinct_ids({first, again, other});
	ASSERT_TRUE(r);
	EXPECT_EQ(r->get_code(), FAIL_PARAM);
}

TEST(TrackFile, FilesThatAreNoPlayableTrackAreRefusedClearly)
{
	render_dir dir;
	std::ofstream(dir / "text.ogg") << "not an ogg file at all";
	const std::string wav = dir / "tone.wav";
	ASSERT_EQ(std::system(("sox -n -r 8000 " + wav + " synth 0.1 sine 300").c_str()), 0);
	// Cut within its headers: nothing of it can play.
	const std::string cut = make_tone_track(dir, {.name = "cut", .seconds = 3});
	std::filesystem::resize_file(cut, 200);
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
