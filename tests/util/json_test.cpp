/*
 * Checks the helpers around json-c values (getters, adders, key paths, merge, diff) and the two
 * readers of outside text, json_parse_string for json-c and nlohmann_parse for nlohmann, with the
 * conversions between them. Most tests build their values through parse and compare the compact
 * text of plain_json, so the order of members counts as well as their values. The tests of the
 * readers feed tables of texts to both, because a text refused by one and taken by the other would
 * mean different things in different parts of the program. Integers past 64 bits are the
 * exception: only json-c's reader has to refuse them.
 */
#include "util/json.h"

#include "tests/util/fixed_zone.h"
#include "support/captured_log.h"
#include "support/nested_json.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <json-c/json_tokener.h>
#include "util/nlohmann_json.h"

#include <cmath>
#include <cstring>

using namespace qarn;
using qarn::test::captured_log;
using qarn_test::plain_json;

namespace {

// For texts that have to be accepted. A refusal is reported with the text but the test goes on
// with a null value, since ASSERT cannot be used in a function that returns something.
json_ptr parse(const char *text)
{
	json_ptr value = json_parse_string(text);
	EXPECT_NE(value, nullptr) << text;
	return value;
}

// Stands for the place of a caller. The warning about a refused copy is expected to show it as
// "caller_fn caller.cpp:7", without the directory.
const qarn_ffl caller{"src/caller.cpp", "caller_fn", 7, nullptr};

} // namespace

TEST(JsonGetters, TextOfValues)
{
	json_ptr obj = parse(R"({"s": "text", "i": 12, "b": true, "o": {"x": [1, 2]}, "n": null})");
	EXPECT_STREQ(json_get_cstr(obj.get(), "s"), "text");
	EXPECT_STREQ(json_get_cstr(obj.get(), "i"), "12");
	EXPECT_STREQ(json_get_cstr(obj.get(), "b"), "true");
	// A value that is not a string is given as json-c's spaced text, not in the compact form of
	// plain_json.
	EXPECT_STREQ(json_get_cstr(obj.get(), "o"), "{ \"x\": [ 1, 2 ] }");
	// A member that is null and one that is missing look the same to the getters: a null pointer
	// here, an empty string from json_get_string.
	EXPECT_EQ(json_get_cstr(obj.get(), "n"), nullptr);
	EXPECT_EQ(json_get_cstr(obj.get(), "missing"), nullptr);
	EXPECT_EQ(json_get_string(obj.get(), "s"), "text");
	EXPECT_EQ(json_get_string(obj.get(), "n"), "");

	json_ptr zero = parse(R"({"z": "a\u0000b"})");
	// The length is passed because a std::string made from the bare literal would end at the NUL.
	// json_get_string has to return all three bytes.
	EXPECT_EQ(json_get_string(zero.get(), "z"), std::string("a\0b", 3));
}

TEST(JsonGetters, AbsentContainersAndKeysNeverCrash)
{
	json_ptr array = parse("[1, 2]");
	json_ptr number = parse("5");
	json_ptr obj = parse(R"({"k": 1})");
	// The cast gives the list one element type; a bare nullptr beside json_object pointers would
	// not let it be deduced.
	for (json_object *container : {static_cast<json_object *>(nullptr), array.get(), number.get()}) {
		EXPECT_EQ(json_get_cstr(container, "k"), nullptr);
		// The defaults are unusual numbers, so a getter that answered 0 for a container that is
		// not an object would be noticed.
		EXPECT_EQ(json_get_int(container, "k", -3), -3);
		EXPECT_EQ(json_get_int64(container, "k", -4), -4);
		EXPECT_EQ(json_get_double(container, "k", 2.5), 2.5);
		EXPECT_TRUE(json_get_bool(container, "k", true));
		EXPECT_EQ(json_get_object(container, "k"), nullptr);
	}
	EXPECT_EQ(json_get_int(obj.get(), nullptr, 9), 9);
}

TEST(JsonGetters, Bool)
{
	// Only the JSON value true and the exact string "true" count as true. The number 1, "1", other
	// letter cases and a trailing space are false, and do not fall back to the default.
	const std::pair<const char *, bool> cases[] = {
		{R"({"k": true})", true},   {R"({"k": "true"})", true}, {R"({"k": "TRUE"})", false},
		{R"({"k": "True"})", false}, {R"({"k": 1})", false},     {R"({"k": "1"})", false},
		{R"({"k": false})", false}, {R"({"k": "true "})", false},
	};
	for (const auto &[text, expected] : cases) {
		json_ptr obj = parse(text);
		// The default is the opposite of the expected result, so a getter that merely returned its
		// default would fail on every row.
		EXPECT_EQ(json_get_bool(obj.get(), "k", !expected), expected) << text;
	}
	for (const char *absent : {"{}", R"({"k": null})"}) {
		json_ptr obj = parse(absent);
		EXPECT_TRUE(json_get_bool(obj.get(), "k", true)) << absent;
		EXPECT_FALSE(json_get_bool(obj.get(), "k", false)) << absent;
	}
}

