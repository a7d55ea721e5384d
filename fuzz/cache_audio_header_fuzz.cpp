// The cache audio header read from a cache file: any bytes are refused or
// read into a header that writes back and reads again as the same value, and
// whose JSON view serialises.

#include "fuzz/fuzz_target.h"
#include "qarn/engine/cache_audio_header.h"

#include "util/nlohmann_json.h"

FUZZ_TARGET(cache_audio_header)
{
	const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
	qarn::diskcache_header header;
	if (qarn::parse_cache_audio_header(bytes, header))
		return;
	FUZZ_CHECK(qarn::has_cache_audio_magic(bytes));
	qarn::cache_audio_header_bytes written{};
	FUZZ_CHECK(!qarn::serialize_cache_audio_header(header, written));
	qarn::diskcache_header again;
	FUZZ_CHECK(!qarn::parse_cache_audio_header(written, again));
	FUZZ_CHECK(again == header);
	FUZZ_CHECK(!nlohmann::json(header).dump().empty());
}
