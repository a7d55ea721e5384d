#include "qarn/track/image.h"
#include "tests/qarn/track/record_file.h"

#include <gtest/gtest.h>

#include <string>

namespace qarn {
namespace {

using test::record_file;
using test::text_field;

TEST(AlbumImageEntry, ByteFormIsTheWholeUrlBufferThenWidthAndHeight)
{
	record_file file;
	const image cover("https://img.test/a/800x800.jpg", 800, 600);
	const std::string bytes = text_field("https://img.test/a/800x800.jpg", 512) + "\x20\x03\x58\x02";
	EXPECT_EQ(file.bytes_of(cover), bytes);
	ASSERT_EQ(bytes.size(), static_cast<size_t>(image::SERIALIZED_SIZE));

	image read;
	ASSERT_FALSE(file.unserialize(read, bytes));
	EXPECT_EQ(read, cover);

	// A read that ends after the url keeps the size it had and says why.
	image partial("https://old.test/x.jpg", 7, 9);
	EXPECT_TRUE(file.unserialize(partial, text_field("https://new.test/y.jpg", 512) + "\x01"));
	EXPECT_EQ(partial.get_url(), "https://new.test/y.jpg");
	EXPECT_EQ(partial.width, 7);
	EXPECT_EQ(partial.height, 9);
}

TEST(AlbumImageEntry, AnAddressTooLongForTheBufferIsLeftEmpty)
{
	EXPECT_EQ(image(std::string(511, 'a'), 1, 1).get_url().size(), 511u);
	EXPECT_TRUE(image(std::string(512, 'a'), 1, 1).get_url().empty());
}

} // namespace
} // namespace qarn
