#pragma once

#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

class config_data;
class qarn_session;

// The configuration levels, as bits so that reset can take a set of them.
enum class config_level : int32_t {
	DEFAULT = 0,
	RUNTIME = 1,
	ARGUMENT = 2,
	DEVICE = 4,
	SOUNDZONE = 8,
	LOCATION = 16,
	ACCOUNT = 64,
	FILE = 128,
	DMC = 256,
	MERGED = 512,
};

// The one configuration store: one JSON object per level, merged in a fixed
// order into the merged view that every read uses. Values are read by key
// path at use time; nothing caches settings. Shared by every thread under one
// mutex; a value handed out is a copy.
class qarn_config {
public:
	// Member names from a level's root down to the value; a null pointer ends
	// the path, so calls may close it the usual way: ("websocket", "heartbeat_ms", nullptr).
	using key_path = std::initializer_list<const char *>;

	explicit qarn_config(qarn_session *owner);
	~qarn_config();
	qarn_config(const qarn_config &) = delete;
	qarn_config &operator=(const qarn_config &) = delete;

	// Readers of the merged view; an absent value reads as "", false or 0.
	template <typename... Keys>
	std::string get_string(Keys... keys) const
	{
		return get_string_at({keys...});
	}
	template <typename... Keys>
	bool get_bool(Keys... keys) const
	{
		return get_bool_at({keys...});
	}
	template <typename... Keys>
	int32_t get_int(Keys... keys) const
	{
		return get_int_at({keys...});
	}

	std::string get_string_at(key_path path) const;
	bool get_bool_at(key_path path) const;
	int32_t get_int_at(key_path path) const;

	// Writers: store the value at the path of one level and re-merge.
	template <typename... Keys>
	void set_string(config_level level, const std::string &value, Keys... keys)
	{
		set_value_at(level, json_ptr{json_object_new_string_len(value.data(), static_cast<int>(value.size()))},
			     {keys...});
	}
	template <typename... Keys>
	void set_bool(config_level level, bool value, Keys... keys)
	{
		set_value_at(level, json_ptr{json_object_new_boolean(value)}, {keys...});
	}
	template <typename... Keys>
	void set_int(config_level level, int32_t value, Keys... keys)
	{
		set_value_at(level, json_ptr{json_object_new_int(value)}, {keys...});
	}

	void set_value_at(config_level level, json_ptr value, key_path path);

	// Empties the levels named in mask (DEFAULT and ARGUMENT stay) and re-merges.
	ret_t reset(uint32_t mask);
	ret_t update_merged(bool report);

	// The session file: the six persisted levels as JSON texts.
	ret_t pack_config(config_data &data) const;
	ret_t unpack_config(const config_data &data);

	// A deep copy of one level, owned by the caller.
	json_ptr get_level_json(config_level level) const;

private:
	// The caller holds the mutex.
	ret_t merge_locked();
	json_object *find_locked(key_path path) const;

	qarn_session *session_;
	mutable std::mutex mutex_;
	std::map<int32_t, json_ptr> levels_;
	const std::vector<config_level> merge_order_;
};

} // namespace qarn