TEST(JsonGetters, Numbers)
{
	json_ptr obj = parse(R"({"big": 3000000000, "neg": -3000000000, "str": "12", "abc": "abc",
		"d": 2.9, "t": true, "f": false, "n": null, "ds": "2.5", "dx": "2.5x", "arr": [1]})");
	json_object *o = obj.get();
	// Values outside the range of int are clamped to its ends rather than wrapped: 3000000000
	// becomes 2147483647, while json_get_int64 returns it whole.
	EXPECT_EQ(json_get_int(o, "big", 0), 2147483647);
	// Written as a subtraction because 2147483648 does not fit an int, so the negated literal
	// would have a wider type.
	EXPECT_EQ(json_get_int(o, "neg", 0), -2147483647 - 1);
	EXPECT_EQ(json_get_int(o, "str", 0), 12);
	// The default is for missing and null members only. A string that is no number is present, so
	// it reads as 0 and not as 5; json_get_double treats "2.5x" and an array alike.
	EXPECT_EQ(json_get_int(o, "abc", 5), 0) << "another type reads as json-c reads it";
	EXPECT_EQ(json_get_int(o, "d", 0), 2);
	EXPECT_EQ(json_get_int(o, "t", 0), 1);
	EXPECT_EQ(json_get_int(o, "n", 77), 77);
	EXPECT_EQ(json_get_int64(o, "big", 0), 3000000000);
	EXPECT_EQ(json_get_int64(o, "n", -1), -1);
	EXPECT_EQ(json_get_double(o, "d", 0), 2.9);
	EXPECT_EQ(json_get_double(o, "ds", 0), 2.5);
	EXPECT_EQ(json_get_double(o, "dx", 7), 0.0) << "a string that is not wholly a number";
	EXPECT_EQ(json_get_double(o, "f", 7), 0.0);
	EXPECT_EQ(json_get_double(o, "arr", 7), 0.0);
	EXPECT_EQ(json_get_double(o, "missing", 7), 7.0);
}

TEST(JsonGetters, CopyIntoBuffers)
{
	captured_log logs;
	json_ptr obj = parse(R"({"s": "123456789", "i": 42})");
	char buf[10];
	// Nine digits and the terminating NUL fill the ten bytes exactly. Success returns the size of
	// the buffer and not the length of the text, so the two characters of 42 give 10 as well.
	EXPECT_EQ(json_get_cstr_copy(buf, sizeof buf, obj.get(), "s", caller), sizeof buf);
	EXPECT_STREQ(buf, "123456789");
	EXPECT_EQ(json_get_cstr_copy(buf, sizeof buf, obj.get(), "i", caller), sizeof buf);
	EXPECT_STREQ(buf, "42");
	EXPECT_EQ(json_get_cstr_copy(buf, sizeof buf, obj.get(), "missing", caller), 0u);
	EXPECT_STREQ(buf, "");
	EXPECT_TRUE(logs.records().empty());

	char small[9] = "previous";
	// The text needs ten bytes and the buffer has nine. Nothing is cut to fit: the old content is
	// cleared, 0 is returned and one record is logged, whose "9 >= 9" sets the text's length
	// against the buffer's size.
	EXPECT_EQ(json_get_cstr_copy(small, sizeof small, obj.get(), "s", caller), 0u)
		<< "a refused copy is not reported as read";
	EXPECT_STREQ(small, "");
	const auto records = logs.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_NE(records[0].text.find("9 >= 9 : caller_fn caller.cpp:7"), std::string::npos);

	char cut[5];
	// This variant cuts the text instead of refusing it and returns the number of characters
	// stored: four, as the fifth byte holds the NUL.
	EXPECT_EQ(json_get_cstr_truncated(cut, sizeof cut, obj.get(), "s"), 4u);
	EXPECT_STREQ(cut, "1234");
	EXPECT_EQ(json_get_cstr_truncated(cut, sizeof cut, obj.get(), "missing"), 0u);
	EXPECT_STREQ(cut, "");
}

TEST(JsonGetters, TimeSeconds)
{
	captured_log logs;
	json_ptr obj = parse(R"({"iso": "2014-08-02T13:21:52.5Z", "compact": "20140802132152",
		"garbage": "garbage", "n": null})");
	EXPECT_EQ(json_get_time_seconds(obj.get(), "iso", -1), 1406985712.5);
	EXPECT_EQ(json_get_time_seconds(obj.get(), "compact", -1), 1406985712.0);
	// A string that cannot be read as a time gives 0, so a caller cannot tell it from the epoch; a
	// null or missing member gives the default.
	EXPECT_EQ(json_get_time_seconds(obj.get(), "garbage", -1), 0.0) << "not the default";
	EXPECT_EQ(json_get_time_seconds(obj.get(), "n", -1), -1.0);
	EXPECT_EQ(json_get_time_seconds(obj.get(), "missing", -1), -1.0);
}

TEST(JsonValues, TimeAndSizeStrings)
{
	// The 123 ms are there to show that the date texts drop fractions of a second.
	const time_point_ns t = 1406985712 * NS_PER_SEC + 123 * NS_PER_MS;
	const auto text = [](const json_ptr &value) {
		EXPECT_TRUE(json_object_is_type(value.get(), json_type_string));
		return std::string(json_object_get_string(value.get()));
	};
	EXPECT_EQ(text(json_new_time_utc(t)), "UTC:Sat Aug  2 13:21:52 2014");
	// Zero counts as no time for the UTC and zone texts, which are then empty, but the compact
	// form prints it as the epoch.
	EXPECT_EQ(text(json_new_time_utc(0)), "");
	EXPECT_EQ(text(json_new_time_compact(t)), "20140802132152");
	EXPECT_EQ(text(json_new_time_compact(0)), "19700101000000");
	EXPECT_EQ(text(json_new_duration_seconds(1500 * NS_PER_MS)), "1.5000 seconds");
	// Sizes are divided by 1024: 1536 / 1024 = 1.50.
	EXPECT_EQ(text(json_new_byte_size(1536)), "1.50KB");
	const test::fixed_zone utc;
	EXPECT_EQ(text(json_new_time_in_zone(utc, t)), "Sat Aug  2 13:21:52 2014");
	EXPECT_EQ(text(json_new_time_in_zone(utc, 0)), "");
}

