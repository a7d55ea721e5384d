/*
 * Builds the JSON form of a request: its entry nested, plus offset and length, without the data
 * buffer.
 */
#include "qarn/diskcache/resource_request.h"

#include "util/json.h"

namespace qarn {

json_ptr to_json(const resource_request &request)
{
	json_ptr json = json_make_object();
	// json-c takes over the child's reference, so the smart pointer has to let go of it.
	json_object_object_add(json.get(), "entry", to_json(request.entry).release());
	json_add_int(json.get(), "offset", request.offset);
	json_add_int(json.get(), "data_size", request.data_size);
	return json;
}

} // namespace qarn
