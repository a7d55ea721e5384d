#pragma once

#include "util/json_ptr.h"

#include <json-c/json_object.h>

namespace qarn {

// Hands a built value over to an object of the channel views.
inline void json_put(json_object *obj, const char *key, json_ptr value)
{
	json_object_object_add(obj, key, value.release());
}

} // namespace qarn
