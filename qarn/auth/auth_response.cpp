#include "qarn/auth/auth_response.h"

#include "util/json.h"

#include <json-c/json.h>

#include <array>
#include <utility>

namespace qarn {
namespace {

ret_t refused(const char *what)
{
	return QARN_RET(FAIL_BAD_DATA, "Failed to parse json into auth_response: %s", what);
}

ret_t required_text(json_object *reply, const char *key, std::string &out)
{
	json_object *value = nullptr;
	if (!json_object_object_get_ex(reply, key, &value))
		return QARN_RET(FAIL_BAD_DATA, "Failed to parse json into auth_response: no member '%s'", key);
	if (!json_object_is_type(value, json_type_string))
		return QARN_RET(FAIL_BAD_DATA, "Failed to parse json into auth_response: '%s' is no string", key);
	out.assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
	return {};
}

ret_t optional_text(json_object *keys, const char *key, std::optional<std::string> &out)
{
	json_object *value = nullptr;
	if (!json_object_object_get_ex(keys, key, &value) || value == nullptr)
		return {};
	if (!json_object_is_type(value, json_type_string))
		return QARN_RET(FAIL_BAD_DATA, "Failed to parse json into auth_response: keys.%s is no string", key);
	out.emplace(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
	return {};
}

void add_optional(json_object *out, const char *key, const std::optional<std::string> &value)
{
	json_object_object_add(out, key, value ? json_object_new_string_len(value->data(), static_cast<int>(value->size()))
					       : nullptr);
}

} // namespace

ret_t parse_auth_response(json_object *reply, auth_response &out)
{
	if (!json_object_is_type(reply, json_type_object))
		return refused("the reply is no object");
	auth_response parsed;
	if (ret_t r = required_text(reply, "token", parsed.token))
		return r;
	json_object *keys = nullptr;
	if (!json_object_object_get_ex(reply, "keys", &keys))
		return refused("no member 'keys'");
	if (keys != nullptr) {
		if (!json_object_is_type(keys, json_type_object))
			return refused("'keys' is neither null nor an object");
		auth_keys read;
		const std::array<std::pair<const char *, std::optional<std::string> *>, 4> fields{
			{{"Account", &read.account},
			 {"Device", &read.device},
			 {"Location", &read.location},
			 {"SoundZone", &read.soundzone}}};
		for (const auto &[key, field] : fields)
			if (ret_t r = optional_text(keys, key, *field))
				return r;
		parsed.keys = std::move(read);
	}
	if (ret_t r = required_text(reply, "principal", parsed.principal))
		return r;
	out = std::move(parsed);
	return {};
}

json_ptr auth_response_to_json(const auth_response &response)
{
	json_ptr out = json_make_object();
	json_add_string(out.get(), "token", response.token);
	if (response.keys) {
		json_object *keys = json_object_new_object();
		add_optional(keys, "Account", response.keys->account);
		add_optional(keys, "Device", response.keys->device);
		add_optional(keys, "Location", response.keys->location);
		add_optional(keys, "SoundZone", response.keys->soundzone);
		json_object_object_add(out.get(), "keys", keys);
	} else {
		json_object_object_add(out.get(), "keys", nullptr);
	}
	json_add_string(out.get(), "principal", response.principal);
	return out;
}

} // namespace qarn
