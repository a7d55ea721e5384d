// A collection track file read from the cache directory: any bytes are
// refused or read into ids that, written again, read back as the same list.

#include "fuzz/fuzz_target.h"
#include "qarn/collection/collection_file.h"

FUZZ_TARGET(collection_file)
{
	constexpr int32_t provider = 5;
	qarn::collection_file_contents contents;
	if (qarn::parse_collection_file(data, "fuzz", provider, contents))
		return;
	FUZZ_CHECK(contents.unreadable >= 0);
	FUZZ_CHECK(contents.ids.size() + static_cast<size_t>(contents.unreadable) ==
		   static_cast<size_t>(contents.header.track_count));
	const std::string written =
		qarn::encode_collection_file(provider, contents.header.snapshot_hash, contents.ids);
	qarn::collection_file_contents again;
	FUZZ_CHECK(!qarn::parse_collection_file(written, "fuzz", provider, again));
	FUZZ_CHECK(again.unreadable == 0);
	FUZZ_CHECK(again.ids.size() == contents.ids.size());
	for (size_t i = 0; i < again.ids.size() && i < contents.ids.size(); ++i)
		FUZZ_CHECK(again.ids[i].view() == contents.ids[i].view());
}
