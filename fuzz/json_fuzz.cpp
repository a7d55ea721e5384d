// JSON bodies and texts read through the doors: any bytes give a value or a
// refusal, never an exception, from json-c's door, nlohmann's door and the
// conversion between them, and what both read is the same value. What json-c reads is one value or nothing, never
// more members than the bounds' count of its text, a value never differs
// from its copy or from what its text parses back to, and a merge into an
// empty object keeps every value it carries.

#include "fuzz/fuzz_target.h"
#include "util/json.h"

#include <json-c/json_object.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <string>

namespace fuzz_json {

bool same(json_object *a, json_object *b)
{
	std::vector<qarn::json_diff_entry> diffs;
	qarn::json_diff_objects(a, b, diffs);
	return diffs.empty();
}

// What json_text_members counts of a value's text: every container's
// members and elements, an empty container counting one.
size_t members(json_object *value)
{
	size_t count = 0;
	if (json_object_is_type(value, json_type_object)) {
		count = std::max<size_t>(1, static_cast<size_t>(json_object_object_length(value)));
		json_object_object_foreach(value, key, member)
		{
			(void)key;
			count += members(member);
		}
	} else if (json_object_is_type(value, json_type_array)) {
		const size_t length = json_object_array_length(value);
		count = std::max<size_t>(1, length);
		for (size_t i = 0; i < length; ++i)
			count += members(json_object_array_get_idx(value, i));
	}
	return count;
}

} // namespace fuzz_json

FUZZ_TARGET(json)
{
	using namespace fuzz_json;
	// An exception out of a door fails the target: none may leave.
	const nlohmann::json read = qarn::nlohmann_parse(data, false);
	try {
		FUZZ_CHECK(qarn::nlohmann_parse(data) == read);
	} catch (const nlohmann::json::parse_error &) {
		FUZZ_CHECK(read.is_discarded());
	}

	const qarn::json_ptr value = qarn::json_parse_string(data);
	if (!value)
		return;
	// A bound drawn on the count holds for what was built.
	FUZZ_CHECK(members(value.get()) <= qarn::json_text_members(data));
	// Text json-c accepts but nlohmann refuses (invalid UTF-8, NaN) converts
	// to a discarded value; a text both doors read is one value through
	// either (a member's name is never cut at one).
	const nlohmann::json converted = qarn::json_c_to_nlohmann(value.get());
	FUZZ_CHECK(read.is_discarded() || converted == read);
	// Two values in a row are not one value.
	FUZZ_CHECK(!qarn::json_parse_string(std::string(data) + "\n" + std::string(data)));

	const std::string text = qarn::json_to_string(value);
	const qarn::json_ptr again = qarn::json_parse_string(text);
	FUZZ_CHECK(again != nullptr);
	FUZZ_CHECK(qarn::json_to_string(again) == text);
	if (!json_object_is_type(value.get(), json_type_object))
		return;

	const qarn::json_ptr copy = qarn::json_deep_copy(value.get());
	FUZZ_CHECK(same(value.get(), copy.get()));
	FUZZ_CHECK(same(value.get(), again.get()));

	// Merged into nothing, every member arrives as it was; only the members
	// that are JSON null are skipped, which lists them as removed.
	const qarn::json_ptr merged = qarn::json_make_object();
	FUZZ_CHECK(!qarn::json_objects_merge(merged.get(), value.get()));
	std::vector<qarn::json_diff_entry> diffs;
	qarn::json_diff_objects(value.get(), merged.get(), diffs);
	for (const auto &[kind, path] : diffs) {
		FUZZ_CHECK(kind == qarn::JSON_DIFF_REMOVED);
		FUZZ_CHECK(qarn::json_get_object(value.get(), path.c_str()) == nullptr);
	}
}
