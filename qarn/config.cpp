#include "qarn/config.h"

#include "qarn/default_config.h"
#include "protos/module-data/module_data.pb.h"
#include "util/panic.h"

#include <json-c/json_tokener.h>
#include <json-c/linkhash.h>
#include <json-c/json_util.h>

#include <climits>

namespace qarn {
namespace {

constexpr config_level all_levels[] = {
	config_level::DEFAULT, config_level::DMC,      config_level::ACCOUNT, config_level::FILE,
	config_level::LOCATION, config_level::SOUNDZONE, config_level::DEVICE,  config_level::ARGUMENT,
	config_level::RUNTIME, config_level::MERGED,
};

int32_t key_of(config_level level)
{
	return static_cast<int32_t>(level);
}

json_object *new_empty_object()
{
	json_object *obj = json_object_new_object();
	if (obj == nullptr)
		qarn_panic(QARN_FFL, "out of memory for a configuration level");
	return obj;
}

json_object *deep_copy(json_object *value)
{
	json_object *copy = nullptr;
	if (value != nullptr && json_object_deep_copy(value, &copy, nullptr) != 0)
		return nullptr;
	return copy;
}

// A higher level's value merged over a lower one: JSON null hides nothing,
// an object never replaces a scalar, ints stay 32-bit in the merged view, a
// string over an int is read as a number.
void merge_into(json_object *target, json_object *source)
{
	json_object_object_foreach(source, key, value)
	{
		json_object *existing = json_object_object_get(target, key);
		switch (json_object_get_type(value)) {
		case json_type_null:
			break;
		case json_type_int:
			json_object_object_add(target, key, json_object_new_int(json_object_get_int(value)));
			break;
		case json_type_object:
			if (existing == nullptr || json_object_is_type(existing, json_type_null))
				json_object_object_add(target, key, deep_copy(value));
			else if (json_object_is_type(existing, json_type_object))
				merge_into(existing, value);
			break;
		case json_type_string:
			if (existing != nullptr && json_object_is_type(existing, json_type_int))
				json_object_object_add(target, key, json_object_new_int(json_object_get_int(value)));
			else
				json_object_object_add(target, key, deep_copy(value));
			break;
		default:
			json_object_object_add(target, key, deep_copy(value));
			break;
		}
	}
}

} // namespace

qarn_config::qarn_config(qarn_session *owner)
	: session_(owner),
	  merge_order_{config_level::DEFAULT,  config_level::DMC,       config_level::ACCOUNT,
		       config_level::FILE,     config_level::LOCATION,  config_level::SOUNDZONE,
		       config_level::DEVICE,   config_level::ARGUMENT,  config_level::RUNTIME}
{
	const std::string_view text = default_config_text();
	json_ptr defaults{json_tokener_parse(std::string(text).c_str())};
	if (!defaults || !json_object_is_type(defaults.get(), json_type_object))
		qarn_panic(QARN_FFL, "The built-in configuration does not parse");
	for (config_level level : all_levels)
		levels_[key_of(level)] = json_ptr{new_empty_object()};
	levels_[key_of(config_level::DEFAULT)] = std::move(defaults);
	std::lock_guard lock(mutex_);
	merge_locked();
}

qarn_config::~qarn_config() = default;

json_object *qarn_config::find_locked(key_path path) const
{
	json_object *node = levels_.at(key_of(config_level::MERGED)).get();
	bool any = false;
	for (const char *key : path) {
		if (key == nullptr)
			break;
		if (!json_object_is_type(node, json_type_object))
			return nullptr;
		node = json_object_object_get(node, key);
		if (node == nullptr || json_object_is_type(node, json_type_null))
			return nullptr;
		any = true;
	}
	return any ? node : nullptr;
}

std::string qarn_config::get_string_at(key_path path) const
{
	std::lock_guard lock(mutex_);
	json_object *value = find_locked(path);
	if (value == nullptr)
		return {};
	const char *text = json_object_get_string(value);
	return text != nullptr ? text : "";
}

bool qarn_config::get_bool_at(key_path path) const
{
	std::lock_guard lock(mutex_);
	json_object *value = find_locked(path);
	return value != nullptr && json_object_get_boolean(value);
}

int32_t qarn_config::get_int_at(key_path path) const
{
	std::lock_guard lock(mutex_);
	json_object *value = find_locked(path);
	return value != nullptr ? json_object_get_int(value) : 0;
}

void qarn_config::set_value_at(config_level level, json_ptr value, key_path path)
{
	std::lock_guard lock(mutex_);
	json_object *node = levels_.at(key_of(level)).get();
	const char *last = nullptr;
	for (const char *key : path) {
		if (key == nullptr)
			break;
		if (last != nullptr) {
			json_object *next = json_object_object_get(node, last);
			if (next == nullptr || json_object_is_type(next, json_type_null)) {
				next = new_empty_object();
				json_object_object_add(node, last, next);
			} else if (!json_object_is_type(next, json_type_object)) {
				// A path through a value that is no object: the level stays intact.
				return;
			}
			node = next;
		}
		last = key;
	}
	if (last == nullptr)
		return;
	json_object_object_add(node, last, value.release());
	merge_locked();
}

ret_t qarn_config::reset(uint32_t mask)
{
	{
		std::lock_guard lock(mutex_);
		for (config_level level : {config_level::RUNTIME, config_level::DMC, config_level::DEVICE,
					   config_level::SOUNDZONE, config_level::LOCATION,
					   config_level::ACCOUNT, config_level::FILE})
			if ((mask & static_cast<uint32_t>(level)) != 0)
				levels_[key_of(level)] = json_ptr{new_empty_object()};
	}
	return update_merged(false);
}

ret_t qarn_config::update_merged(bool)
{
	std::lock_guard lock(mutex_);
	return merge_locked();
}

json_ptr qarn_config::get_level_json(config_level level) const
{
	std::lock_guard lock(mutex_);
	return json_ptr{deep_copy(levels_.at(key_of(level)).get())};
}

ret_t qarn_config::pack_config(config_data &data) const
{
	std::lock_guard lock(mutex_);
	const auto text = [this](config_level level) {
		json_object *obj = levels_.at(key_of(level)).get();
		if (obj == nullptr || !json_object_is_type(obj, json_type_object))
			return std::string("null");
		return std::string(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_SPACED));
	};
	data.set_device_config(text(config_level::DEVICE));
	data.set_sz_config(text(config_level::SOUNDZONE));
	data.set_location_config(text(config_level::LOCATION));
	data.set_account_config(text(config_level::ACCOUNT));
	data.set_runtime_config(text(config_level::RUNTIME));
	data.set_dmc_config(text(config_level::DMC));
	return {};
}