TEST(JsonValues, TextsAndNewValues)
{
	EXPECT_EQ(json_to_string(static_cast<json_object *>(nullptr)), "null");
	json_ptr obj = parse(R"({"a":[1,2],"b":{"c":"d"}})");
	EXPECT_EQ(json_to_string(obj), R"({ "a": [ 1, 2 ], "b": { "c": "d" } })");
	EXPECT_TRUE(json_is_array(json_get_object(obj.get(), "a")));
	EXPECT_FALSE(json_is_array(obj.get()));
	EXPECT_FALSE(json_is_array(nullptr));

	EXPECT_EQ(json_parse_string("{not json"), nullptr);
	EXPECT_EQ(json_parse_string(static_cast<const char *>(nullptr)), nullptr);
	EXPECT_EQ(plain_json(json_make_object()), "{}");

	json_ptr copy = json_deep_copy(obj.get());
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy.get(), obj.get());
	EXPECT_EQ(plain_json(copy), plain_json(obj));
	EXPECT_EQ(json_deep_copy(nullptr), nullptr);

	ret_t ret = QARN_RET(FAIL_PARAM, "bad %d", 3);
	json_ptr ret_text = ret_to_json_string(ret);
	ASSERT_TRUE(json_object_is_type(ret_text.get(), json_type_string));
	// The stored string has to equal what ret_to_string gives with false as its second argument; a
	// null ret_t, the success value, has the text T_OK.
	EXPECT_EQ(json_object_get_string(ret_text.get()), ret_to_string(ret, false));
	EXPECT_STREQ(json_object_get_string(ret_to_json_string(nullptr).get()), "T_OK");
}

TEST(JsonAdders, StoreAndReplace)
{
	json_ptr obj = json_make_object();
	json_object *o = obj.get();
	EXPECT_EQ(json_add_string(o, "s", std::string("a\0b", 3)), 0);
	// A null C string is stored as an empty string, not as a JSON null, and the add still
	// succeeds.
	EXPECT_EQ(json_add_cstr(o, "c", nullptr), 0);
	EXPECT_EQ(json_add_bool(o, "b", true), 0);
	EXPECT_EQ(json_add_int(o, "i", -7), 0);
	EXPECT_EQ(json_add_double(o, "d", 0.5), 0);
	EXPECT_EQ(plain_json(obj), R"({"s":"a\u0000b","c":"","b":true,"i":-7,"d":0.5})");
	// Adding under a name that exists replaces the value, whatever its type, and keeps its
	// position, so "s" stays first.
	EXPECT_EQ(json_add_int(o, "s", 1), 0);
	EXPECT_EQ(plain_json(obj), R"({"s":1,"c":"","b":true,"i":-7,"d":0.5})") << "replaced in place";

	json_ptr array = parse("[]");
	// A container that is not an object, a null container and a null key are each answered with
	// -1.
	EXPECT_EQ(json_add_int(array.get(), "k", 1), -1);
	EXPECT_EQ(json_add_cstr(nullptr, "k", "v"), -1);
	EXPECT_EQ(json_add_bool(o, nullptr, true), -1);
}

TEST(JsonPaths, GetPath)
{
	json_ptr flat = parse(R"({"a": 5})");
	json_ptr nested = parse(R"({"a": {"b": 1}})");
	// "a" holds a number, so there is nothing to look up "b" in and the path ends in null instead
	// of at the 5.
	EXPECT_EQ(json_get_path(flat.get(), {"a", "b"}), nullptr);
	json_object *one = json_get_path(nested.get(), {"a", "b"});
	ASSERT_NE(one, nullptr);
	EXPECT_EQ(json_object_get_int(one), 1);
	// A path without keys leads to the root itself.
	EXPECT_EQ(json_get_path(nested.get(), {}), nested.get());

	const char *keys[] = {"a", "b", nullptr};
	// The same pointer as before, so both forms return the value inside the tree and not a copy.
	// The key array has no count; its null entry ends the path.
	EXPECT_EQ(json_get_path_keys(nested.get(), keys), one);
	EXPECT_EQ(json_get_path_keys(flat.get(), keys), nullptr);
	const char *no_keys[] = {nullptr};
	EXPECT_EQ(json_get_path_keys(flat.get(), no_keys), flat.get());
}

TEST(JsonPaths, RemovePathRemovesLeavesOnly)
{
	const char *keys[] = {"a", "b", nullptr};
	struct remove_case {
		const char *before;
		bool removed;
		const char *after;
	};
	// The path is a.b in each row. An object at its end is kept, even an empty one, and so is a
	// parent that becomes empty. In the third row "a" is a plain value met before the path ends,
	// and it is removed itself. A null member counts as not found.
	const remove_case cases[] = {
		{R"({"a":{"b":1}})", true, R"({"a":{}})"},
		{R"({"a":{"b":{}}})", false, R"({"a":{"b":{}}})"},
		{R"({"a":5})", true, R"({})"},
		{R"({"a":null})", false, R"({"a":null})"},
		{R"({"x":1})", false, R"({"x":1})"},
	};
	for (const auto &c : cases) {
		json_ptr obj = parse(c.before);
		EXPECT_EQ(json_remove_path(obj.get(), keys), c.removed) << c.before;
		EXPECT_EQ(plain_json(obj), c.after) << c.before;
	}
	EXPECT_FALSE(json_remove_path(nullptr, keys));
}

