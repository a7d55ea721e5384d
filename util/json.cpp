#include "util/json.h"

#include "util/string.h"
#include "util/time.h"
#include "util/time_parse.h"

#include <json-c/json_tokener.h>
#include <json-c/linkhash.h>
#include "util/nlohmann_json.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

namespace qarn {
namespace {

// The end of the number that starts at i: its digits, point, exponent and
// signs, as json-c reads them.
size_t number_end(std::string_view text, size_t i) noexcept
{
	while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.' ||
				   text[i] == 'e' || text[i] == 'E' || text[i] == '+' || text[i] == '-'))
		++i;
	return i;
}

// True for an integer's digits (its sign taken off) beyond what 64 bits
// hold: json-c would clamp it to the limit without a word.
bool integer_too_large(std::string_view digits, bool negative) noexcept
{
	const size_t first = digits.find_first_not_of('0');
	if (first == std::string_view::npos)
		return false;
	digits.remove_prefix(first);
	const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
	return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// A byte that no JSON text holds outside a string and that json-c reads as
// more than a stray byte: a slash starts its comments, a single quote its
// other strings.
bool starts_foreign_text(char c) noexcept
{
	return c == '/' || c == '\'';
}

// Calls fn(i) for each byte of text outside its strings, JSON's strings in
// double quotes, and returns where the walk ended: at fn's first true (fn
// may move i past bytes it has read), at a byte starts_foreign_text holds,
// or npos at the text's end. Behind such a byte the walk no longer sees the
// text as json-c does (a quote in a comment would hide the rest of the text
// from it), so it reads no further: json-c's door refuses the text, and
// nlohmann refuses the byte where it stands.
template <typename Fn>
size_t walk_outside_strings(std::string_view text, Fn &&fn)
{
	for (size_t i = 0; i < text.size(); ++i) {
		const char c = text[i];
		if (c == '"') {
			// To its closing quote; what is escaped is never one.
			for (++i; i < text.size() && text[i] != '"'; ++i)
				i += text[i] == '\\';
		} else if (starts_foreign_text(c) || fn(i)) {
			return i;
		}
	}
	return std::string_view::npos;
}

// For the number that starts at i (a digit or a minus sign; false for any
// other byte), true when json-c would read it as something other than its
// text says: an exponent without digits ("1e", "2E+"; json-c keeps a double
// whose text reads back as an integer), a double beyond a double's range
// (json-c makes it infinite and keeps the text, which no other reader takes)
// or an integer beyond 64 bits. Such a number is no data the player can
// hold: it is refused, as nlohmann refuses it, so a value and its text never
// differ. i is left on the number's last byte.
bool misread_number_at(std::string_view text, size_t &i)
{
	if (text[i] != '-' && !std::isdigit(static_cast<unsigned char>(text[i])))
		return false;
	const size_t end = number_end(text, i + 1);
	const std::string_view number = text.substr(i, end - i);
	i = end - 1;
	const size_t exponent = number.find_first_of("eE");
	if (exponent != std::string_view::npos) {
		size_t digit = exponent + 1;
		if (digit < number.size() && (number[digit] == '+' || number[digit] == '-'))
			++digit;
		if (digit >= number.size() || !std::isdigit(static_cast<unsigned char>(number[digit])))
			return true;
	}
	if (exponent != std::string_view::npos || number.find('.') != std::string_view::npos)
		return std::isinf(std::strtod(std::string(number).c_str(), nullptr));
	const bool negative = number[0] == '-';
	return integer_too_large(number.substr(negative ? 1 : 0), negative);
}

// The byte after a member's name whose text holds an escaped NUL ("\u0000"),
// or npos. json-c keeps a member's name as a C string and so would cut it
// at the NUL, where nlohmann keeps it whole: one text would read as two
// values through the two doors, and both refuse it. A string value keeps
// its NUL at both.
size_t nul_in_member_name_at(std::string_view text) noexcept
{
	constexpr std::string_view nul = "\\u0000";
	if (text.find(nul) == std::string_view::npos)
		return std::string_view::npos;
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '"')
			continue;
		bool holds_nul = false;
		for (++i; i < text.size() && text[i] != '"'; ++i)
			if (text[i] == '\\') {
				holds_nul = holds_nul || text.substr(i, nul.size()) == nul;
				++i;
			}
		if (!holds_nul)
			continue;
		const size_t next = text.find_first_not_of(" \t\n\r", i + 1);
		if (next != std::string_view::npos && text[next] == ':')
			return i + 1;
	}
	return std::string_view::npos;
}

