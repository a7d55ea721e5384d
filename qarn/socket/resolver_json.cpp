#include "qarn/socket/resolver_json.h"

#include <json-c/json_object.h>

namespace qarn {

json_ptr resolver_results_to_json(const asio::ip::tcp::resolver::results_type &results)
{
	json_ptr array{json_object_new_array()};
	for (const auto &entry : results) {
		const asio::ip::address address = entry.endpoint().address();
		json_object *json = json_object_new_object();
		json_object_object_add(json, "host_name", json_object_new_string(entry.host_name().c_str()));
		json_object_object_add(json, "service_name", json_object_new_string(entry.service_name().c_str()));
		json_object_object_add(json, "address", json_object_new_string(address.to_string().c_str()));
		json_object_object_add(json, "is_v4", json_object_new_boolean(address.is_v4()));
		json_object_object_add(json, "is_v6", json_object_new_boolean(address.is_v6()));
		json_object_object_add(json, "is_loopback", json_object_new_boolean(address.is_loopback()));
		json_object_object_add(json, "port", json_object_new_int(entry.endpoint().port()));
		json_object_array_add(array.get(), json);
	}
	return array;
}

} // namespace qarn
