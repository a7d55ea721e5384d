#include "qarn/config.h"

#include "qarn/default_config.h"
#include "protos/module-data/module_data.pb.h"
#include "util/json.h"
#include "util/panic.h"

#include <array>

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

} // namespace

qarn_config::qarn_config(qarn_session *owner)
	: session_(owner),
	  merge_order_{config_level::DEFAULT,  config_level::DMC,       config_level::ACCOUNT,
		       config_level::FILE,     config_level::LOCATION,  config_level::SOUNDZONE,
		       config_level::DEVICE,   config_level::ARGUMENT,  config_level::RUNTIME}
{
	json_ptr defaults = json_parse_string(std::string(default_config_text()));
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
	// Paths are a few members long; a longer one reads as absent.
	std::array<const char *, 17> keys{};
	size_t n = 0;
	for (const char *key : path) {
		if (key == nullptr)
			break;
		if (n + 1 == keys.size())
			return nullptr;
		keys[n++] = key;
	}
	if (n == 0)
		return nullptr;
	json_object *value = json_get_path_keys(levels_.at(key_of(config_level::MERGED)).get(), keys.data());
	return json_object_is_type(value, json_type_null) ? nullptr : value;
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
	return json_deep_copy(levels_.at(key_of(level)).get());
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
			json_ptr parsed = json_parse_string(*text);
			// Text that does not parse, or stored "null", leaves the level as it is.
			if (!parsed || !json_object_is_type(parsed.get(), json_type_object))
				continue;
			json_ptr &current = levels_[key_of(level)];
			if (!current || !json_object_is_type(current.get(), json_type_object))
				current = std::move(parsed);
			else if (ret_t merged = json_objects_merge(current.get(), parsed.get()))
				return merged;
		}
	}
	return update_merged(true);
}

ret_t qarn_config::merge_locked()
{
	json_ptr merged{new_empty_object()};
	for (config_level level : merge_order_) {
		json_object *source = levels_.at(key_of(level)).get();
		if (ret_t failed = json_objects_merge(merged.get(), source))
			return failed;
	}
	levels_[key_of(config_level::MERGED)] = std::move(merged);
	return {};
}

} // namespace qarn