// True for a text json-c's door refuses unread: one whose walk ends early,
// at a misread number or a byte of no JSON text, or one whose member name
// holds a NUL.
bool refused_unread(std::string_view text)
{
	return walk_outside_strings(text, [text](size_t &i) { return misread_number_at(text, i); }) !=
		       std::string_view::npos ||
	       nul_in_member_name_at(text) != std::string_view::npos;
}

bool is_object(const json_object *value) noexcept
{
	return value != nullptr && json_object_is_type(value, json_type_object);
}

// The value under key, null when absent (see the header).
json_object *member(json_object *obj, const char *key) noexcept
{
	if (key == nullptr || !is_object(obj))
		return nullptr;
	json_object *value = nullptr;
	json_object_object_get_ex(obj, key, &value);
	return value;
}

// Stores value under key; takes the reference in every case.
int add_value(json_object *obj, const char *key, json_object *value) noexcept
{
	if (key == nullptr || !is_object(obj)) {
		json_object_put(value);
		return -1;
	}
	const int result = json_object_object_add(obj, key, value);
	if (result != 0)
		json_object_put(value); // json-c keeps no reference on failure
	return result;
}

// Calls fn(key, value) for each member in insertion order.
template <typename Fn>
void for_each_member(json_object *obj, Fn &&fn)
{
	for (lh_entry *entry = json_object_get_object(obj)->head; entry != nullptr;
	     entry = entry->next)
		fn(static_cast<const char *>(lh_entry_k(entry)),
		   static_cast<json_object *>(lh_entry_v(entry)));
}

// The text the getters read: a string's own bytes, else the JSON text.
const char *value_text(json_object *value) noexcept
{
	return json_object_get_string(value);
}

// json-c's string reading of a value: a string keeps its exact length.
std::string value_string(json_object *value)
{
	if (json_object_is_type(value, json_type_string))
		return std::string(json_object_get_string(value),
				   static_cast<size_t>(json_object_get_string_len(value)));
	return json_object_get_string(value);
}

json_ptr new_string(const std::string &text)
{
	return json_ptr{json_object_new_string_len(text.data(), static_cast<int>(text.size()))};
}

json_object *copy_through_text(json_object *value)
{
	return json_tokener_parse(json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN));
}

void merge_member(json_object *target, const char *key, json_object *value)
{
	switch (json_object_get_type(value)) {
	case json_type_null:
		return;
	case json_type_boolean:
		add_value(target, key, json_object_new_boolean(json_object_get_boolean(value)));
		return;
	case json_type_double:
		add_value(target, key, json_object_new_double(json_object_get_double(value)));
		return;
	case json_type_int:
		// A copy keeps every integer json-c holds, 64-bit ones included.
		add_value(target, key, json_deep_copy(value).release());
		return;
	case json_type_object:
		if (json_object *existing = member(target, key)) {
			// A non-object there keeps its value; the refusal is dropped.
			(void)json_objects_merge(existing, value);
			return;
		}
		add_value(target, key, copy_through_text(value));
		return;
	case json_type_array:
		add_value(target, key, json_deep_copy(value).release());
		return;
	case json_type_string: {
		json_object *existing = member(target, key);
		if (existing != nullptr && json_object_is_type(existing, json_type_int))
			add_value(target, key, json_object_new_int64(json_object_get_int64(value)));
		else
			add_value(target, key,
				  json_object_new_string_len(json_object_get_string(value),
							     json_object_get_string_len(value)));
		return;
	}
	}
}

// The kind of difference of two present values, or -1 when they agree.
int compare_scalars(json_object *a, json_object *b)
{
	const json_type type = json_object_get_type(a);
	if (json_object_get_type(b) != type)
		return JSON_DIFF_TYPE;
	bool equal = true;
	switch (type) {
	case json_type_boolean:
		equal = json_object_get_boolean(a) == json_object_get_boolean(b);
		break;
	case json_type_double: {
		// NaN is a value like any other here: a NaN setting has not changed.
		const double x = json_object_get_double(a);
		const double y = json_object_get_double(b);
		equal = x == y || (std::isnan(x) && std::isnan(y));
		break;
	}
	case json_type_int:
		// json-c holds an integer as signed or unsigned 64 bits; the two
		// clamped readings together tell every pair apart.
		equal = json_object_get_int64(a) == json_object_get_int64(b) &&
			json_object_get_uint64(a) == json_object_get_uint64(b);
		break;
	case json_type_string:
		equal = json_object_get_string_len(a) == json_object_get_string_len(b) &&
			std::memcmp(json_object_get_string(a), json_object_get_string(b),
				    static_cast<size_t>(json_object_get_string_len(a))) == 0;
		break;
	default:
		break;
	}
	return equal ? -1 : JSON_DIFF_VALUE;
}

