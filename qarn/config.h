#pragma once

#include "util/json.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qarn {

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

// Whom the store tells of its changes; either may be empty. Both are called
// on the writer's thread after the store's mutex has been released.
struct config_listener {
	// The differences a write made to the merged view; what it returns is the
	// result of the write.
	std::function<ret_t(const std::vector<json_diff_entry> &diffs)> changed;
	// A re-merge found differences: the state is worth saving.
	std::function<void()> dirtied;
};

// The one configuration store: one JSON object per level, merged in a fixed
// order into the merged view that every read uses. Values are read by key
// path at use time; only config_cached keeps one, until the next change.
// Shared by every thread under one mutex; a value handed out is a copy.
//
// A key path is the member names from a level's root down to the value,
// closed by nullptr: get_int("websocket", "heartbeat_ms", nullptr). A reader
// may take the caller's default after the nullptr, which it returns when no
// level holds the value: get_int("scheduler", "future_length", nullptr, 5).
// The _at forms take the same path as an array ending in a null pointer.
class qarn_config {
public:
	using key_array = const char *const *;

	// Builds DEFAULT from the built-in text and leaves every other level an
	// empty object.
	explicit qarn_config(config_listener listener = {});
	~qarn_config();
	qarn_config(const qarn_config &) = delete;
	qarn_config &operator=(const qarn_config &) = delete;

	// Readers of the merged view, converting as json-c's accessors do. An
	// absent value reads as the caller's default, else as "", false, 0 or 0.0.
	template <typename... Args>
	std::string get_string(Args... args) const
	{
		const auto [keys, fallback] = path_and_default<std::string>(args...);
		return get_string_at(keys.data(), fallback);
	}
	template <typename... Args>
	bool get_bool(Args... args) const
	{
		const auto [keys, fallback] = path_and_default<bool>(args...);
		return get_bool_at(keys.data(), fallback);
	}
	template <typename... Args>
	int32_t get_int(Args... args) const
	{
		const auto [keys, fallback] = path_and_default<int32_t>(args...);
		return get_int_at(keys.data(), fallback);
	}
	template <typename... Args>
	int64_t get_int64(Args... args) const
	{
		const auto [keys, fallback] = path_and_default<int64_t>(args...);
		return get_int64_at(keys.data(), fallback);
	}
	template <typename... Args>
	double get_double(Args... args) const
	{
		const auto [keys, fallback] = path_and_default<double>(args...);
		return get_double_at(keys.data(), fallback);
	}
	template <typename... Args>
	float get_float(Args... args) const
	{
		const auto [keys, fallback] = path_and_default<float>(args...);
		return static_cast<float>(get_double_at(keys.data(), fallback));
	}
	// A deep copy of the value of whatever type, owned by the caller; null
	// when absent.
	template <typename... Keys>
	json_ptr get_object(Keys... keys) const
	{
		return get_object_at(path_of<Keys...>({keys...}).data());
	}
	// The type of the built-in value at the path; json_type_null when absent.
	template <typename... Keys>
	json_type get_default_type(Keys... keys) const
	{
		return get_default_type_at(path_of<Keys...>({keys...}).data());
	}

	std::string get_string_at(key_array keys, const std::string &fallback = {}) const;
	// A string is true unless it is "", "false", "0" or "no".
	bool get_bool_at(key_array keys, bool fallback = false) const;
	int32_t get_int_at(key_array keys, int32_t fallback = 0) const;
	int64_t get_int64_at(key_array keys, int64_t fallback = 0) const;
	double get_double_at(key_array keys, double fallback = 0.0) const;
	json_ptr get_object_at(key_array keys) const;
	json_type get_default_type_at(key_array keys) const;

	// A deep copy of one level, owned by the caller; null for a value that
	// is no level.
	json_ptr get_level_json(config_level level) const;
	// The JSON texts of the levels, taken at one moment.
	std::vector<std::string> get_level_texts(std::span<const config_level> levels) const;
	// Whether the level's root holds key with a value other than JSON null.
	bool level_has_key(config_level level, const char *key) const;
	// Every level, lowest first as the dump shows them, then the merged view.
	json_ptr to_json() const;
	// Moves on whenever the merged view changes.
	uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

	// Writers: each changes one level, re-merges and reports the changes;
	// a failure is logged and the caller carries on. value null stores a
	// JSON null, which hides nothing below it.
	void set_va(config_level level, json_ptr value, key_array keys);

	template <typename... Keys>
	void set_value(config_level level, json_ptr value, Keys... keys)
	{
		set_va(level, std::move(value), path_of<Keys...>({keys...}).data());
	}
	template <typename... Keys>
	void set_string(config_level level, const std::string &value, Keys... keys)
	{
		set_va(level, new_string(value), path_of<Keys...>({keys...}).data());
	}
	template <typename... Keys>
	void set_bool(config_level level, bool value, Keys... keys)
	{
		set_va(level, json_ptr{json_object_new_boolean(value)}, path_of<Keys...>({keys...}).data());
	}
	template <typename... Keys>
	void set_int(config_level level, int32_t value, Keys... keys)
	{
		set_va(level, json_ptr{json_object_new_int(value)}, path_of<Keys...>({keys...}).data());
	}
	template <typename... Keys>
	void set_int64(config_level level, int64_t value, Keys... keys)
	{
		set_va(level, json_ptr{json_object_new_int64(value)}, path_of<Keys...>({keys...}).data());
	}
	template <typename... Keys>
	void set_double(config_level level, double value, Keys... keys)
	{
		set_va(level, json_ptr{json_object_new_double(value)}, path_of<Keys...>({keys...}).data());
	}