TEST(JsonPaths, EnsurePath)
{
	json_ptr obj = parse(R"({"a": 5, "keep": 1})");
	const char *keys[] = {"a", "b", "c", nullptr};
	const char *last = nullptr;
	// Creates the objects for every key but the last and hands that one back in last, so the
	// caller can store its value in the holder. The 5 under "a" is in the way and is replaced by
	// an object, in the same position.
	json_object *holder = json_ensure_path(obj.get(), keys, last);
	ASSERT_NE(holder, nullptr);
	EXPECT_STREQ(last, "c");
	EXPECT_EQ(plain_json(obj), R"({"a":{"b":{}},"keep":1})");
	EXPECT_EQ(holder, json_get_path(obj.get(), {"a", "b"}));
	json_add_int(holder, last, 3);
	EXPECT_EQ(json_get_int(json_get_path(obj.get(), {"a", "b"}), "c", 0), 3);

	// An existing path is reused as it is.
	EXPECT_EQ(json_ensure_path(obj.get(), keys, last), holder);

	const char *single[] = {"top", nullptr};
	// With a single key there is nothing to create: the root is the holder.
	EXPECT_EQ(json_ensure_path(obj.get(), single, last), obj.get());
	EXPECT_STREQ(last, "top");

	const char *none[] = {nullptr};
	// Without keys there is no name to store under, so the result is null and last is cleared of
	// the "top" left by the call before.
	EXPECT_EQ(json_ensure_path(obj.get(), none, last), nullptr);
	EXPECT_EQ(last, nullptr);
	json_ptr array = parse("[]");
	EXPECT_EQ(json_ensure_path(array.get(), keys, last), nullptr);
}

TEST(JsonMerge, Members)
{
	struct merge_case {
		const char *target;
		const char *source;
		const char *merged;
	};
	// Objects merge member by member, arrays are replaced whole, and a null in the source leaves
	// the target's member alone, so "n" stays 7. An integer in the target keeps its type: "42"
	// becomes 42 and "abc" becomes 0. A double takes the source's string as it is. An object from
	// the source does not replace a number, but it does replace a null.
	const merge_case cases[] = {
		{R"({"x":{"z":1},"l":[0,0],"n":7})", R"({"x":{"y":2},"l":[1],"n":null})",
		 R"({"x":{"z":1,"y":2},"l":[1],"n":7})"},
		{R"({"v":1})", R"({"v":"42"})", R"({"v":42})"},
		{R"({"v":1})", R"({"v":"abc"})", R"({"v":0})"},
		{R"({"v":"x"})", R"({"v":"abc"})", R"({"v":"abc"})"},
		{R"({"x":5})", R"({"x":{"y":2}})", R"({"x":5})"},
		{R"({"x":null})", R"({"x":{"y":{"z":[true]}}})", R"({"x":{"y":{"z":[true]}}})"},
		{R"({})", R"({"b":false,"d":1.5,"i":3000000000,"s":"t"})",
		 R"({"b":false,"d":1.5,"i":3000000000,"s":"t"})"},
		{R"({})", R"({"n":-5000000000,"u":18446744073709551615})",
		 R"({"n":-5000000000,"u":18446744073709551615})"},
		{R"({"v":1})", R"({"v":"5000000000"})", R"({"v":5000000000})"},
		{R"({"v":1.5})", R"({"v":"2"})", R"({"v":"2"})"},
		{R"({"a":1})", R"({})", R"({"a":1})"},
	};
	for (const auto &c : cases) {
		json_ptr target = parse(c.target);
		json_ptr source = parse(c.source);
		EXPECT_EQ(json_objects_merge(target.get(), source.get()), nullptr) << c.source;
		EXPECT_EQ(plain_json(target), c.merged) << c.target << " <- " << c.source;
	}
}

TEST(JsonMerge, CopiesAreIndependentOfTheSource)
{
	json_ptr target = parse("{}");
	json_ptr source = parse(R"({"o":{"p":1},"l":[1]})");
	ASSERT_EQ(json_objects_merge(target.get(), source.get()), nullptr);
	// The source goes first, so a member taken over without a hold of its own would be a dangling
	// pointer when the target is printed.
	source.reset();
	EXPECT_EQ(plain_json(target), R"({"o":{"p":1},"l":[1]})");

	json_ptr self = parse(R"({"a":{"b":1},"l":[2]})");
	// Here the members walked and the members written belong to the same object, so the merge has
	// to cope with both at once and change nothing.
	EXPECT_EQ(json_objects_merge(self.get(), self.get()), nullptr);
	EXPECT_EQ(plain_json(self), R"({"a":{"b":1},"l":[2]})");
}

TEST(JsonMerge, Refusals)
{
	json_ptr obj = parse(R"({"a":1})");
	json_ptr array = parse("[1]");

	EXPECT_EQ(json_objects_merge(obj.get(), nullptr), nullptr);
	// A null source means nothing to merge and succeeds even with a null target; the target is
	// judged only when there is a source, as the first row below shows.
	EXPECT_EQ(json_objects_merge(nullptr, nullptr), nullptr);
	struct refusal {
		json_object *target;
		json_object *source;
		const char *message;
	};
	const refusal cases[] = {
		{nullptr, obj.get(), "target not initialized"},
		{array.get(), obj.get(), "target not an object"},
		{obj.get(), array.get(), "source not an object"},
	};
	for (const auto &c : cases) {
		ret_t ret = json_objects_merge(c.target, c.source);
		ASSERT_NE(ret, nullptr) << c.message;
		EXPECT_EQ(ret->get_code(), FAIL);
		EXPECT_EQ(ret->get_message(), c.message);
	}
	// The refused calls must have left both values as they were.
	EXPECT_EQ(plain_json(obj), R"({"a":1})");
	EXPECT_EQ(plain_json(array), "[1]");
}

