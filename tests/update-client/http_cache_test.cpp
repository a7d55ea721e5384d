/*
 * Exercises a cache of URL and ETag pairs kept as a text file, a line for the URL and a line for
 * its tag. Load fills it, SetETag changes it and Save writes the file only when a change is
 * pending, so the tests look at the file as well as at the return values.
 */
#include "fixture.h"
#include "http_cache.h"

#include <filesystem>

#include <sys/stat.h>

namespace vorn_test {
namespace {

class http_cache_test : public client_fixture {};

TEST_F(http_cache_test, loads_line_pairs_and_ignores_a_lone_last_line)
{
	const std::string file = root / "cache.txt";
	write_text(file, "https://a\n\"tag-1\"\nhttps://b\n\"tag-2\"\nhttps://a\n\"tag-3\"\nhttps://lone\n");
	vorn::HttpCache cache = vorn::NewHttpCache(file);
	EXPECT_TRUE(cache.Load());
	// The first URL is listed twice, and the later pair wins.
	EXPECT_EQ(cache.GetETag("https://a"), "\"tag-3\"");
	EXPECT_EQ(cache.GetETag("https://b"), "\"tag-2\"");
	EXPECT_EQ(cache.GetETag("https://lone"), "");
	EXPECT_TRUE(logged("HTTP Cache URL https://a, ETag \"tag-3\" found"));

	// Nothing changed: the file stays as it was.
	EXPECT_TRUE(cache.Save());
	EXPECT_EQ(read_text(file), "https://a\n\"tag-1\"\nhttps://b\n\"tag-2\"\nhttps://a\n\"tag-3\"\nhttps://lone\n");
}

TEST_F(http_cache_test, saves_only_after_a_change_and_survives_a_restart)
{
	const std::string file = root / "cache.txt";
	vorn::HttpCache cache = vorn::NewHttpCache(file);
	EXPECT_TRUE(cache.Load());
	EXPECT_TRUE(cache.Save());
	EXPECT_FALSE(exists(file));

	// An empty tag, an empty URL and a tag with a line break are dropped without marking a change.
	// The break would shift the URL and tag lines that follow it.
	cache.SetETag("https://a", "");
	cache.SetETag("", "\"x\"");
	cache.SetETag("https://a", "\"bad\nline\"");
	EXPECT_TRUE(cache.Save());
	EXPECT_FALSE(exists(file));

	cache.SetETag("https://a", "W/\"1\"");
	EXPECT_TRUE(cache.Save());
	EXPECT_EQ(read_text(file), "https://a\nW/\"1\"\n");
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);

	vorn::HttpCache restarted = vorn::NewHttpCache(file);
	restarted.Load();
	EXPECT_EQ(restarted.GetETag("https://a"), "W/\"1\"");
}

TEST_F(http_cache_test, failed_write_is_retried_at_the_next_save)
{
	const std::string file = root / "no-dir/cache.txt";
	vorn::HttpCache cache = vorn::NewHttpCache(file);
	cache.SetETag("https://a", "\"1\"");
	// The directory is missing, so the write fails. The change has to stay pending for the second
	// Save to write it without another SetETag.
	EXPECT_FALSE(cache.Save());
	std::filesystem::create_directories(root / "no-dir");
	EXPECT_TRUE(cache.Save());
	EXPECT_EQ(read_text(file), "https://a\n\"1\"\n");
}

} // namespace
} // namespace vorn_test
