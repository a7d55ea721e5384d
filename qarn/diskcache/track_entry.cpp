/*
 * Gives a track entry its log text, the check that it may name a file, and its JSON form. The JSON
 * passes the ids and the cache key through shown_text, so that it can be shown and serialised,
 * while to_string prints the fields as they are.
 */
#include "qarn/diskcache/track_entry.h"

#include "qarn/diskcache/diskcache_name.h"
#include "qarn/diskcache/resource_kinds.h"
#include "qarn/diskcache/shown_text.h"
#include "util/json.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"


namespace qarn {
std::string track_entry::to_string() const
{
	// fmt::sprintf takes std::string for %s directly, so no c_str() is needed for those arguments.
	return fmt::sprintf("track_entry[ resource_id: %d resource_key_key: '%s' track_id: '%s' item_id: '%s' ]",
			    resource_id, resource_key.to_string(), track_id.c_str(), item_id);
}

ret_t check_valid(const track_entry &entry)
{
	const std::string_view cache_key = entry.resource_key.get_cache_key();
	// The order of the tests decides which error a doubly bad entry gets: an empty key is reported
	// before a long item id, and both before bad characters.
	if (cache_key.empty())
		return QARN_RET(FAIL, "Missing cache_key %s", entry.to_string());
	if (entry.item_id.size() > MAX_ITEM_ID_LENGTH)
		return QARN_RET(FAIL, "Bad/too long item_id. %s", entry.to_string());
	if (!is_name_field_text(cache_key))
		return QARN_RET(FAIL_PARAM, "Bad cache_key: only letters, digits and '_.' are allowed. %s",
				entry.to_string());
	if (!is_name_field_text(entry.item_id))
		return QARN_RET(FAIL_PARAM, "Bad item_id: only letters, digits and '_.' are allowed. %s",
				entry.to_string());
	return {};
}

json_ptr to_json(const track_entry &entry)
{
	json_ptr json = json_make_object();
	json_add_string(json.get(), "resource_id",
			resource_id_names().json_name_of(static_cast<resource_id>(entry.resource_id)));
	json_add_string(json.get(), "track_id", shown_text(entry.track_id.view()));
	// The key is serialised by nlohmann, converted to a json-c object and handed over to the
	// parent, hence the release().
	json_object_object_add(json.get(), "resource_key", nlohmann_to_json_c(nlohmann::json(shown_key(entry.resource_key))).release());
	json_add_string(json.get(), "item_id", shown_text(entry.item_id));
	json_add_string(json.get(), "content_type", content_type_names().json_name_of(entry.content_type));
	return json;
}

} // namespace qarn