TEST(JsonDiff, Lists)
{
	using entries = std::vector<json_diff_entry>;
	struct diff_case {
		const char *a;
		const char *b;
		entries expected;
	};
	// Entries follow the members of the first object, with the new ones of the second after them,
	// so "n" comes last. Names are dotted paths, and a change of type is reported once, at the
	// member where it occurs. An array in the first object is passed over whatever the second
	// holds. A null in the second object counts as absent: it makes a number "removed" and is not
	// reported as new. -1 and 18446744073709551615 share the same 64 bits and still have to
	// differ.
	const diff_case cases[] = {
		{R"({"a":1,"o":{"p":{"q":"s"}},"r":2,"t":[1]})",
		 R"({"a":"1","o":{"p":{"q":"u"}},"n":true,"t":[2]})",
		 {{JSON_DIFF_TYPE, "a"}, {JSON_DIFF_VALUE, "o.p.q"}, {JSON_DIFF_REMOVED, "r"},
		  {JSON_DIFF_NEW, "n"}}},
		{R"({"a":{"b":1}})", R"({"a":2})", {{JSON_DIFF_TYPE, "a"}}},
		{R"({"a":1,"b":null})", R"({"a":null,"c":null})",
		 {{JSON_DIFF_REMOVED, "a"}, {JSON_DIFF_REMOVED, "b"}}},
		{R"({"b":null})", R"({"b":null})", {}},
		{R"({"a":null})", R"({"a":1})", {{JSON_DIFF_TYPE, "a"}}},
		{R"({"b":true,"d":1.5,"s":"x","i":5})", R"({"b":false,"d":1.5,"s":"x","i":6})",
		 {{JSON_DIFF_VALUE, "b"}, {JSON_DIFF_VALUE, "i"}}},
		{R"({"i":3000000000,"j":-1,"u":18446744073709551615})",
		 R"({"i":4000000000,"j":18446744073709551615,"u":18446744073709551614})",
		 {{JSON_DIFF_VALUE, "i"}, {JSON_DIFF_VALUE, "j"}, {JSON_DIFF_VALUE, "u"}}},
		{R"({"s":"a\u0000b"})", R"({"s":"a\u0000c"})", {{JSON_DIFF_VALUE, "s"}}},
		{R"({"l":[1]})", R"({"l":"x"})", {}},
		{R"({"same":{"x":[1],"y":2}})", R"({"same":{"x":[1],"y":2}})", {}},
	};
	for (const auto &c : cases) {
		json_ptr a = parse(c.a);
		json_ptr b = parse(c.b);
		entries out;
		json_diff_objects(a.get(), b.get(), out, "");
		EXPECT_EQ(out, c.expected) << c.a << " vs " << c.b;
	}

	entries out{{JSON_DIFF_NEW, "kept"}};
	json_ptr a = parse(R"({"x":1})");
	// A side that is null or not an object adds no entries, rather than listing every member as
	// new or removed.
	json_diff_objects(a.get(), nullptr, out);
	json_diff_objects(nullptr, a.get(), out);
	json_ptr array = parse("[1]");
	json_diff_objects(a.get(), array.get(), out);
	EXPECT_EQ(out, (entries{{JSON_DIFF_NEW, "kept"}})) << "appended to, never cleared";
}

TEST(JsonDiff, AValueNeverDiffersFromItsCopy)
{
	// NaN is not equal to itself under ==, so comparing doubles that way would report a difference
	// between a value and its copy. The null members must not be taken for removed ones either.
	const char *const texts[] = {
		R"({"n":null,"o":{"m":null}})",
		R"({"nan":NaN,"inf":-Infinity,"zero":-0.0})",
		R"({"big":5000000000,"small":-5000000000,"u":18446744073709551615})",
		R"({"s":"a\u0000b","e":""})",
	};
	for (const char *text : texts) {
		const json_ptr value = parse(text);
		const json_ptr copy = json_deep_copy(value.get());
		// A second kind of copy, made through json-c's own text, so numbers and escapes have to
		// survive being written and read again.
		const json_ptr reparsed = parse(json_to_string(value).c_str());
		std::vector<json_diff_entry> out;
		json_diff_objects(value.get(), copy.get(), out);
		json_diff_objects(value.get(), reparsed.get(), out);
		// The message calls front(), which needs an entry. That holds because gtest builds the
		// message only when the expectation fails, and then out is not empty.
		EXPECT_TRUE(out.empty()) << text << ": " << out.front().second;
	}
}