// Where a text first nests deeper than JSON_MAX_DEPTH, scanned before it is
// parsed: the container whose members would stand inside JSON_MAX_DEPTH
// containers. Counted as it was read, in nlohmann's callback, the parser
// searched each container again as each of its members ended, which costs
// the square of a wide array's length: 20,000 small objects took a second.
size_t nlohmann_too_deep_at(std::string_view text)
{
	int depth = 0;
	size_t deep = std::string_view::npos;
	(void)walk_outside_strings(text, [&](size_t &i) {
		const char c = text[i];
		if (c == ']' || c == '}')
			--depth;
		if (c != '[' && c != '{')
			return false;
		// Inside JSON_MAX_DEPTH - 1 containers only an empty one may stand,
		// so nothing is ever inside JSON_MAX_DEPTH.
		if (depth >= JSON_MAX_DEPTH - 1) {
			const size_t next = text.find_first_not_of(" \t\n\r", i + 1);
			if (next == std::string_view::npos || text[next] != (c == '[' ? ']' : '}')) {
				deep = i;
				return true;
			}
		}
		++depth;
		return false;
	});
	return deep;
}

} // namespace

const char *json_get_cstr(json_object *obj, const char *key)
{
	json_object *value = member(obj, key);
	return value != nullptr ? value_text(value) : nullptr;
}

std::string json_get_string(json_object *obj, const char *key)
{
	json_object *value = member(obj, key);
	return value != nullptr ? value_string(value) : std::string();
}

size_t json_get_cstr_copy(char *buf, size_t size, json_object *obj, const char *key, qarn_ffl ffl)
{
	json_object *value = member(obj, key);
	if (value == nullptr) {
		if (buf != nullptr && size != 0)
			buf[0] = '\0';
		return 0;
	}
	const char *text = value_text(value);
	qarn_cpy_real(buf, text, size, ffl);
	// A refused copy must not look like a value that was read.
	if (buf == nullptr || std::strlen(text) + 1 > size)
		return 0;
	return size;
}

size_t json_get_cstr_truncated(char *buf, size_t size, json_object *obj, const char *key)
{
	json_object *value = member(obj, key);
	return qarn_strlcpy(buf, value != nullptr ? value_text(value) : "", size);
}

bool json_get_bool(json_object *obj, const char *key, bool def)
{
	json_object *value = member(obj, key);
	if (value == nullptr)
		return def;
	if (json_object_is_type(value, json_type_boolean))
		return json_object_get_boolean(value) != 0;
	if (json_object_is_type(value, json_type_string))
		return json_object_get_string_len(value) == 4 &&
		       std::memcmp(json_object_get_string(value), "true", 4) == 0;
	return false;
}

int32_t json_get_int(json_object *obj, const char *key, int32_t def)
{
	json_object *value = member(obj, key);
	return value != nullptr ? json_object_get_int(value) : def;
}

int64_t json_get_int64(json_object *obj, const char *key, int64_t def)
{
	json_object *value = member(obj, key);
	return value != nullptr ? json_object_get_int64(value) : def;
}

double json_get_double(json_object *obj, const char *key, double def)
{
	json_object *value = member(obj, key);
	return value != nullptr ? json_object_get_double(value) : def;
}

double json_get_time_seconds(json_object *obj, const char *key, double def)
{
	json_object *value = member(obj, key);
	if (value == nullptr)
		return def;
	return static_cast<double>(parse_iso8601_utc(value_text(value))) / NS_PER_SEC;
}

json_object *json_get_object(json_object *obj, const char *key)
{
	return member(obj, key);
}

bool json_is_array(const json_object *value)
{
	return value != nullptr && json_object_is_type(value, json_type_array);
}

std::string json_to_string(json_object *value)
{
	return json_object_to_json_string(value);
}

std::string json_to_string(const json_ptr &value)
{
	return json_to_string(value.get());
}

json_ptr ret_to_json_string(const ret_t &ret)
{
	return new_string(ret_to_string(ret, false));
}

json_object *json_get_path(json_object *obj, const std::vector<std::string> &keys)
{
	json_object *current = obj;
	for (const std::string &key : keys) {
		current = member(current, key.c_str());
		if (current == nullptr)
			return nullptr;
	}
	return current;
}

