/*
 * Pins how a log_entry accounts for its size, renders its parts as plain or coloured text, shrinks
 * to a maximum and turns into JSON. Appending drives everything: it stores a part and adds to
 * bytes, and shrink_to later cuts the owned strings and brings bytes down with them. The expected
 * sizes build on 640 for an empty entry. Parts are variants, so the tests reach into them with
 * std::get, which throws if a part has changed its type.
 */
#include "qarn/log/log_entry.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

log_kv kv(log_value value, int32_t precision = 2)
{
	return log_kv{"key", std::move(value), precision};
}

TEST(LogEntryBytes, EachAppendAddsItsContentAndPartsBeyondElevenAddTheirSize)
{
	log_entry fresh;
	EXPECT_EQ(fresh.bytes, 640u);

	log_entry pointers;
	// Eleven parts are covered by the base size. From the twelfth on a part costs 56 more, so the
	// 10-character string after it adds 56 + 10.
	for (int i = 0; i < 11; ++i)
		pointers.append("literal");
	EXPECT_EQ(pointers.bytes, 640u);
	pointers.append("twelfth");
	EXPECT_EQ(pointers.bytes, 640u + 56u);
	pointers.append(std::string(10, 'x'));
	EXPECT_EQ(pointers.bytes, 640u + 56u + 56u + 10u);

	// Owned text counts by its length, a ret_t adds 76 even for success, and a shared string adds
	// 8 whether it holds 500 characters or is null. Numbers and literal pointers add nothing.
	struct {
		const char *what;
		log_part part;
		uint32_t bytes;
	} const cases[] = {
		{"100-byte string", std::string(100, 'a'), 740},
		{"error value", QARN_RET(FAIL_PARAM, "bad"), 716},
		{"success value", ret_t{}, 716},
		{"shared string", kv(std::make_shared<const std::string>(500, 'j')), 648},
		{"null shared string", kv(std::shared_ptr<const std::string>{}), 648},
		{"owned string value", kv(std::string("abcd")), 644},
		{"integer value", kv(int64_t{123456789}), 640},
		{"null text pointer", static_cast<const char *>(nullptr), 640},
	};
	for (const auto &c : cases) {
		log_entry entry;
		entry.append(c.part);
		EXPECT_EQ(entry.bytes, c.bytes) << c.what;
	}
}

TEST(LogEntryText, ValuesAndSpacing)
{
	// A space goes only between two values that directly follow each other; text on either side
	// suppresses it. Precision applies to floating point values, and one out of range, such as -1
	// or INT32_MAX, gives a fixed message instead of a number.
	struct {
		std::vector<log_part> parts;
		const char *text;
	} const cases[] = {
		{{}, ""},
		{{"a", kv(int32_t{1}), "b"}, "a1b"},
		{{"x", kv(int32_t{1}), kv(int32_t{2}), kv(int32_t{3}), "y"}, "x1 2 3y"},
		{{kv(1), std::string("s"), kv(2)}, "1s2"},
		{{kv(2.5)}, "2.50"},
		{{kv(2.5, 1)}, "2.5"},
		{{kv(0.125f, 3)}, "0.125"},
		{{kv(1.0, 0)}, "1"},
		{{kv(true), kv(false)}, "TRUE FALSE"},
		{{static_cast<const char *>(nullptr), " then ", kv(static_cast<const char *>(nullptr)), "."},
		 "null then null."},
		{{kv(int32_t{-5}), kv(uint32_t{4294967295u}), kv(INT64_MIN), kv(UINT64_MAX)},
		 "-5 4294967295 -9223372036854775808 18446744073709551615"},
		{{"[", kv(std::shared_ptr<const std::string>{}), "]"}, "[]"},
		{{kv(std::make_shared<const std::string>("{\"a\":1}"))}, "{\"a\":1}"},
		{{kv(std::string("owned"))}, "owned"},
		{{kv(2.5, -1), kv(2.5, INT32_MAX)}, "unable to parse argument unable to parse argument"},
		{{"r: ", ret_t{}}, "r: T_OK"},
	};
	for (const auto &c : cases) {
		log_entry entry;
		for (const auto &part : c.parts)
			entry.append(part);
		EXPECT_EQ(entry.to_text(), c.text);
	}
}