TEST(JsonParse, OneValueAndNothingButWhiteSpaceAfterIt)
{
	using namespace std::string_literals;
	// The s suffix keeps the bytes after the NUL; from a plain literal the string would end there
	// and "{}" would be accepted.
	const std::string refused[] = {
		R"({"a": 1} trailing)", "[1]]", "1 2", "{} {}", "{}\0junk"s, "\"a\" x", "", "  ", "[1,",
		// An exponent without digits: json-c would read a double whose
		// text reads back as an integer.
		"1e", "[1e]", R"({"a":1e})", "2E+", "[-3.5e-]", "[1.e]",
	};
	for (const std::string &text : refused) {
		EXPECT_EQ(json_parse_string(text), nullptr) << text;
		EXPECT_EQ(json_parse_string(std::string_view(text)), nullptr) << text;
	}
	EXPECT_EQ(json_parse_string("{} {}"), nullptr);
	EXPECT_EQ(json_parse_string(static_cast<const char *>(nullptr)), nullptr);

	// The rows with 1e inside a string or a name must pass: the check for missing exponent digits
	// applies to numbers only, and an escaped quote does not end the string around it.
	const std::pair<std::string, std::string> accepted[] = {
		{"12", "12"}, {" {}\n\t ", "{}"}, {"\"x\"\r\n", "\"x\""}, {"[1, 2] ", "[1,2]"}, {"-1.5", "-1.5"},
		{R"(["1e", true, false])", R"(["1e",true,false])"}, {R"({"e\"1e": 1})", R"({"e\"1e":1})"},
	};
	for (const auto &[text, value] : accepted) {
		const json_ptr parsed = json_parse_string(text);
		ASSERT_NE(parsed, nullptr) << text;
		EXPECT_EQ(plain_json(parsed), value) << text;
	}
	for (const char *text : {"1e5", "[2E-3, 4e+1, 0.5e0]"})
		EXPECT_NE(json_parse_string(text), nullptr) << text;
	// A value cut out of a longer text is read by its own bounds.
	EXPECT_NE(json_parse_string(std::string_view("[1]]").substr(0, 3)), nullptr);
	// The view ends before the 5, and the character after it is still a digit, so the reader has
	// to stop at the view's length and cannot wait for a NUL.
	EXPECT_NE(json_parse_string(std::string_view("125").substr(0, 2)), nullptr);
}

// Both libraries read texts from outside with one bound; a text too deep is
// refused whole, and the reader's own stack never grows with the text.
TEST(JsonParse, NestingPastTheBoundIsRefusedByBothReaders)
{
	using test::nested_arrays;
	using test::nested_objects;
	// The bound is 32 levels, as the expected message says. 31 brackets around a string make 32
	// and are read; 31 brackets around an object with one member make 33, because the member's
	// value counts too, and are refused.
	const struct {
		std::string text;
		bool read;
	} cases[] = {
		// The innermost value is a level of its own.
		{nested_arrays(JSON_MAX_DEPTH), true},
		{nested_objects(JSON_MAX_DEPTH - 1), true},
		{"[" + nested_objects(JSON_MAX_DEPTH - 2) + "]", true},
		{nested_arrays(JSON_MAX_DEPTH + 1), false},
		{nested_objects(JSON_MAX_DEPTH), false},
		{"[" + nested_objects(JSON_MAX_DEPTH - 1) + "]", false},
		{R"({"a":)" + nested_arrays(JSON_MAX_DEPTH) + "}", false},
		{nested_arrays(test::DEEP_NESTING), false},
		{nested_objects(test::DEEP_NESTING), false},
		// Unclosed: refused at the bound, not at the end.
		{std::string(test::DEEP_NESTING, '['), false},
		// Brackets in a string are no nesting, behind an escaped quote too.
		{"\"" + nested_arrays(test::DEEP_NESTING) + "\"", true},
		{"\"\\\"" + nested_arrays(test::DEEP_NESTING) + "\"", true},
		// A string is a value like any other; an empty container's white
		// space holds nothing.
		{std::string(JSON_MAX_DEPTH - 1, '[') + "\"x\"" + std::string(JSON_MAX_DEPTH - 1, ']'), true},
		{std::string(JSON_MAX_DEPTH, '[') + "\"x\"" + std::string(JSON_MAX_DEPTH, ']'), false},
		{std::string(JSON_MAX_DEPTH - 1, '[') + "[ \n]" + std::string(JSON_MAX_DEPTH - 1, ']'), true},
		{std::string(JSON_MAX_DEPTH - 1, '[') + "{ \"a\": 1 }" + std::string(JSON_MAX_DEPTH - 1, ']'), false},
	};
	for (const auto &c : cases) {
		const std::string shown = c.text.substr(0, 40);
		EXPECT_EQ(json_parse_string(c.text) != nullptr, c.read) << shown;
		// Both readers have to give the same verdict on the same text; with false nlohmann_parse
		// reports a refusal as a discarded value instead of throwing.
		EXPECT_EQ(!nlohmann_parse(c.text, false).is_discarded(), c.read) << shown;
		if (c.read)
			continue;
		try {
			(void)nlohmann_parse(c.text);
			ADD_FAILURE() << shown << " must raise";
		} catch (const nlohmann::json::parse_error &e) {
			// The throwing form must name the depth as the reason, so that another parse error on
			// the same text does not pass for it.
			EXPECT_NE(std::string(e.what()).find("nesting deeper than 32 levels"), std::string::npos) << e.what();
		}
	}
	// What nlohmann refuses otherwise, refused the same way.
	for (const char *text : {"{not json", "[1] 2", "/* c */ 1", ""}) {
		EXPECT_TRUE(nlohmann_parse(text, false).is_discarded()) << text;
		EXPECT_THROW((void)nlohmann_parse(text), nlohmann::json::parse_error) << text;
	}
	EXPECT_EQ(nlohmann_parse(R"( {"b":[1,{"c":null}]} )"), nlohmann::json::parse(R"({"b":[1,{"c":null}]})"));
}

