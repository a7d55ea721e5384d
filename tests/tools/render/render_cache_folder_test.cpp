// One player per cache folder: a render on a folder that another player
// holds is refused and touches nothing there, and the folder's cache then
// serves an offline run whole.

#include "qarn/cache_folder_lock.h"
#include "tests/tools/render/render_files.h"
#include "tests/tools/render/render_program.h"
#include "util/file_ops.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The test programs are built as one unit: names of their own.
namespace qarn::test::render_cache_folder {
namespace {

constexpr const char *SECRET = "render-lock-secret";

// Every file under folder with its content and its time of change.
std::map<std::string, std::string> snapshot(const std::string &folder)
{
	std::map<std::string, std::string> out;
	for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
		std::string content;
		if (entry.is_regular_file()) {
			EXPECT_FALSE(read_file_to_string(entry.path().string(), content)) << entry.path();
		}
		const auto changed = entry.last_write_time().time_since_epoch().count();
		out[entry.path().string()] = std::to_string(changed) + ":" + content;
	}
	return out;
}

TEST(RenderCacheFolder, ARenderOnAFolderAnotherPlayerHoldsIsRefusedAndTouchesNothing)
{
	render_dir dir;
	std::vector<std::string> tracks;
	for (const auto &[name, freq] : {std::pair{"x", 500.0}, {"y", 700.0}})
		tracks.push_back(make_tone_track(dir, {.name = name, .freq = freq}));
	const std::string cache = dir / "cache";
	const auto render_on_cache = [&](const std::string &output, std::vector<std::string> extra = {}) {
		std::vector<std::string> args{"-o", dir / output, "--cache", cache};
		args.insert(args.end(), extra.begin(), extra.end());
		args.insert(args.end(), tracks.begin(), tracks.end());
		return run_render(args, SECRET);
	};
	const render_run filled = render_on_cache("first.wav");
	ASSERT_EQ(filled.exit_code, 0) << filled.output;

	// The lock of a player that still runs (or still winds down) on it.
	const std::string lock_path = cache + "/" + CACHE_LOCK_FILE_NAME;
	const int holder = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(holder, 0);
	ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << "the first render kept its lock";
	const std::map<std::string, std::string> before = snapshot(cache);
	for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--offline"}}) {
		const render_run refused = render_on_cache("refused.wav", extra);
		EXPECT_EQ(refused.exit_code, 1) << refused.output;
		EXPECT_NE(refused.output.find("The cache folder '" + cache + "' is in use by another player"),
			  std::string::npos)
			<< refused.output;
		// Refused before anything began: no shutdown to wait out.
		EXPECT_EQ(refused.output.find("Did not shut down"), std::string::npos) << refused.output;
	}
	EXPECT_EQ(snapshot(cache), before);
	::close(holder);

	// Once it is gone, what the first render cached plays offline.
	const render_run offline = render_on_cache("offline.wav", {"--offline"});
	EXPECT_EQ(offline.exit_code, 0) << offline.output;
}

} // namespace
} // namespace qarn::test::render_cache_folder