TEST(LogEntryText, ErrorValueIsOneLineWithTheKeyNeverShown)
{
	// The newer error becomes the head with index 0 and the older one follows as index 1, which
	// the search for "], [1:" below relies on.
	ret_t chain = ret_chain(QARN_RET(FAIL_READ_FILE, "older"), QARN_RET(FAIL_PARAM, "newer"));
	log_entry entry;
	entry.append(log_kv{"secret_key_name", std::string("v"), 2});
	entry.append(chain);
	const std::string text = entry.to_text();
	EXPECT_EQ(text, "v" + ret_to_string(chain, false));
	EXPECT_EQ(text.find('\n'), std::string::npos);
	EXPECT_NE(text.find("], [1: 'FAIL_READ_FILE'"), std::string::npos) << text;
	EXPECT_EQ(text.find("secret_key_name"), std::string::npos);
}

TEST(LogEntryText, ColoredFormColoursOnlyValues)
{
	log_entry entry;
	entry.append("ok: ");
	entry.append(kv(true));
	entry.append(kv(false));
	entry.append(std::string(" n="));
	entry.append(kv(uint32_t{7}));
	entry.append(kv(1.0, -1));
	entry.append(ret_t{});
	// Each value is wrapped in blue and a reset, with booleans adding green or red inside. The
	// separating space lies outside the colour codes, and literals, strings and the ret_t stay
	// plain.
	EXPECT_EQ(entry.to_colored_text(), "ok: "
					   "\x1b[34m\x1b[32mTRUE\x1b[0m "
					   "\x1b[34m\x1b[31mFALSE\x1b[0m"
					   " n="
					   "\x1b[34m7\x1b[0m "
					   "\x1b[34munable to parse argument\x1b[0m"
					   "T_OK");
}

TEST(TruncateWithMarker, Table)
{
	// The marker is 11 characters long, so a maximum of 20 leaves 9 characters of the text.
	const std::string marker = "Truncated: ";
	const std::string text30 = "abcdefghijklmnopqrstuvwxyz0123";
	// A text must be shorter than the maximum to stay as it is; at exactly 20 of 20 it is already
	// cut. A text that already starts with the marker does not get a second one, and a maximum
	// below 11 leaves just the start of the marker.
	struct {
		std::string text;
		size_t max;
		std::string expected;
	} const cases[] = {
		{text30.substr(0, 19), 20, text30.substr(0, 19)},
		{text30.substr(0, 20), 20, marker + text30.substr(0, 9)},
		{text30, 20, marker + text30.substr(0, 9)},
		{marker + text30.substr(0, 19), 20, marker + text30.substr(0, 9)},
		{text30.substr(0, 4), 5, text30.substr(0, 4)},
		{text30.substr(0, 5), 5, "Trunc"},
		{text30, 5, "Trunc"},
		{marker + "more", 5, "Trunc"},
		{text30, 11, marker},
		{"", 0, ""},
		{"abc", 0, ""},
	};
	for (const auto &c : cases) {
		std::string text = c.text;
		truncate_with_marker(text, c.max, marker);
		EXPECT_EQ(text, c.expected) << "'" << c.text << "' max " << c.max;
		// A cut text fills the maximum exactly; shorter ones are left out of this check because
		// they keep their own length.
		if (c.text.size() >= c.max) {
			EXPECT_EQ(text.size(), c.max);
		}
	}
}

TEST(LogEntryShrink, MaximumAtOrAboveBytesChangesNothing)
{
	log_entry entry;
	entry.append(std::string(5000, 'a'));
	// 640 + 5000 = 5640, so the first maximum is the exact boundary, where nothing may be cut.
	for (uint32_t max : {5640u, 100000u}) {
		entry.shrink_to(max);
		EXPECT_EQ(entry.bytes, 5640u);
		EXPECT_EQ(std::get<std::string>(entry.parts[0]).size(), 5000u);
	}
}

TEST(LogEntryShrink, OneLongPartIsCutOnceAndMayStayAboveTheMaximum)
{
	log_entry entry;
	entry.append(std::string(10000, 'a'));
	// The limit applies to the part's text and not to the entry: 4096 characters plus the base 640
	// give 4736, which is above the maximum asked for.
	entry.shrink_to(4096);
	const auto &text = std::get<std::string>(entry.parts[0]);
	EXPECT_EQ(text.size(), 4096u);
	EXPECT_TRUE(text.starts_with("Truncated: aaa"));
	EXPECT_EQ(entry.bytes, 4736u);
}