TEST(JsonConversions, BothDirections)
{
	const nlohmann::json value = {{"s", "\xC3\xA9t\xC3\xA9"}, {"n", nullptr}, {"a", {1, 2.5, false}}};
	json_ptr c = nlohmann_to_json_c(value);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(json_get_string(c.get(), "s"), "\xC3\xA9t\xC3\xA9");
	EXPECT_EQ(json_c_to_nlohmann(c.get()), value);
	// nlohmann keeps object members sorted by name, so the text starts with "a" although the value
	// was written with "s" first.
	EXPECT_EQ(nlohmann_dump_compact(value), R"({"a":[1,2.5,false],"n":null,"s":"été"})");

	EXPECT_TRUE(json_c_to_nlohmann(nullptr).is_null());

	const nlohmann::json bad_utf8 = std::string("\xFF");
	try {
		(void)nlohmann_to_json_c(bad_utf8);
		ADD_FAILURE() << "invalid UTF-8 must raise";
	} catch (const nlohmann::json::type_error &e) {
		// 316 is nlohmann's id for a string that is not valid UTF-8.
		EXPECT_EQ(e.id, 316);
	}

	json_ptr bad_text = json_make_object();
	json_add_string(bad_text.get(), "s", "\xFF");
	// The other direction does not throw: the same bad byte gives a discarded value, which stays
	// distinct from the JSON null that a null pointer converts to.
	EXPECT_TRUE(json_c_to_nlohmann(bad_text.get()).is_discarded());
}

// A member name holding an escaped NUL reads as one value at no door, not
// as a name cut at the NUL at one and whole at the other: refused at each,
// the conversion between them too. A string value keeps its NUL, and a
// name holding the escape's text (an escaped backslash) is a name.
TEST(JsonParse, AMemberNameHoldingANulIsRefusedAtEveryDoor)
{
	const std::string refused[] = {
		R"({"a\u0000b":1})", R"({"x":{"\u0000":true}})", R"([{"a\u0000" : 1}])", R"({"ok":1,"b\u0000":2})",
	};
	for (const std::string &text : refused) {
		EXPECT_EQ(json_parse_string(text), nullptr) << text;
		nlohmann::json value;
		// The assignment is inside the macro so that the value can be examined afterwards; the
		// non-throwing form must not let an exception out.
		EXPECT_NO_THROW(value = nlohmann_parse(text, false)) << text;
		EXPECT_TRUE(value.is_discarded()) << text;
		EXPECT_THROW((void)nlohmann_parse(text), nlohmann::json::parse_error) << text;
	}
	nlohmann::json named;
	named[std::string("a\0b", 3)] = 1;
	// nlohmann itself can hold such a name, so the conversion has to refuse it on its own, here
	// with null and not with an exception.
	EXPECT_EQ(nlohmann_to_json_c(named), nullptr);

	// In the second row the raw string has two backslashes: an escaped backslash followed by the
	// plain text u0000, so there is no NUL in that name.
	const std::pair<const char *, const char *> held[] = {
		{R"({"s":"a\u0000b"})", R"({"s":"a\u0000b"})"},
		{R"({"a\\u0000b":1})", R"({"a\\u0000b":1})"},
		{R"(["\u0000", {"k":"\u0000"}])", R"(["\u0000",{"k":"\u0000"}])"},
	};
	for (const auto &[text, value] : held) {
		const json_ptr parsed = json_parse_string(text);
		ASSERT_NE(parsed, nullptr) << text;
		EXPECT_EQ(plain_json(parsed), value) << text;
		EXPECT_FALSE(nlohmann_parse(text, false).is_discarded()) << text;
	}
}

// A number the readers cannot hold as written and a text that goes on after
// a NUL are bad data at every door: refused, and never an exception.
TEST(JsonParse, NumbersOutOfRangeAndNulBytesAreRefusedAtEveryDoor)
{
	using namespace std::string_literals;
	// 10 to the power 400, far above the largest double of about 1.8e308. It has no exponent, so a
	// check of exponents alone would let it through.
	const std::string digits400 = "1" + std::string(400, '0');
	const std::string refused[] = {
		"1e400", "-1e400", digits400, "-" + digits400, R"({"x":1e400})", "[1E309]",
		R"({"type":"next","id":"99999","payload":{"data":{"x":)" + digits400 + "}}}",
		"2\0anything"s, "{}\0"s, "[1,\0 2]"s, "\"a\0b\""s,
	};
	for (const std::string &text : refused) {
		const std::string shown = text.substr(0, 40);
		EXPECT_EQ(json_parse_string(text), nullptr) << shown;
		nlohmann::json value;
		EXPECT_NO_THROW(value = nlohmann_parse(text, false)) << shown;
		EXPECT_TRUE(value.is_discarded()) << shown;
		EXPECT_THROW((void)nlohmann_parse(text), nlohmann::json::parse_error) << shown;
	}
	// json-c alone clamps an integer past 64 bits; nlohmann holds it as a
	// double, and json-c's door refuses it rather than change its value.
	for (const char *text : {"18446744073709551616", "-9223372036854775809", "99999999999999999999999"})
		EXPECT_EQ(json_parse_string(text), nullptr) << text;

	// The ends of what is held: 1e308, the largest unsigned and the smallest signed 64-bit
	// integer. A number too small for a double, 1e-400, is kept as written and not refused, while
	// -0 is written back as 0.
	const std::pair<const char *, const char *> held[] = {
		{"1e308", "1e308"}, {"[1e-400, -0.5E-3]", "[1e-400,-0.5E-3]"},
		{"18446744073709551615", "18446744073709551615"}, {"-9223372036854775808", "-9223372036854775808"},
		{"[0, -0, 120]", "[0,0,120]"},
	};
	for (const auto &[text, value] : held) {
		const json_ptr parsed = json_parse_string(text);
		ASSERT_NE(parsed, nullptr) << text;
		EXPECT_EQ(plain_json(parsed), value) << text;
		EXPECT_FALSE(nlohmann_parse(text, false).is_discarded()) << text;
	}

	// json-c's own reader keeps such a number's text, and what json-c holds
	// without a text of JSON (NaN, invalid UTF-8) converts to nothing too.
	std::vector<json_ptr> unheld;
	// json_tokener_parse is called directly because json_parse_string would refuse these texts,
	// and the conversion has to be shown a value that holds such a number.
	for (const std::string &text : {"[1e400]"s, "{\"a\":-1e495}"s, "[" + digits400 + ".5]"})
		unheld.emplace_back(json_tokener_parse(text.c_str()));
	unheld.emplace_back(json_object_new_double(NAN));
	unheld.emplace_back(json_object_new_string("\xFF"));
	for (const json_ptr &value : unheld) {
		ASSERT_NE(value, nullptr);
		nlohmann::json converted;
		EXPECT_NO_THROW(converted = json_c_to_nlohmann(value.get())) << json_to_string(value);
		EXPECT_TRUE(converted.is_discarded()) << json_to_string(value);
	}
}