	// Whether a level may hold value at the key path: the built-in
	// configuration, the catalogue of settings, holds the setting; the value
	// has its type (a whole number where a number with a fraction is held
	// counts; JSON null always does) and lies within the setting's range
	// where it has one; an object is checked member by member. FAIL_PARAM
	// names the setting and why. Every writer of values from outside (the
	// host, the back end, the web interface) checks them here first.
	[[nodiscard]] ret_t check_setting(key_array keys, json_object *value) const;
	// check_setting, then set_va; a refused value changes nothing.
	[[nodiscard]] ret_t set_checked(config_level level, json_ptr value, key_array keys);

	// Merges the parsed text into the level; text that does not parse
	// changes nothing.
	void set_json(config_level level, const std::string &text);
	// Stores (old | set_bits) & ~clear_bits under the top-level key.
	void modify_bits(config_level level, uint64_t set_bits, uint64_t clear_bits, const char *key);

	// Removes the first non-object value met on the path; FAIL_NOT_FOUND
	// when there was none, so an object is never removed.
	template <typename... Keys>
	[[nodiscard]] ret_t del(config_level level, Keys... keys)
	{
		return del_at(level, path_of<Keys...>({keys...}).data());
	}
	[[nodiscard]] ret_t del_at(config_level level, key_array keys);

	// Empties the levels named in mask (DEFAULT and ARGUMENT stay) and
	// re-merges without reporting.
	[[nodiscard]] ret_t reset(uint32_t mask);
	// Exchanges the level's object with the caller's, so that the caller
	// ends up owning the previous one. Only objects are taken.
	void replace_config(config_level level, json_ptr &object);
	// Merges each object into its level by the merge rules, then re-merges
	// and reports as update_merged (true). The first failure stops it.
	[[nodiscard]] ret_t merge_into_levels(std::span<const std::pair<config_level, json_ptr>> objects);
	// Re-merges; reports the changes when asked and marks the state dirty
	// when there were any.
	[[nodiscard]] ret_t update_merged(bool report);

private:
	template <typename... Keys>
	static std::array<const char *, sizeof...(Keys)> path_of(std::array<const char *, sizeof...(Keys)> keys)
	{
		static_assert(sizeof...(Keys) > 0 &&
				      std::is_same_v<std::tuple_element_t<sizeof...(Keys) - 1, std::tuple<Keys...>>,
						     std::nullptr_t>,
			      "a key path ends with nullptr");
		return keys;
	}

	// Splits "keys..., nullptr[, default]" into the key array and the default.
	template <typename T, typename... Args>
	static auto path_and_default(Args... args)
	{
		using last = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>;
		if constexpr (std::is_same_v<last, std::nullptr_t>) {
			return std::pair{path_of<Args...>({args...}), T{}};
		} else {
			const auto all = std::forward_as_tuple(args...);
			return [&]<size_t... I>(std::index_sequence<I...>) {
				return std::pair{path_of<std::tuple_element_t<I, std::tuple<Args...>>...>({std::get<I>(all)...}),
						 static_cast<T>(std::get<sizeof...(Args) - 1>(all))};
			}(std::make_index_sequence<sizeof...(Args) - 1>{});
		}
	}

	static json_ptr new_string(const std::string &value);

	// The caller holds the mutex.
	json_object *level_locked(config_level level) const;
	json_object *find_locked(key_array keys) const;
	[[nodiscard]] ret_t merge_locked(std::vector<json_diff_entry> &diffs);

	// After the mutex is released: hands the changes to the listener.
	[[nodiscard]] ret_t report(std::vector<json_diff_entry> &&diffs);

	const config_listener listener_;
	mutable std::mutex mutex_;
	// Written under the mutex, read without it.
	std::atomic<uint64_t> revision_{0};
	// Indexed by level_index(); every slot holds an object.
	std::array<json_ptr, 10> levels_;
};

// A setting that a real-time path reads on every turn, looked up again only
// after the store changed: a lookup takes the store's mutex and walks the
// merged view. Its owner's thread alone uses it.
template <typename T>
class config_cached {
public:
	template <typename Read>
	T get(const qarn_config &config, Read &&read)
	{
		// The revision is taken before the lookup: a write between the two
		// leaves a newer value under an older revision, read again next time.
		const uint64_t revision = config.revision();
		if (revision != revision_) {
			value_ = read(config);
			revision_ = revision;
		}
		return value_;
	}

private:
	uint64_t revision_ = UINT64_MAX;
	T value_{};
};

} // namespace qarn
