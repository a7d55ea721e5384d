// A collection as a session file stores it (collection_data): any bytes are
// refused or restore a collection whose id hash is its id's, whatever the
// record says of it, and whose view renders.

#include "fuzz/fuzz_target.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/collection_db/collection.h"
#include "util/string.h"

FUZZ_TARGET(stored_collection)
{
	qarn::collection_data stored;
	if (!stored.ParseFromArray(data.data(), static_cast<int>(data.size())))
		return;
	const auto collection = qarn::qarn_collection::create({}, "fuzz", {});
	FUZZ_CHECK(collection != nullptr);
	if (collection->unpack_data(stored))
		return;
	const std::string &id = collection->get_id();
	FUZZ_CHECK(collection->get_id_hash() == qarn::fnv1a_32(id.data(), id.size()));
	FUZZ_CHECK(collection->get_json(false) != nullptr);
}