// json-c reads comments and strings in single quotes, which the walk behind
// the bounds cannot follow: a quote in a comment hid the rest of the text
// from the member count and the number check. No JSON text holds either, so
// every door refuses them, json-c's before it builds anything.
TEST(JsonParse, CommentsAndSingleQuotesAreRefusedAtEveryDoor)
{
	// 200,001 empty objects behind a quote inside a comment. A walk that took the quote for the
	// start of a string would count none of them.
	std::string flood = "[/*\"*/";
	for (int i = 0; i < 200000; ++i)
		flood += "{},";
	flood += "{}]";
	const std::string refused[] = {
		flood, "/*\"*/9e450", "/*\"*/99999999999999999999", "//\"\n[1e400]", "[1, // two\n 2]",
		R"(["a" /* */])", R"({"a" /**/ : 1})", "[1] /* */", "/**/{}", "['a']", R"({'k': 1})", R"(["", '"'])",
		"[/*\"*/" + test::nested_arrays(test::DEEP_NESTING) + "]",
	};
	for (const std::string &text : refused) {
		const std::string shown = text.substr(0, 40);
		EXPECT_EQ(json_parse_string(text), nullptr) << shown;
		EXPECT_TRUE(nlohmann_parse(text, false).is_discarded()) << shown;
	}

	// In a string they are text like any other, counted and read as such.
	const struct {
		const char *text;
		// Both counts equal the opening brackets plus the commas outside strings: 1 + 4 in the
		// first row, 3 + 2 in the second. The slashes and quotes inside the strings add nothing.
		size_t members;
		const char *value;
	} held[] = {
		{R"(["/*", "*/", "//", "'", "a/b"])", 5, R"(["\/*","*\/","\/\/","'","a\/b"])"},
		{R"({"k'\"/": "'/*\"*/'", "n": [1, {}]})", 5, R"({"k'\"\/":"'\/*\"*\/'","n":[1,{}]})"},
	};
	for (const auto &c : held) {
		const json_ptr parsed = json_parse_string(c.text);
		ASSERT_NE(parsed, nullptr) << c.text;
		EXPECT_EQ(plain_json(parsed), c.value) << c.text;
		EXPECT_EQ(json_text_members(c.text), c.members) << c.text;
		EXPECT_FALSE(nlohmann_parse(c.text, false).is_discarded()) << c.text;
	}
}

// A stored text an earlier reader took is read without the numbers no
// reader holds now, each left as a JSON null; the rest of it is kept.
TEST(JsonParse, MisreadNumbersAreLeftOutOfAStoredText)
{
	// The same 10 to the power 400, here as a number in a stored text.
	const std::string digits400 = "1" + std::string(400, '0');
	const struct {
		std::string text;
		// How many numbers were replaced by null. NaN and -Infinity are read by json-c and stay,
		// so that row expects 0; the string "1e400" is not a number and is not counted.
		size_t left_out;
		std::string read;
	} cases[] = {
		{R"({"volume": 1e400, "eq": {"gain": -1e400, "on": true}, "l": [1, 2E+999]})", 3,
		 R"({"volume":null,"eq":{"gain":null,"on":true},"l":[1,null]})"},
		{R"({"n": )" + digits400 + R"(, "s": "1e400", "d": [1e, 2.5]})", 2,
		 R"({"n":null,"s":"1e400","d":[null,2.5]})"},
		{R"({"nan": NaN, "inf": -Infinity, "u": 18446744073709551615})", 0,
		 R"({"nan":NaN,"inf":-Infinity,"u":18446744073709551615})"},
		{"[1e400]", 1, "[null]"},
	};
	for (const auto &c : cases) {
		// Starts at a value no row expects, so a count of 0 has to be written by the call. The
		// function only rewrites the text; its result still passes through json_parse_string.
		size_t left_out = 99;
		const json_ptr value = json_parse_string(json_text_without_misread_numbers(c.text, left_out));
		ASSERT_NE(value, nullptr) << c.text;
		EXPECT_EQ(plain_json(value), c.read) << c.text;
		EXPECT_EQ(left_out, c.left_out) << c.text;
	}
	// A text with what the door refuses unread stays refused.
	for (const char *text : {"/*\"*/ [1e400]", "{'a': 1e400}", "[1e400"}) {
		size_t left_out = 99;
		// Replacing numbers repairs nothing else: the comment, the single quotes and the unclosed
		// array are still refused by the parse that follows.
		EXPECT_EQ(json_parse_string(json_text_without_misread_numbers(text, left_out)), nullptr) << text;
	}
}
