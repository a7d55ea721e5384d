#pragma once

// The JSON toolbox on top of json-c: every read of a json-c value goes
// through these getters, which never fail and never crash on a value of
// another type, a null container or a missing key.
//
// "Absent" below means: the container is null or not an object, the key is
// null or missing, or the key holds a JSON null.

#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <json-c/json_object.h>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn {

class qarn_timezone_interface;

// Getters. A present value of another type gives json-c's reading of it, not
// the default: json_get_int of "abc" is 0.

// A string's own bytes, else the value's JSON text; owned by the value.
const char *json_get_cstr(json_object *obj, const char *key);
std::string json_get_string(json_object *obj, const char *key);

// Copies the text into buf with qarn_cpy_real (refused when too long). Returns
// size when the text was copied, 0 when absent or refused (buf then holds an
// empty text).
size_t json_get_cstr_copy(char *buf, size_t size, json_object *obj, const char *key,
			  qarn_ffl ffl);

// Copies the text into buf cut to fit; returns the bytes copied.
size_t json_get_cstr_truncated(char *buf, size_t size, json_object *obj, const char *key);

// True only for a value whose text is exactly "true" (a JSON true or the
// string "true").
bool json_get_bool(json_object *obj, const char *key, bool def);
int32_t json_get_int(json_object *obj, const char *key, int32_t def);
int64_t json_get_int64(json_object *obj, const char *key, int64_t def);
double json_get_double(json_object *obj, const char *key, double def);

// The text read by parse_iso8601_utc, in seconds; 0.0 (not the default) when
// it does not read.
double json_get_time_seconds(json_object *obj, const char *key, double def);

// The value of any type under the key, still owned by obj.
json_object *json_get_object(json_object *obj, const char *key);

bool json_is_array(const json_object *value);

// json-c's default text (blanks after separators); "null" for null.
std::string json_to_string(json_object *value);
std::string json_to_string(const json_ptr &value);

// A new string holding the one-line text of the result.
json_ptr ret_to_json_string(const ret_t &ret);

// Paths. Key sequences are arrays of C texts ended by a null.

// The value reached by following keys; null at the first absent step; obj
// itself for an empty list.
json_object *json_get_path(json_object *obj, const std::vector<std::string> &keys);
json_object *json_get_path_keys(json_object *obj, const char *const *keys);

// Removes the first non-object value met on the path (only leaves are ever
// removed). True when something was removed.
bool json_remove_path(json_object *obj, const char *const *keys);

// Creates (or replaces non-objects by) empty objects for every key but the
// last and returns the object that is to hold the last key, which is stored
// in last_key. Null (and last_key null) when obj is not an object or the
// list is empty.
json_object *json_ensure_path(json_object *obj, const char *const *keys, const char *&last_key);

// Adders: store a new value under key, releasing what was there; json-c's
// result, 0 on success and -1 on failure (also when obj is not an object).
int json_add_string(json_object *obj, const char *key, const std::string &value);
int json_add_cstr(json_object *obj, const char *key, const char *value);
int json_add_bool(json_object *obj, const char *key, bool value);
int json_add_int(json_object *obj, const char *key, int32_t value);
int json_add_double(json_object *obj, const char *key, double value);

// The deepest nesting a JSON text may have, in either library, a value in a
// container being a level deeper than the container ("[]" 1, "[[1]]" 3):
// json-c's own default, which every reply of the request layer and every
// pushed message has always met. Writing or copying a value recurses once a level, so a
// deeper text from a peer would end the process: it is refused as it is
// read, before anything of it is built.
constexpr int JSON_MAX_DEPTH = 32;

// New values.
json_ptr json_make_object();
// Null when the text is not one JSON value: text after the value other than
// white space (a second value, a stray bracket, a NUL) is refused too, and
// so are nesting deeper than JSON_MAX_DEPTH and a number json-c would not
// hold as written (a double beyond a double's range, an integer beyond 64
// bits, an exponent without digits). What json-c reads beyond JSON and the
// bounds' walk could not follow, a comment or a string in single quotes, is
// refused with such a number before anything of the text is built.
json_ptr json_parse_string(std::string_view text);
json_ptr json_parse_string(const char *text);
json_ptr json_parse_string(const std::string &text);
// The members and elements of every container in text, counted from its
// separators and brackets without reading it (an empty container counts
// one): what reading the text would build, told at the cost of one pass.
// The count ends at a comment or a single quote, whose text
// json_parse_string refuses unread.
size_t json_text_members(std::string_view text) noexcept;
// The text with each number json_parse_string refuses for its value written
// as null (a member JSON null is absent), their count in left_out: a stored
// text that an earlier reader took, read without what no reader holds now
// (json-c writes a number back as its text came, 1e400 included). A text
// with a comment or a single quote comes back as it is, left_out 0.
std::string json_text_without_misread_numbers(std::string_view text, size_t &left_out);
json_ptr json_deep_copy(json_object *value);
// Strings of the time and size texts (util/time.h, util/string.h).
json_ptr json_new_time_utc(time_point_ns t);
json_ptr json_new_time_in_zone(const qarn_timezone_interface &tz, time_point_ns t);
json_ptr json_new_time_compact(time_point_ns t);
json_ptr json_new_duration_seconds(duration_ns d);
json_ptr json_new_byte_size(int64_t bytes);

// Merges source's members into target: scalars replace (integers keep all
// 64 bits), objects merge, arrays replace, JSON nulls are skipped, and a
// string arriving for an integer is read as a 64-bit integer so the member
// keeps its type.
[[nodiscard]] ret_t json_objects_merge(json_object *target, json_object *source);

// Kinds of a difference between two objects.
enum json_diff_kind : int {
	JSON_DIFF_NEW = 0,     // only in the second
	JSON_DIFF_REMOVED = 1, // only in the first, or null in the second only
	JSON_DIFF_TYPE = 2,    // both, different types
	JSON_DIFF_VALUE = 3,   // both, same type, different values
};

// Kind and dotted path ("a.b.c") of one difference.
using json_diff_entry = std::pair<int, std::string>;

// Appends the differences of a and b to out; arrays are never compared. A
// value never differs from its copy: a null in both, NaN in both and 64-bit
// integers compare equal.
void json_diff_objects(json_object *a, json_object *b, std::vector<json_diff_entry> &out,
		       const std::string &prefix = {});

// Every nlohmann value read from a text is read here: one JSON value (no
// comments, no NUL, nothing after it but white space) nested at most
// JSON_MAX_DEPTH deep, whose numbers a double holds. Any other text throws
// nlohmann's parse_error, or with allow_exceptions false gives a discarded
// value; no other exception leaves.
nlohmann::json nlohmann_parse(std::string_view text, bool allow_exceptions = true);

// Conversions go through text, so numbers take the other library's reading.
// nlohmann_to_json_c throws nlohmann's type_error 316 on invalid UTF-8 and
// gives null when json-c refuses the text; json_c_to_nlohmann never throws
// and gives a discarded value for what nlohmann cannot read (invalid UTF-8,
// NaN, Infinity).
json_ptr nlohmann_to_json_c(const nlohmann::json &value);
nlohmann::json json_c_to_nlohmann(json_object *value);
std::string nlohmann_dump_compact(const nlohmann::json &value);

} // namespace qarn
