/*
 * Turns one log entry into a JSON record that carries the message three ways: as a template with
 * keys in place of values, as an object of those values, and as plain text. The template and the
 * details are built by separate passes over the same parts, so both must treat a key alike. No
 * state is kept between calls. json-c's add call takes over the reference it is given, which
 * decides where ownership is released.
 */
#include "qarn/log/logcenter_record.h"

#include "util/json.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

struct detail_value {
	json_object *operator()(const char *text) const
	{
		// json-c represents JSON null by a null pointer, so a null text still appears as a member
		// with the value null.
		return text != nullptr ? json_object_new_string(text) : nullptr;
	}
	json_object *operator()(const std::string &text) const
	{
		return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
	}
	json_object *operator()(bool value) const { return json_object_new_boolean(value); }
	json_object *operator()(float value) const { return json_object_new_double(value); }
	json_object *operator()(double value) const { return json_object_new_double(value); }
	json_object *operator()(int32_t value) const { return json_object_new_int(value); }
	// Widened because a value such as 3000000000 does not fit the signed 32-bit integer.
	json_object *operator()(uint32_t value) const { return json_object_new_int64(value); }
	json_object *operator()(int64_t value) const { return json_object_new_int64(value); }
	json_object *operator()(uint64_t value) const
	{
		return json_object_new_int64(static_cast<int64_t>(value));
	}
	// Handled before the visit: a JSON document or nothing.
	json_object *operator()(const std::shared_ptr<const std::string> &) const { return nullptr; }
};

// A shared text is a JSON document when it parses as one.
void add_shared_text(json_object *details, const char *key, const std::string &text)
{
	if (json_ptr parsed = json_parse_string(text)) {
		json_object_object_add(details, key, parsed.release());
		return;
	}
	json_object_object_add(details, key, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

// Adding a key again replaces its value, so of two parts with one key the later wins; a result
// part uses "err" and competes with a pair of that name.
json_ptr make_details(const log_entry &entry)
{
	json_ptr details{json_object_new_object()};
	for (const log_part &part : entry.parts) {
		if (const auto *kv = std::get_if<log_kv>(&part)) {
			const char *key = kv->key != nullptr ? kv->key : "null";
			if (const auto *shared = std::get_if<std::shared_ptr<const std::string>>(&kv->value)) {
				// An empty shared pointer adds no member at all, unlike a null C string.
				if (*shared)
					add_shared_text(details.get(), key, **shared);
				continue;
			}
			// std::visit would throw on a variant that holds no value.
			if (kv->value.valueless_by_exception())
				continue;
			json_object_object_add(details.get(), key, std::visit(detail_value{}, kv->value));
		} else if (const auto *ret = std::get_if<ret_t>(&part)) {
			json_object_object_add(details.get(), "err", json_object_new_string(ret_to_string(*ret).c_str()));
		}
	}
	return details;
}

// The parts "opened ", key a and key b give "opened <a> <b>": a space goes only between adjacent
// pairs. Result parts leave no trace here, only in the details.
std::string make_template(const log_entry &entry)
{
	std::string out;
	bool previous_kv = false;
	for (const log_part &part : entry.parts) {
		const bool is_kv = std::holds_alternative<log_kv>(part);
		if (is_kv && previous_kv)
			out += ' ';
		previous_kv = is_kv;
		if (const auto *literal = std::get_if<const char *>(&part)) {
			out += *literal != nullptr ? *literal : "null";
		} else if (const auto *text = std::get_if<std::string>(&part)) {
			out += *text;
		} else if (const auto *kv = std::get_if<log_kv>(&part)) {
			out += '<';
			out += kv->key != nullptr ? kv->key : "null";
			out += '>';
		}
	}
	return out;
}

} // namespace

log_tag logcenter_excluded_tags() noexcept
{
	return LOG_REQUEST | LOG_SOCKET | LOG_HTTP | LOG_DNS | LOG_HTTP_CURL;
}

json_ptr make_logcenter_record(const log_entry &entry)
{
	json_ptr record{json_object_new_object()};
	json_object *r = record.get();
	json_object_object_add(r, "template", json_object_new_string(make_template(entry).c_str()));
	// release() gives the only reference to the record; with get() both owners would free it.
	json_object_object_add(r, "log_details", make_details(entry).release());
	json_object_object_add(r, "log", json_object_new_string(entry.to_text().c_str()));
	json_object_object_add(r, "log_level", json_object_new_string(log_severity_names().name_of(entry.severity).c_str()));
	json_object_object_add(r, "log_category", json_object_new_string(log_tags().name_or(entry.tags, "UNKNOWN")));
	if (!entry.thread.empty()) {
		// A thread named "task:sync" is reported as "qarn", so task names do not reach this field.
		const bool task = entry.thread.size() >= 5 && entry.thread.compare(0, 5, "task:") == 0;
		json_object_object_add(r, "thread", json_object_new_string(task ? "qarn" : entry.thread.c_str()));
	}
	json_object *source = json_object_new_object();
	if (entry.ffl.func != nullptr)
		json_object_object_add(source, "func", json_object_new_string(entry.ffl.func));
	if (entry.ffl.file != nullptr) {
		json_object_object_add(source, "file", json_object_new_string(path_basename(entry.ffl.file)));
		json_object_object_add(source, "line", json_object_new_int(entry.ffl.line));
	}
	// Added even when empty; a line number appears only along with a file.
	json_object_object_add(r, "source", source);
	// Nanoseconds become seconds with a fraction: 1500000000 gives 1.5.
	json_object_object_add(r, "time_utc", json_object_new_double(static_cast<double>(entry.time) / 1e9));
	return record;
}

} // namespace qarn
