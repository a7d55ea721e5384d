// The library sub-table's page and item entries over a page made here: they
// take no context, read the host's page in place and refuse null and
// out-of-range arguments with their own warnings.

#include "tests/support/captured_log.h"
#include "vantrelapi/managers/vantrel_library_manager.h"
#include "vantrelapi/sub_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace qarn::test {
namespace {

const vantrel_library_api_v1 &api = LIBRARY_API_V1;

// Builds the page by hand on the heap, so no context or fetch is involved. The caller owns it and
// must end it with api.free_library. The second item's image URL is left empty on purpose, and
// has_more is set so that a reader returning a fixed 0 would be noticed.
vantrel_library_result *two_items()
{
	auto *page = new vantrel_library_result;
	page->items.push_back({"pl-1", "Morning", VANTREL_MUSIC_SOURCE_PLAYLIST, "https://img.test/pl-1.jpg"});
	page->items.push_back({"sch-1", "Week", VANTREL_MUSIC_SOURCE_SCHEDULE, ""});
	page->has_more = true;
	return page;
}

TEST(LibraryPage, ItemsAreReadInPlaceInPageOrder)
{
	vantrel_library_result *page = two_items();
	ASSERT_EQ(api.get_result_count(page), 2);
	EXPECT_EQ(api.result_has_more(page), 1);
	vantrel_music_source *first = api.get_library_item(page, 0);
	vantrel_music_source *second = api.get_library_item(page, 1);
	EXPECT_STREQ(api.get_music_source_id(first), "pl-1");
	EXPECT_STREQ(api.get_music_source_name(first), "Morning");
	EXPECT_EQ(api.get_music_source_type(first), 0);
	EXPECT_STREQ(api.get_music_source_image_url(first), "https://img.test/pl-1.jpg");
	EXPECT_EQ(api.get_music_source_type(second), 1);
	// No image is an empty text, not null; the texts are the page's own.
	ASSERT_NE(api.get_music_source_image_url(second), nullptr);
	EXPECT_STREQ(api.get_music_source_image_url(second), "");
	// Both sides are const char pointers, so EXPECT_EQ compares addresses: a copy with equal text
	// would fail here, where EXPECT_STREQ would pass.
	EXPECT_EQ(api.get_music_source_id(second), page->items[1].id.c_str());
	api.free_library(page);
}

TEST(LibraryPage, NullAndOutOfRangeArgumentsAreRefusedWithTheirWarnings)
{
	captured_log log;
	vantrel_library_result *page = two_items();
	struct row {
		vantrel_library_result *page;
		int32_t index;
		const char *warning;
	};
	// The page holds two items, so index 2 is the first past the end and 1 would still be valid.
	// INT32_MIN has no positive counterpart in 32 bits; its warning must still print the value as
	// given.
	const row rows[] = {
		{page, -1, "get_library_result_item called with negative index: -1"},
		{page, 2, "get_library_result_item called with out-of-range index: 2, size: 2"},
		{page, INT32_MIN, "get_library_result_item called with negative index: -2147483648"},
		{nullptr, 0, "get_library_result_item called with nullptr result"},
	};
	for (const row &r : rows) {
		// Each row is compared with the whole list of warnings, so a line left from the row before
		// would fail it.
		log.clear();
		EXPECT_EQ(api.get_library_item(r.page, r.index), nullptr) << r.warning;
		EXPECT_EQ(log.texts(LOG_SDK, log_severity::WARN), std::vector<std::string>{r.warning});
	}
	log.clear();
	EXPECT_EQ(api.get_result_count(nullptr), 0);
	EXPECT_EQ(api.result_has_more(nullptr), 0);
	EXPECT_EQ(api.get_music_source_id(nullptr), nullptr);
	EXPECT_EQ(api.get_music_source_name(nullptr), nullptr);
	// Null answers -1 because 0 is already a real type, the playlist's.
	EXPECT_EQ(api.get_music_source_type(nullptr), -1);
	EXPECT_EQ(api.get_music_source_image_url(nullptr), nullptr);
	api.free_library(nullptr);
	// One warning per call, in call order: the four item getters share one text, hence its four
	// repeats between the page entries' own.
	EXPECT_EQ(log.texts(LOG_SDK, log_severity::WARN),
		  (std::vector<std::string>{"get_result_count called with nullptr", "result_has_more called with nullptr",
					    "Music source is null", "Music source is null", "Music source is null",
					    "Music source is null", "free_library called with nullptr"}));
	api.free_library(page);
}

TEST(LibraryPage, TheEntriesThatTakeAContextRefuseANullOne)
{
	vantrel_library_result *page = two_items();
	// Starts non-null so that the null seen afterwards proves the entry wrote it; page keeps the
	// pointer for the free at the end.
	vantrel_library_result *out = page;
	EXPECT_EQ(api.fetch_library_sync(nullptr, 5, &out), 1);
	EXPECT_EQ(out, nullptr);
	// The call before has nulled out, so it is set again, or the next check would pass without a
	// write.
	out = page;
	EXPECT_EQ(api.consume_library_result(nullptr, &out), 1);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(api.fetch_library(nullptr, 5), 1);
	EXPECT_EQ(api.get_library_status(nullptr), VANTREL_LIBRARY_FAILED);
	EXPECT_EQ(api.set_play_from(nullptr, "pl-1", 0, 1), 1);
	api.reset_library(nullptr);
	// Null out pointers with a null context: nothing to write.
	EXPECT_EQ(api.fetch_library_sync(nullptr, 5, nullptr), 1);
	EXPECT_EQ(api.consume_library_result(nullptr, nullptr), 1);
	api.free_library(page);
}

} // namespace
} // namespace qarn::test