json_object *json_get_path_keys(json_object *obj, const char *const *keys)
{
	json_object *current = obj;
	for (; keys != nullptr && *keys != nullptr; ++keys) {
		current = member(current, *keys);
		if (current == nullptr)
			return nullptr;
	}
	return current;
}

bool json_remove_path(json_object *obj, const char *const *keys)
{
	json_object *current = obj;
	for (; keys != nullptr && *keys != nullptr; ++keys) {
		json_object *value = member(current, *keys);
		if (value == nullptr)
			return false;
		if (!is_object(value)) {
			json_object_object_del(current, *keys);
			return true;
		}
		current = value;
	}
	return false;
}

json_object *json_ensure_path(json_object *obj, const char *const *keys, const char *&last_key)
{
	last_key = nullptr;
	if (keys == nullptr || keys[0] == nullptr || !is_object(obj))
		return nullptr;
	json_object *current = obj;
	for (; keys[1] != nullptr; ++keys) {
		json_object *value = member(current, keys[0]);
		if (!is_object(value)) {
			value = json_object_new_object();
			if (add_value(current, keys[0], value) != 0)
				return nullptr;
		}
		current = value;
	}
	last_key = keys[0];
	return current;
}

int json_add_string(json_object *obj, const char *key, const std::string &value)
{
	if (value.size() > static_cast<size_t>(INT_MAX))
		return -1;
	return add_value(obj, key,
			 json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

int json_add_cstr(json_object *obj, const char *key, const char *value)
{
	return add_value(obj, key, json_object_new_string(value != nullptr ? value : ""));
}

int json_add_bool(json_object *obj, const char *key, bool value)
{
	return add_value(obj, key, json_object_new_boolean(value));
}

int json_add_int(json_object *obj, const char *key, int32_t value)
{
	return add_value(obj, key, json_object_new_int(value));
}

int json_add_double(json_object *obj, const char *key, double value)
{
	return add_value(obj, key, json_object_new_double(value));
}

json_ptr json_make_object()
{
	return json_ptr{json_object_new_object()};
}

json_ptr json_parse_string(std::string_view text)
{
	if (text.size() > static_cast<size_t>(INT_MAX) || refused_unread(text))
		return nullptr;
	std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok{json_tokener_new_ex(JSON_MAX_DEPTH),
									  &json_tokener_free};
	if (!tok)
		return nullptr;
	json_ptr value{json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size()))};
	size_t end = json_tokener_get_parse_end(tok.get());
	if (json_tokener_get_error(tok.get()) == json_tokener_continue) {
		// A value that ends with the text (a bare number) is only known to
		// be complete once something follows it.
		value.reset(json_tokener_parse_ex(tok.get(), " ", 1));
		end = text.size();
	}
	if (json_tokener_get_error(tok.get()) != json_tokener_success)
		return nullptr;
	// A second value or a stray character means the text is not one JSON
	// value: a truncated or concatenated body must not pass as its start.
	if (text.find_first_not_of(" \t\n\r", end) != std::string_view::npos)
		return nullptr;
	return value;
}

json_ptr json_parse_string(const char *text)
{
	if (text == nullptr)
		return nullptr;
	return json_parse_string(std::string_view(text));
}

json_ptr json_parse_string(const std::string &text)
{
	return json_parse_string(std::string_view(text));
}

size_t json_text_members(std::string_view text) noexcept
{
	size_t members = 0;
	(void)walk_outside_strings(text, [&](size_t &i) {
		const char c = text[i];
		members += c == ',' || c == '[' || c == '{';
		return false;
	});
	return members;
}

std::string json_text_without_misread_numbers(std::string_view text, size_t &left_out)
{
	left_out = 0;
	std::string out;
	size_t copied = 0;
	const size_t stop = walk_outside_strings(text, [&](size_t &i) {
		const size_t start = i;
		if (misread_number_at(text, i)) {
			out.append(text.substr(copied, start - copied)).append("null");
			copied = i + 1;
			++left_out;
		}
		return false;
	});
	// Behind a byte of no JSON text the walk cannot tell numbers from what
	// json-c reads otherwise; the door refuses the text as it came.
	if (stop != std::string_view::npos) {
		left_out = 0;
		return std::string(text);
	}
	return out.append(text.substr(copied));
}

json_ptr json_deep_copy(json_object *value)
{
	if (value == nullptr)
		return nullptr;
	json_object *copy = nullptr;
	if (json_object_deep_copy(value, &copy, nullptr) != 0)
		return nullptr; // json-c has released the partial copy
	return json_ptr{copy};
}

