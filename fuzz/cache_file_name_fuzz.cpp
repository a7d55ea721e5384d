// Names of the files found in the cache's directories: any text parses to a
// name or to the empty one, and a name is what its own file name parses back
// to, so the cleaner's test of a file against its rebuilt name holds only
// for the cache's own files.

#include "fuzz/fuzz_target.h"
#include "qarn/diskcache/diskcache_name.h"

#include "util/nlohmann_json.h"

FUZZ_TARGET(cache_file_name)
{
	const qarn::diskcache_name name(data);
	FUZZ_CHECK(qarn::diskcache_name(name.filename()) == name);
	if (name.is_valid()) {
		FUZZ_CHECK(name.part >= 0);
		FUZZ_CHECK(!name.path("cache").empty());
	}
	FUZZ_CHECK(!nlohmann::json(name).dump().empty());
}
