/*
 * Keeps one json-c object per configuration level and overlays them into a merged view, from which
 * the typed readers answer. A writer takes the mutex, changes its level, has merge_locked rebuild
 * the view and collect the differences, then releases the mutex and passes the differences on
 * through report. Log records gathered under the lock wait in held_records until it is gone.
 * level_locked and find_locked return borrowed pointers that hold only while the mutex is held, so
 * readers convert or deep-copy before they return.
 */
#include "qarn/config.h"

#include "qarn/config_mask.h"
#include "qarn/default_config.h"
#include "qarn/log/log.h"

#include <json-c/json_object.h>

#include <cstring>
#include <utility>

namespace qarn {
namespace {

// Lowest first: a later level overrides an earlier one.
constexpr config_level merge_order[] = {
	config_level::DEFAULT,  config_level::DMC,       config_level::ACCOUNT,
	config_level::FILE,     config_level::LOCATION,  config_level::SOUNDZONE,
	config_level::DEVICE,   config_level::ARGUMENT,  config_level::RUNTIME,
};

// The slot of a level in the store; -1 for a value that is no level.
int level_index(config_level level) noexcept
{
	// The enumerators are bits, not positions, so they cannot index the array themselves: MERGED
	// is 512 but lives in slot 9.
	switch (level) {
	case config_level::DEFAULT:
		return 0;
	case config_level::RUNTIME:
		return 1;
	case config_level::ARGUMENT:
		return 2;
	case config_level::DEVICE:
		return 3;
	case config_level::SOUNDZONE:
		return 4;
	case config_level::LOCATION:
		return 5;
	case config_level::ACCOUNT:
		return 6;
	case config_level::FILE:
		return 7;
	case config_level::DMC:
		return 8;
	case config_level::MERGED:
		return 9;
	}
	// level_locked turns this into a null pointer. Code that indexes levels_ directly has no such
	// check and must pass a level already known to be valid.
	return -1;
}

int32_t level_value(config_level level) noexcept
{
	return static_cast<int32_t>(level);
}

bool is_object(const json_object *value) noexcept
{
	return value != nullptr && json_object_is_type(value, json_type_object);
}

// The object that holds the path's last member, and that member's name; null
// when the path is empty or a step on the way is absent or no object.
json_object *parent_of(json_object *root, qarn_config::key_array keys, const char *&last) noexcept
{
	last = nullptr;
	if (keys == nullptr || keys[0] == nullptr)
		return nullptr;
	json_object *node = root;
	// Stops one key early. For {"a", "b", nullptr} it steps into "a" and leaves "b" as last; for a
	// single key it does not run and the root itself is the parent.
	for (; keys[1] != nullptr; ++keys) {
		node = json_get_object(node, keys[0]);
		if (node == nullptr)
			return nullptr;
	}
	last = keys[0];
	return node;
}

// The first member before the path's last that holds a value other than an
// object or JSON null; null when there is none.
const char *scalar_on_path(json_object *root, qarn_config::key_array keys) noexcept
{
	json_object *node = root;
	// The path's last member is not examined, since a write may replace it whatever it holds. With
	// "a" holding 5, the path a, b yields "a", while the path a alone yields null.
	for (; keys != nullptr && keys[0] != nullptr && keys[1] != nullptr; ++keys) {
		node = json_get_object(node, keys[0]);
		if (node == nullptr)
			return nullptr;
		if (!is_object(node))
			return keys[0];
	}
	return nullptr;
}

// Texts that read as false although json-c takes every non-empty string as true.
bool string_is_false(const char *text, size_t length) noexcept
{
	// The lengths are compared first, so memcmp stays within both texts. The match is exact and
	// case-sensitive: "False" and "00" count as true.
	for (const char *word : {"", "false", "0", "no"})
		if (std::strlen(word) == length && std::memcmp(word, text, length) == 0)
			return true;
	return false;
}

std::string pretty_text(json_object *value)
{
	// json-c represents a JSON null as a null pointer, so there is no object to print.
	return value != nullptr ? json_object_to_json_string_ext(value, JSON_C_TO_STRING_PRETTY) : "null";
}

// Records made while the mutex is held are handed to the logger only when
// the store has released it: the logger is never called under the lock.
class held_records {
public:
	// Null when the record is disabled.
	log_builder *add(log_tag tags, log_severity severity, qarn_ffl ffl)
	{
		if (!log_enabled(tags, severity))
			return nullptr;
		// The pointer goes into a growing vector, so it is good only until the next add. Finish
		// one record before starting another.
		return &records_.emplace_back(tags, severity, ffl);
	}

private:
	std::vector<log_builder> records_;
};

void log_refused_level(held_records &records, config_level level, qarn_ffl ffl)
{
	if (log_builder *record = records.add(LOG_SESSION, log_severity::ERROR, ffl))
		record->append_cstr("Invalid config level ").append_kv({"level", level_value(level)});
}

// The debug record of a write, with the level, the first key and the value.
// The written value as a view of the configuration shows it: a credential
// (the vendor secret, a key, a password) never reaches the record.
std::string masked_text(const char *name, json_object *value)
{
	if (value == nullptr)
		return pretty_text(value);
	json_ptr copy = json_deep_copy(value);
	json_ptr dump = json_make_object();
	// json_object_object_add takes over the reference it is given. The extra one taken here lets
	// copy and dump both own the value, so each can release its share at the end.
	json_object *settings = json_object_get(copy.get());
	if (name != nullptr) {
		// Puts the value back under its key, giving {"level": {name: value}}, so that the masking
		// sees the name as well as the value. Without a name the value is itself the level's
		// object.
		json_object *holder = json_object_new_object();
		json_object_object_add(holder, name, settings);
		settings = holder;
	}
	json_object_object_add(dump.get(), "level", settings);
	mask_config_credentials(dump.get());
	return pretty_text(copy.get());
}

void log_write(held_records &records, const char *what, config_level level, const char *name,
	       json_object *value)
{
	// Asked for first because masked_text deep-copies and prints the value, work that is wasted
	// when debug records are off.
	log_builder *record = records.add(LOG_SESSION, log_severity::DEBUG, QARN_FFL);
	if (record == nullptr)
		return;
	record->append_cstr(what).append_kv({"level", level_value(level)});
	if (name != nullptr)
		record->append_cstr(" name: ").append_kv({"name", name});
	record->append_cstr(" new object: ").append_kv({"json", masked_text(name, value)});
}

} // namespace

qarn_config::qarn_config(config_listener listener) : listener_(std::move(listener))
{
	// MERGED also starts as an empty object, so the first merge has something to compare against
	// and no slot is left without an object.
	levels_[level_index(config_level::DEFAULT)] = make_default_level();
	for (config_level level : {config_level::DMC, config_level::ACCOUNT, config_level::FILE,
				   config_level::LOCATION, config_level::SOUNDZONE, config_level::DEVICE,
				   config_level::ARGUMENT, config_level::RUNTIME, config_level::MERGED})
		levels_[level_index(level)] = json_make_object();
	// Nothing can be reported yet: the owner is still being built.
	std::vector<json_diff_entry> unused;
	std::lock_guard lock(mutex_);
	if (ret_t merged = merge_locked(unused))
		QARN_LOG_FAILURE(merged, LOG_SESSION, log_severity::ERROR);
}

qarn_config::~qarn_config() = default;

json_ptr qarn_config::new_string(const std::string &value)
{
	// The explicit length keeps any NUL characters inside the value, where a C string would end at
	// the first.
	return json_ptr{json_object_new_string_len(value.data(), static_cast<int>(value.size()))};
}

json_object *qarn_config::level_locked(config_level level) const
{
	const int index = level_index(level);
	return index >= 0 ? levels_[index].get() : nullptr;
}

json_object *qarn_config::find_locked(key_array keys) const
{
	const char *last = nullptr;
	json_object *parent = parent_of(level_locked(config_level::MERGED), keys, last);
	return json_get_object(parent, last);
}

std::string qarn_config::get_string_at(key_array keys, const std::string &fallback) const
{
	std::lock_guard lock(mutex_);
	const char *last = nullptr;
	json_object *parent = parent_of(level_locked(config_level::MERGED), keys, last);
	// Presence is tested apart from conversion, so the fallback stands in only for a missing value
	// or a JSON null. A value of another type is converted instead. The numeric readers below work
	// the same way.
	if (json_get_object(parent, last) == nullptr)
		return fallback;
	return json_get_string(parent, last);
}

bool qarn_config::get_bool_at(key_array keys, bool fallback) const
{
	std::lock_guard lock(mutex_);
	json_object *value = find_locked(keys);
	if (value == nullptr)
		return fallback;
	switch (json_object_get_type(value)) {
	case json_type_boolean:
	case json_type_int:
	case json_type_double:
		return json_object_get_boolean(value) != 0;
	case json_type_string:
		return !string_is_false(json_object_get_string(value),
					static_cast<size_t>(json_object_get_string_len(value)));
	// Objects and arrays read as false even when the fallback is true, because the fallback covers
	// absence only.
	default:
		return false;
	}
}

int32_t qarn_config::get_int_at(key_array keys, int32_t fallback) const
{
	std::lock_guard lock(mutex_);
	const char *last = nullptr;
	json_object *parent = parent_of(level_locked(config_level::MERGED), keys, last);
	if (json_get_object(parent, last) == nullptr)
		return fallback;
	return json_get_int(parent, last, 0);
}

int64_t qarn_config::get_int64_at(key_array keys, int64_t fallback) const
{
	std::lock_guard lock(mutex_);
	const char *last = nullptr;
	json_object *parent = parent_of(level_locked(config_level::MERGED), keys, last);
	if (json_get_object(parent, last) == nullptr)
		return fallback;
	return json_get_int64(parent, last, 0);
}

double qarn_config::get_double_at(key_array keys, double fallback) const
{
	std::lock_guard lock(mutex_);
	const char *last = nullptr;
	json_object *parent = parent_of(level_locked(config_level::MERGED), keys, last);
	if (json_get_object(parent, last) == nullptr)
		return fallback;
	return json_get_double(parent, last, 0.0);
}

json_ptr qarn_config::get_object_at(key_array keys) const
{
	std::lock_guard lock(mutex_);
	// Copied while the lock is held: the next merge replaces the view and drops the object this
	// points into.
	return json_deep_copy(find_locked(keys));
}

json_type qarn_config::get_default_type_at(key_array keys) const
{
	std::lock_guard lock(mutex_);
	const char *last = nullptr;
	// Walks DEFAULT rather than the merged view, so an override of another type in a higher level
	// does not change the answer.
	json_object *parent = parent_of(level_locked(config_level::DEFAULT), keys, last);
	json_object *value = json_get_object(parent, last);
	return value != nullptr ? json_object_get_type(value) : json_type_null;
}

json_ptr qarn_config::get_level_json(config_level level) const
{
	std::lock_guard lock(mutex_);
	return json_deep_copy(level_locked(level));
}

std::vector<std::string> qarn_config::get_level_texts(std::span<const config_level> levels) const
{
	std::vector<std::string> texts;
	texts.reserve(levels.size());
	// One lock spans the whole loop, so no write can fall between two levels. The texts come back
	// in the order of the argument.
	std::lock_guard lock(mutex_);
	for (config_level level : levels)
		texts.push_back(json_to_string(level_locked(level)));
	return texts;
}

bool qarn_config::level_has_key(config_level level, const char *key) const
{
	std::lock_guard lock(mutex_);
	// Looks at the top level of this one level only; a value that other levels supply does not
	// count.
	return json_get_object(level_locked(level), key) != nullptr;
}

json_ptr qarn_config::to_json() const
{
	// This order shapes the output only. Precedence comes from merge_order, which applies ACCOUNT
	// before FILE.
	static constexpr std::pair<const char *, config_level> shown[] = {
		{"Default config", config_level::DEFAULT},     {"DMC config", config_level::DMC},
		{"File config", config_level::FILE},           {"Account config", config_level::ACCOUNT},
		{"Location config", config_level::LOCATION},   {"Soundzone config", config_level::SOUNDZONE},
		{"Device config", config_level::DEVICE},       {"Argument config", config_level::ARGUMENT},
		{"Runtime config", config_level::RUNTIME},     {"Merged config", config_level::MERGED},
	};
	json_ptr out = json_make_object();
	std::lock_guard lock(mutex_);
	for (const auto &[name, level] : shown)
		json_object_object_add(out.get(), name, json_deep_copy(level_locked(level)).release());
	return out;
}

// Stores one value at a key path. If the re-merge fails, the level keeps the new value while the
// merged view stays as it was, and the listener is not called.
void qarn_config::set_va(config_level level, json_ptr value, key_array keys)
{
	// Declared outside the locked block so that it outlives the guard, also on the early returns
	// inside the block.
	held_records records;
	std::vector<json_diff_entry> diffs;
	ret_t result;
	{
		std::lock_guard lock(mutex_);
		log_write(records, "set_va level: ", level,
			  keys != nullptr && keys[0] != nullptr ? keys[0] : "<null>", value.get());
		json_object *root = level_locked(level);
		if (root == nullptr) {
			log_refused_level(records, level, QARN_FFL);
			return;
		}
		// A member on the way that holds something else than an object is
		// refused rather than replaced: the level keeps what it holds.
		if (const char *blocked = scalar_on_path(root, keys)) {
			if (log_builder *record = records.add(LOG_CORVO, log_severity::ERROR, QARN_FFL))
				record->append_cstr("set_va: the path runs through a value that is no object at ")
					.append_kv({"name", blocked});
			return;
		}
		const char *last = nullptr;
		json_object *parent = json_ensure_path(root, keys, last);
		if (parent == nullptr) {
			if (log_builder *record = records.add(LOG_CORVO, log_severity::ERROR, QARN_FFL))
				record->append_cstr("set_va without a key path");
			return;
		}
		if (json_object_object_add(parent, last, value.get()) != 0) {
			if (log_builder *record = records.add(LOG_CORVO, log_severity::ERROR, QARN_FFL))
				record->append_cstr("Unable to store config value ").append_kv({"name", last});
			return;
		}
		// json_object_object_add takes ownership only when it succeeds. Releasing earlier would
		// leak the value on the failure path; not releasing would free it twice.
		value.release();
		result = merge_locked(diffs);
	}
	if (!result)
		result = report(std::move(diffs));
	if (result)
		log_ret(result, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

void qarn_config::set_json(config_level level, const std::string &text)
{
	// Parsed before the mutex is taken, so a long text does not hold up other threads.
	json_ptr parsed = json_parse_string(text);
	held_records records;
	std::vector<json_diff_entry> diffs;
	ret_t result;
	{
		std::lock_guard lock(mutex_);
		log_write(records, "set_json level: ", level, nullptr, parsed.get());
		json_object *root = level_locked(level);
		if (root == nullptr) {
			log_refused_level(records, level, QARN_FFL);
			return;
		}
		ret_t merged_level = json_objects_merge(root, parsed.get());
		// The view is rebuilt even when merging into the level failed, so it matches whatever the
		// level holds by then.
		result = ret_chain_move(std::move(merged_level), merge_locked(diffs));
	}
	if (!result)
		result = report(std::move(diffs));
	if (result)
		log_ret(result, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

void qarn_config::modify_bits(config_level level, uint64_t set_bits, uint64_t clear_bits, const char *key)
{
	held_records records;
	std::vector<json_diff_entry> diffs;
	ret_t result;
	{
		std::lock_guard lock(mutex_);
		json_object *root = level_locked(level);
		if (root == nullptr) {
			log_refused_level(records, level, QARN_FFL);
			return;
		}
		// The old bits come from this level alone, not from the merged view, and an absent key
		// counts as 0. If DEFAULT holds 4 and RUNTIME nothing, setting 1 in RUNTIME stores 1,
		// which then hides the 4.
		const auto old = static_cast<uint64_t>(json_get_int64(root, key, 0));
		// Clearing is applied last and wins for a bit named in both masks. With old 5, set 2 and
		// clear 1: 5 | 2 is 7, and 7 & ~1 is 6.
		const auto bits = static_cast<int64_t>((old | set_bits) & ~clear_bits);
		if (key == nullptr || json_object_object_add(root, key, json_object_new_int64(bits)) != 0) {
			if (log_builder *record = records.add(LOG_CORVO, log_severity::ERROR, QARN_FFL))
				record->append_cstr("modify_bits without a key");
			return;
		}
		result = merge_locked(diffs);
	}
	if (!result)
		result = report(std::move(diffs));
	if (result)
		log_ret(result, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

// Removing a value uncovers the one beneath it: with 5 in DEFAULT and 7 in RUNTIME, deleting from
// RUNTIME brings the merged value back to 5. Failures are returned for the caller to handle.
ret_t qarn_config::del_at(config_level level, key_array keys)
{
	held_records records;
	std::vector<json_diff_entry> diffs;
	{
		std::lock_guard lock(mutex_);
		json_object *root = level_locked(level);
		if (root == nullptr) {
			log_refused_level(records, level, QARN_FFL);
			return QARN_RET(FAIL_PARAM, "Invalid config level %d", level_value(level));
		}
		if (!json_remove_path(root, keys))
			return QARN_RET(FAIL_NOT_FOUND, "");
		if (ret_t r = merge_locked(diffs))
			return r;
	}
	return report(std::move(diffs));
}

ret_t qarn_config::reset(uint32_t mask)
{
	{
		std::lock_guard lock(mutex_);
		// DEFAULT has no bit to select it, and ARGUMENT and MERGED are left out, so their bits are
		// ignored. A mask of 5 empties RUNTIME (1) and DEVICE (4).
		for (config_level level : {config_level::RUNTIME, config_level::DMC, config_level::DEVICE,
					   config_level::SOUNDZONE, config_level::LOCATION,
					   config_level::ACCOUNT, config_level::FILE}) {
			if ((mask & static_cast<uint32_t>(level_value(level))) == 0)
				continue;
			// The new object is made before the slot is touched, so a failed allocation leaves
			// this level intact. Levels emptied earlier in the loop stay empty, and the view is
			// not rebuilt.
			json_ptr empty = json_make_object();
			if (!empty)
				return QARN_RET(FAIL_MALLOC, "");
			levels_[level_index(level)] = std::move(empty);
		}
	}
	// Called after the block has closed because update_merged locks the same non-recursive mutex.
	// The changed callback is skipped, but dirtied still runs if the view differs.
	return update_merged(false);
}

void qarn_config::replace_config(config_level level, json_ptr &object)
{
	held_records records;
	std::vector<json_diff_entry> diffs;
	ret_t result;
	{
		std::lock_guard lock(mutex_);
		// This also keeps level_index from returning -1 at the swap below.
		if (level == config_level::DEFAULT || level == config_level::MERGED ||
		    level_locked(level) == nullptr) {
			if (log_builder *record = records.add(LOG_SESSION, log_severity::ERROR, QARN_FFL))
				record->append_cstr("Invalid config level ")
					.append_kv({"level", level_value(level)})
					.append_cstr(" specified in replace_config");
			return;
		}
		// Anything but an object would break every later merge; the level
		// keeps what it has.
		if (!is_object(object.get())) {
			if (log_builder *record = records.add(LOG_SESSION, log_severity::ERROR, QARN_FFL))
				record->append_cstr("replace_config needs an object for level ")
					.append_kv({"level", level_value(level)});
			return;
		}
		// From here the caller owns the previous object, even if the merge that follows fails. On
		// the refusals above, the caller's object is left as it was.
		std::swap(levels_[level_index(level)], object);
		result = merge_locked(diffs);
	}
	if (!result)
		result = report(std::move(diffs));
	if (result)
		log_ret(result, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

ret_t qarn_config::update_merged(bool report_changes)
{
	std::vector<json_diff_entry> diffs;
	{
		std::lock_guard lock(mutex_);
		if (ret_t r = merge_locked(diffs))
			return r;
	}
	// Read before the differences are moved away. dirtied depends on this alone, so it runs even
	// when the changed callback was skipped or returned a failure.
	const bool changed = !diffs.empty();
	ret_t result;
	if (report_changes)
		result = report(std::move(diffs));
	if (changed && listener_.dirtied)
		listener_.dirtied();
	return result;
}

ret_t qarn_config::merge_into_levels(std::span<const std::pair<config_level, json_ptr>> objects)
{
	{
		std::lock_guard lock(mutex_);
		for (const auto &[level, object] : objects) {
			json_object *root = level_locked(level);
			if (root == nullptr)
				return QARN_RET(FAIL_PARAM, "Invalid config level %d", level_value(level));
			// A failure here leaves the earlier objects in their levels and returns without a
			// re-merge, so they reach the merged view only with the next one.
			if (ret_t r = json_objects_merge(root, object.get()))
				return r;
		}
	}
	return update_merged(true);
}

ret_t qarn_config::merge_locked(std::vector<json_diff_entry> &diffs)
{
	// The view is built from nothing each time, so a value dropped from a level disappears from it
	// too. The current view is replaced only once every level has merged; a failure leaves it
	// untouched.
	json_ptr merged = json_make_object();
	for (config_level level : merge_order)
		if (json_object *source = levels_[level_index(level)].get())
			if (ret_t r = json_objects_merge(merged.get(), source))
				return r;
	json_ptr &current = levels_[level_index(config_level::MERGED)];
	// After the swap, merged holds the previous view, which the diff below needs as its old side
	// and which is freed on return.
	std::swap(current, merged);
	// Differences are appended to the caller's list, so growth, not mere content, shows that this
	// merge changed something.
	const size_t before = diffs.size();
	json_diff_objects(merged.get(), current.get(), diffs);
	if (diffs.size() != before)
		revision_.fetch_add(1, std::memory_order_release);
	return {};
}

// Must run without the mutex, since a listener that reads the configuration would otherwise
// deadlock. The listener is called even with an empty list, and with concurrent writers its calls
// may arrive in a different order than the merges.
ret_t qarn_config::report(std::vector<json_diff_entry> &&diffs)
{
	if (!listener_.changed)
		return {};
	return listener_.changed(diffs);
}

} // namespace qarn
