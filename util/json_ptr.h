#pragma once

#include <json-c/json_object.h>

#include <memory>

namespace qarn {

// Releases one reference of a json-c value.
struct JsonDeleter {
	void operator()(json_object *obj) const noexcept { json_object_put(obj); }
};

// Owning holder of one json-c reference; a JSON null is a null holder.
using json_ptr = std::unique_ptr<json_object, JsonDeleter>;

} // namespace qarn