json_ptr json_new_time_utc(time_point_ns t)
{
	return new_string(format_time_utc(t));
}

json_ptr json_new_time_in_zone(const qarn_timezone_interface &tz, time_point_ns t)
{
	return new_string(format_time_in_zone(tz, t));
}

json_ptr json_new_time_compact(time_point_ns t)
{
	return new_string(format_time_compact(t));
}

json_ptr json_new_duration_seconds(duration_ns d)
{
	return new_string(format_duration_seconds(d));
}

json_ptr json_new_byte_size(int64_t bytes)
{
	return new_string(format_byte_size(bytes));
}

[[nodiscard]] ret_t json_objects_merge(json_object *target, json_object *source)
{
	if (source == nullptr)
		return {};
	if (target == nullptr)
		return QARN_RET(FAIL, "target not initialized");
	if (!is_object(target))
		return QARN_RET(FAIL, "target not an object");
	if (!is_object(source))
		return QARN_RET(FAIL, "source not an object");
	// Merging an object into itself changes nothing; iterating it while
	// replacing its members would only risk that.
	if (target == source)
		return {};
	for_each_member(source, [&](const char *key, json_object *value) {
		merge_member(target, key, value);
	});
	return {};
}

void json_diff_objects(json_object *a, json_object *b, std::vector<json_diff_entry> &out,
		       const std::string &prefix)
{
	if (!is_object(a) || !is_object(b))
		return;
	for_each_member(a, [&](const char *key, json_object *a_value) {
		std::string path = prefix + key;
		json_object *b_value = member(b, key);
		if (b_value == nullptr) {
			// A null that stays null is no change.
			if (a_value != nullptr || !json_object_object_get_ex(b, key, nullptr))
				out.emplace_back(JSON_DIFF_REMOVED, std::move(path));
			return;
		}
		if (a_value == nullptr) {
			out.emplace_back(JSON_DIFF_TYPE, std::move(path));
			return;
		}
		switch (json_object_get_type(a_value)) {
		case json_type_array:
			return;
		case json_type_object:
			if (is_object(b_value))
				json_diff_objects(a_value, b_value, out, path + ".");
			else
				out.emplace_back(JSON_DIFF_TYPE, std::move(path));
			return;
		default:
			if (const int kind = compare_scalars(a_value, b_value); kind >= 0)
				out.emplace_back(kind, std::move(path));
			return;
		}
	});
	for_each_member(b, [&](const char *key, json_object *b_value) {
		if (b_value != nullptr && !json_object_object_get_ex(a, key, nullptr))
			out.emplace_back(JSON_DIFF_NEW, prefix + key);
	});
}

json_ptr nlohmann_to_json_c(const nlohmann::json &value)
{
	return json_parse_string(nlohmann_dump_compact(value));
}

nlohmann::json nlohmann_parse(std::string_view text, bool allow_exceptions)
{
	const auto refused = [allow_exceptions](size_t byte, const std::string &reason) {
		if (allow_exceptions)
			throw nlohmann::json::parse_error::create(101, byte, reason, nullptr);
		return nlohmann::json(nlohmann::json::value_t::discarded);
	};
	// nlohmann's reader ends the text at a NUL, so whatever follows one would
	// pass unread.
	if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
		return refused(nul + 1, "a NUL byte in the text");
	if (const size_t name = nul_in_member_name_at(text); name != std::string_view::npos)
		return refused(name, "a NUL in a member's name");
	// nlohmann's parser itself keeps its levels on the heap: the bound is for
	// what is later done with the value.
	if (const size_t deep = nlohmann_too_deep_at(text); deep != std::string_view::npos)
		return refused(deep + 1, fmt::sprintf("nesting deeper than %d levels", JSON_MAX_DEPTH));
	try {
		return nlohmann::json::parse(text, nullptr, true, false);
	} catch (const nlohmann::json::parse_error &) {
		if (allow_exceptions)
			throw;
	} catch (const nlohmann::json::exception &e) {
		// A number beyond a double's range is out_of_range 406: as bad a
		// text as any other.
		return refused(0, e.what());
	}
	return nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::json json_c_to_nlohmann(json_object *value)
{
	if (value == nullptr)
		return nullptr;
	return nlohmann_parse(json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN), false);
}

std::string nlohmann_dump_compact(const nlohmann::json &value)
{
	return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

} // namespace qarn