TEST(LogEntryShrink, SeveralPartsAreCutInPassesUntilTheyFit)
{
	auto shared = std::make_shared<const std::string>(3000, 's');
	log_entry entry;
	entry.append("literal ");
	entry.append(std::string(3000, 't'));
	entry.append(kv(std::string(3000, 'v')));
	entry.append(kv(shared));
	entry.append(kv(int32_t{42}));
	entry.append(QARN_RET(FAIL, "kept"));
	// That is 6724 bytes; the integer and the literal add nothing.
	ASSERT_EQ(entry.bytes, 640u + 3000 + 3000 + 8 + 76);

	// Pass 1 (limit 5000) cuts nothing, pass 2 (2500) is not enough, pass 3
	// (1666) fits.
	entry.shrink_to(5000);
	// The limit of a pass is the maximum divided by the pass number. At 2500 the entry still has
	// 640 + 5000 + 84 = 5724 bytes; at 5000 / 3 = 1666 it has 4056 and the passes stop.
	EXPECT_EQ(entry.bytes, 640u + 1666 + 1666 + 8 + 76);
	EXPECT_STREQ(std::get<const char *>(entry.parts[0]), "literal ");
	const auto &text = std::get<std::string>(entry.parts[1]);
	EXPECT_EQ(text.size(), 1666u);
	EXPECT_TRUE(text.starts_with("Truncated: ttt"));
	const auto &value = std::get<std::string>(std::get<log_kv>(entry.parts[2]).value);
	EXPECT_EQ(value.size(), 1666u);
	EXPECT_TRUE(value.starts_with("Truncated: vvv"));
	// The shared string keeps its full length: the entry is charged 8 bytes for it, so cutting its
	// text would gain nothing.
	EXPECT_EQ(std::get<std::shared_ptr<const std::string>>(std::get<log_kv>(entry.parts[3]).value)->size(),
		  3000u);
	EXPECT_EQ(std::get<int32_t>(std::get<log_kv>(entry.parts[4]).value), 42);
}

TEST(LogEntryShrink, PassesRunOutAboveTheMaximum)
{
	log_entry entry;
	for (int i = 0; i < 3; ++i)
		entry.append(std::string(3000, 'a'));
	// Limits of 4096, 2048 and 1365 give 9640, 6784 and 4735 bytes, so even the last pass ends
	// above the maximum.
	entry.shrink_to(4096);
	// Three passes, the last with limit 1365.
	EXPECT_EQ(entry.bytes, 640u + 3 * 1365);
}

// json-c walks an object's members in the order they were added, so the result can be compared
// with an ordered list.
std::vector<std::string> keys_of(json_object *obj)
{
	std::vector<std::string> keys;
	json_object_object_foreach(obj, key, value)
	{
		(void)value;
		keys.emplace_back(key);
	}
	return keys;
}

// Absent members get a text of their own, to tell them from empty strings. Numbers come back as
// their JSON text, which is why bytes is compared with "640".
std::string member(json_object *obj, const char *key)
{
	json_object *value = nullptr;
	if (!json_object_object_get_ex(obj, key, &value))
		return "<absent>";
	return json_object_get_string(value);
}

TEST(LogEntryJson, MembersInOrderWithFallbacks)
{
	log_entry entry;
	entry.tags = LOG_CORVO;
	entry.severity = log_severity::WARN;
	entry.ffl = qarn_ffl{"/src/qarn/app.cpp", "start", 12, nullptr};
	entry.thread = "corvo";
	entry.append("n=");
	entry.append(kv(int32_t{3}));

	json_ptr json = entry.to_json();
	EXPECT_EQ(keys_of(json.get()),
		  (std::vector<std::string>{"str", "tag", "severity", "thread_name", "ffl", "time", "bytes"}));
	EXPECT_EQ(member(json.get(), "time"), "") << "time 0 has no text";
	EXPECT_EQ(member(json.get(), "str"), "n=3");
	EXPECT_EQ(member(json.get(), "tag"), "corvo");
	EXPECT_EQ(member(json.get(), "severity"), "warn");
	EXPECT_EQ(member(json.get(), "thread_name"), "corvo");
	EXPECT_EQ(member(json.get(), "bytes"), "640");
	json_object *ffl = nullptr;
	// The object found here is borrowed from the tree that json holds, so it must not be used once
	// json is assigned again below.
	ASSERT_TRUE(json_object_object_get_ex(json.get(), "ffl", &ffl));
	// The directories of the path are left out of the JSON.
	EXPECT_EQ(member(ffl, "file"), "app.cpp");

	// Two tags together have no single name, so the text falls back to UNKNOWN, as it does for a
	// missing severity.
	entry.tags = LOG_HTTP | LOG_DNS;
	entry.severity = log_severity::no_severity;
	entry.time = 1407000000 * NS_PER_SEC;
	json = entry.to_json();
	EXPECT_EQ(member(json.get(), "time"), "UTC:Sat Aug  2 17:20:00 2014");
	EXPECT_EQ(member(json.get(), "tag"), "UNKNOWN");
	EXPECT_EQ(member(json.get(), "severity"), "UNKNOWN");
}

} // namespace
} // namespace qarn