ret_t qarn_config::unpack_config(const config_data &data)
{
	{
		std::lock_guard lock(mutex_);
		const std::pair<config_level, const std::string *> stored[] = {
			{config_level::DEVICE, &data.device_config()},
			{config_level::SOUNDZONE, &data.sz_config()},
			{config_level::LOCATION, &data.location_config()},
			{config_level::ACCOUNT, &data.account_config()},
			{config_level::RUNTIME, &data.runtime_config()},
			{config_level::DMC, &data.dmc_config()},
		};
		for (const auto &[level, text] : stored) {
			json_ptr parsed{json_tokener_parse(text->c_str())};
			// Text that does not parse, or stored "null", leaves the level as it is.
			if (!parsed || !json_object_is_type(parsed.get(), json_type_object))
				continue;
			json_ptr &current = levels_[key_of(level)];
			if (current && json_object_is_type(current.get(), json_type_object))
				merge_into(current.get(), parsed.get());
			else
				current = std::move(parsed);
		}
	}
	return update_merged(true);
}

ret_t qarn_config::merge_locked()
{
	json_ptr merged{new_empty_object()};
	for (config_level level : merge_order_) {
		json_object *source = levels_.at(key_of(level)).get();
		if (source != nullptr && json_object_is_type(source, json_type_object))
			merge_into(merged.get(), source);
	}
	levels_[key_of(config_level::MERGED)] = std::move(merged);
	return {};
}

} // namespace qarn
