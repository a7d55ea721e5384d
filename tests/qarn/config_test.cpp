// The level store: merge order, readers' conversions, writers, persistence
// and the change events.

#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/config_pack.h"
#include "qarn/interfaces/session_interface.h"
#include "tests/qarn/fake_modules.h"
#include "tests/qarn/task_fixture.h"
#include "tests/support/log_search.h"

#include <gtest/gtest.h>
#include <json-c/linkhash.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

using L = config_level;

// Each source level writes its own value for "webserver_port" (8888 in DEFAULT).
constexpr std::pair<L, int32_t> level_values[] = {
	{L::DMC, 1},      {L::ACCOUNT, 2}, {L::FILE, 3},     {L::LOCATION, 4},
	{L::SOUNDZONE, 5}, {L::DEVICE, 6}, {L::ARGUMENT, 7}, {L::RUNTIME, 8},
};

// A level missing from the table, such as DEFAULT, gives -1. No row below sets such a level.
int32_t value_of(L level)
{
	for (const auto &[l, v] : level_values)
		if (l == level)
			return v;
	return -1;
}

// Levels are written in the order each row lists them, which is often not their rank. {ARGUMENT,
// DEVICE, DMC} writes 7, 6 and then 1, and must still read 7, because the level decides and not
// the last write.
TEST(ConfigMerge, LaterLevelsOverrideEarlierOnes)
{
	struct row {
		std::vector<L> set;
		std::vector<L> set_null;
		int32_t expected;
	};
	const row rows[] = {
		{{}, {}, 8888},
		{{L::DMC}, {}, 1},
		{{L::ACCOUNT, L::DMC}, {}, 2},
		{{L::DMC, L::ACCOUNT, L::FILE}, {}, 3},
		{{L::FILE, L::LOCATION}, {}, 4},
		{{L::LOCATION, L::SOUNDZONE, L::ACCOUNT}, {}, 5},
		{{L::DEVICE, L::SOUNDZONE}, {}, 6},
		{{L::ARGUMENT, L::DEVICE, L::DMC}, {}, 7},
		{{L::RUNTIME, L::DMC}, {}, 8},
		{{L::DMC, L::ACCOUNT, L::FILE, L::LOCATION, L::SOUNDZONE, L::DEVICE, L::ARGUMENT, L::RUNTIME}, {}, 8},
		// A JSON null in a higher level hides nothing below it.
		{{L::DEVICE}, {L::RUNTIME, L::ARGUMENT}, 6},
		{{}, {L::RUNTIME}, 8888},
	};
	for (const row &r : rows) {
		qarn_config config;
		// Key paths are variadic and end with nullptr; without that end mark the call would read
		// past its arguments.
		for (L level : r.set)
			config.set_int(level, value_of(level), "webserver_port", nullptr);
		for (L level : r.set_null)
			config.set_value(level, nullptr, "webserver_port", nullptr);
		EXPECT_EQ(config.get_int("webserver_port", nullptr), r.expected) << ::testing::PrintToString(r.expected);
	}
}

TEST(ConfigMerge, NestedValuesMergeMemberByMember)
{
	qarn_config config;
	config.set_int(L::DEVICE, 1000, "websocket", "heartbeat_ms", nullptr);
	config.set_bool(L::RUNTIME, false, "websocket", "enabled", nullptr);
	EXPECT_EQ(config.get_int("websocket", "heartbeat_ms", nullptr), 1000);
	EXPECT_FALSE(config.get_bool("websocket", "enabled", nullptr));
	// This member was written at neither level, so the value from DEFAULT shows through beside the
	// two overrides.
	EXPECT_EQ(config.get_int("websocket", "session_timeout_ms", nullptr), 5000);

	// "webserver": false in DEFAULT, true in ARGUMENT, false in RUNTIME.
	config.set_bool(L::ARGUMENT, true, "webserver", nullptr);
	config.set_bool(L::RUNTIME, false, "webserver", nullptr);
	EXPECT_FALSE(config.get_bool("webserver", nullptr));
	// Removing the RUNTIME value uncovers the true that ARGUMENT still holds; the write above had
	// hidden it, not replaced it.
	EXPECT_FALSE(config.del(L::RUNTIME, "webserver", nullptr));
	EXPECT_TRUE(config.get_bool("webserver", nullptr));

	// An object never replaces a lower scalar; a string over an int stays an int.
	config.set_json(L::RUNTIME, R"({"webserver_port": {"a": 1}, "reinit_time_limit": "30"})");
	EXPECT_EQ(config.get_int("webserver_port", nullptr), 8888);
	// The setting's built-in type wins over the type that was written: the text "30" is merged as
	// the integer 30.
	json_ptr limit = config.get_object("reinit_time_limit", nullptr);
	EXPECT_EQ(json_object_get_type(limit.get()), json_type_int);
	EXPECT_EQ(config.get_int("reinit_time_limit", nullptr), 30);

	// Arrays are replaced whole, whatever their lengths.
	config.set_json(L::DEVICE, R"({"product_limitation": [1, 2, 3]})");
	config.set_json(L::RUNTIME, R"({"product_limitation": ["x"]})");
	// The one-element array hides all three elements of the DEVICE array; nothing is merged by
	// index. An array read as a string comes back as its JSON text, with json-c's spacing.
	EXPECT_EQ(config.get_string("product_limitation", nullptr), R"([ "x" ])");
}

TEST(ConfigRead, ValuesConvertByTheReadersRules)
{
	qarn_config config;
	config.set_json(L::RUNTIME, R"({
		"t": true, "f": false, "zero": 0, "two": 2, "dzero": 0.0, "half": 0.5, "big": 5000000000,
		"neg": -2.9, "pos": 2.9, "huge": 1e12,
		"s_false": "false", "s_0": "0", "s_empty": "", "s_no": "no", "s_off": "off", "s_yes": "yes",
		"s_15": "15", "s_letters": "abc", "s_num_letter": "1.5x", "s_num": "1.5",
		"obj": {"a": 1}, "arr": [1]
	})");
	// Numbers are true when they differ from zero, so 0.5 counts as true. Texts are false only in
	// the forms listed in the loop below; "off" is not among them and reads as true. Objects,
	// arrays and missing keys are false.
	const auto b = [&](const char *key) { return config.get_bool(key, nullptr); };
	EXPECT_TRUE(b("t"));
	EXPECT_FALSE(b("f"));
	EXPECT_FALSE(b("zero"));
	EXPECT_TRUE(b("two"));
	EXPECT_FALSE(b("dzero"));
	EXPECT_TRUE(b("half"));
	for (const char *key : {"s_false", "s_0", "s_empty", "s_no", "obj", "arr", "missing"})
		EXPECT_FALSE(b(key)) << key;
	for (const char *key : {"s_off", "s_yes", "s_15"})
		EXPECT_TRUE(b(key)) << key;

	const auto i = [&](const char *key) { return config.get_int(key, nullptr); };
	EXPECT_EQ(i("s_15"), 15);
	EXPECT_EQ(i("s_letters"), 0);
	// Fractions are cut toward zero, so -2.9 gives -2 and not -3.
	EXPECT_EQ(i("neg"), -2);
	EXPECT_EQ(i("pos"), 2);
	// Values beyond 32 bits are clamped, not wrapped: both 1e12 and 5000000000 read as 2147483647.
	EXPECT_EQ(i("huge"), 2147483647);
	EXPECT_EQ(i("big"), 2147483647);
	EXPECT_EQ(i("t"), 1);
	EXPECT_EQ(i("obj"), 0);
	EXPECT_EQ(i("missing"), 0);
	// The merged view keeps every integer whole.
	EXPECT_EQ(config.get_int64("big", nullptr), 5000000000);
	EXPECT_EQ(config.get_int64("huge", nullptr), 1000000000000);

	const auto d = [&](const char *key) { return config.get_double(key, nullptr); };
	EXPECT_DOUBLE_EQ(d("s_num"), 1.5);
	// A text has to be a number to its very end: "1.5" reads as 1.5, while "1.5x" reads as 0.0 and
	// not as the part before the letter.
	EXPECT_DOUBLE_EQ(d("s_num_letter"), 0.0);
	EXPECT_DOUBLE_EQ(d("two"), 2.0);
	EXPECT_DOUBLE_EQ(d("t"), 1.0);
	EXPECT_DOUBLE_EQ(d("arr"), 0.0);
	EXPECT_FLOAT_EQ(config.get_float("half", nullptr), 0.5f);

	const auto s = [&](const char *key) { return config.get_string(key, nullptr); };
	EXPECT_EQ(config.get_string("webserver_port", nullptr), "8888");
	EXPECT_EQ(s("t"), "true");
	EXPECT_EQ(s("s_letters"), "abc");
	EXPECT_EQ(s("obj"), R"({ "a": 1 })");
	EXPECT_EQ(s("missing"), "");

	// A path through a value that is no object is absent.
	EXPECT_EQ(config.get_int("webserver_port", "x", nullptr), 0);
	EXPECT_EQ(config.get_string("two", "x", "y", nullptr), "");
	EXPECT_FALSE(config.get_object("two", "x", nullptr));
	// The type comes from the DEFAULT level, so it tells what a setting is meant to hold even when
	// no other level has written it. An unknown name gives the null type.
	EXPECT_EQ(config.get_default_type("eq", nullptr), json_type_object);
	EXPECT_EQ(config.get_default_type("eq", "lg", nullptr), json_type_double);
	EXPECT_EQ(config.get_default_type("nope", nullptr), json_type_null);
}

TEST(ConfigWrite, SixtyFourBitValuesAndBitMasks)
{
	qarn_config config;
	config.set_int64(L::RUNTIME, 5000000000, "x", nullptr);
	json_ptr runtime = config.get_level_json(L::RUNTIME);
	EXPECT_EQ(json_object_get_int64(json_get_object(runtime.get(), "x")), 5000000000);
	// The merged view keeps all 64 bits: it was once rebuilt through a
	// 32-bit reading.
	EXPECT_EQ(config.get_int64("x", nullptr), 5000000000);
	// The second number is the largest unsigned 64-bit value. It does not fit a signed one, so it
	// is read back from the merged level with the unsigned getter.
	config.set_json(L::DEVICE, R"({"y": -5000000000, "u": 18446744073709551615})");
	EXPECT_EQ(config.get_int64("y", nullptr), -5000000000);
	json_ptr merged = config.get_level_json(L::MERGED);
	EXPECT_EQ(json_object_get_uint64(json_get_object(merged.get(), "u")), 18446744073709551615u);

	// The second argument holds the bits to set, the third those to clear, and an absent value
	// counts as 0. Setting 0x5 gives 5; setting bit 32 and clearing bit 0 gives 0x100000004;
	// clearing bit 32 again leaves 4.
	config.modify_bits(L::RUNTIME, 0x5, 0, "flags");
	config.modify_bits(L::RUNTIME, 0x100000000, 0x1, "flags");
	runtime = config.get_level_json(L::RUNTIME);
	EXPECT_EQ(json_object_get_int64(json_get_object(runtime.get(), "flags")), 0x100000004);
	config.modify_bits(L::RUNTIME, 0, 0x100000000, "flags");
	EXPECT_EQ(config.get_int("flags", nullptr), 4);

	config.set_double(L::RUNTIME, 0.5, "modem_gain", nullptr);
	EXPECT_DOUBLE_EQ(config.get_double("modem_gain", nullptr), 0.5);
}

TEST(ConfigWrite, RemovalOnlyTakesLeaves)
{
	qarn_config config;
	config.set_bool(L::RUNTIME, true, "eq", "on", nullptr);
	// In RUNTIME "eq" is an object with a member, so it is no leaf. The call reports
	// FAIL_NOT_FOUND and the member stays.
	EXPECT_EQ(ret_code(config.del(L::RUNTIME, "eq", nullptr)), FAIL_NOT_FOUND);
	EXPECT_TRUE(config.get_bool("eq", "on", nullptr));
	EXPECT_FALSE(config.del(L::RUNTIME, "eq", "on", nullptr));
	EXPECT_FALSE(config.get_bool("eq", "on", nullptr));
	// A second removal of the same leaf gets the same code, so the caller can tell that nothing
	// was there to remove.
	EXPECT_EQ(ret_code(config.del(L::RUNTIME, "eq", "on", nullptr)), FAIL_NOT_FOUND);

	// A scalar met on the way is removed even when keys remain.
	config.set_bool(L::RUNTIME, true, "webserver", nullptr);
	EXPECT_FALSE(config.del(L::RUNTIME, "webserver", "x", nullptr));
	EXPECT_FALSE(config.level_has_key(L::RUNTIME, "webserver"));

	// Writing a null leaves the level without the key. DEFAULT keeps its own "eq", since the write
	// concerns one level only.
	config.set_value(L::RUNTIME, nullptr, "eq", nullptr);
	EXPECT_FALSE(config.level_has_key(L::RUNTIME, "eq"));
	EXPECT_TRUE(config.level_has_key(L::DEFAULT, "eq"));
}

TEST(ConfigWrite, APathThroughAScalarOfTheLevelIsRefused)
{
	test::captured_log logs;
	qarn_config config;
	config.set_int(L::RUNTIME, 5, "eq", nullptr);
	config.set_int(L::RUNTIME, 3, "crossfade_length", nullptr);
	// "eq" holds 5 in this level, so the path would have to run through a number. The write is
	// dropped with one record, and the level keeps both of its values, as the exact text below
	// shows.
	config.set_bool(L::RUNTIME, true, "eq", "on", "deeper", nullptr);
	json_ptr runtime = config.get_level_json(L::RUNTIME);
	EXPECT_EQ(json_to_string(runtime), R"({ "eq": 5, "crossfade_length": 3 })");
	EXPECT_EQ(test::count_containing(logs, "the path runs through a value that is no object"), 1u);
	// A JSON null on the way is no value: the path is made.
	config.set_value(L::RUNTIME, nullptr, "eq", nullptr);
	config.set_bool(L::RUNTIME, true, "eq", "on", nullptr);
	EXPECT_TRUE(config.get_bool("eq", "on", nullptr));
	// "lg" comes from DEFAULT: once "eq" is an object again, the levels merge member by member, so
	// the new "on" does not hide it.
	EXPECT_DOUBLE_EQ(config.get_double("eq", "lg", nullptr), 1.0);
}

TEST(ConfigWrite, ResetAndReplaceOnlyTouchTheirLevels)
{
	qarn_config config;
	for (const auto &[level, value] : level_values)
		config.set_int(level, value, "webserver_port", nullptr);
	EXPECT_FALSE(config.reset(0));
	// Bits for ARGUMENT and MERGED are ignored without an error, as is an empty mask. The value is
	// still 8 from RUNTIME afterwards.
	EXPECT_FALSE(config.reset(static_cast<uint32_t>(L::ARGUMENT) | static_cast<uint32_t>(L::MERGED)));
	EXPECT_EQ(config.get_int("webserver_port", nullptr), 8);
	// The mask 93 has five bits set, 64 + 16 + 8 + 4 + 1, and the loop below goes through the five
	// levels it empties. With RUNTIME and DEVICE gone, ARGUMENT is the highest level left, so 7 is
	// read.
	EXPECT_FALSE(config.reset(93));
	// ARGUMENT stays; FILE and DMC are not in the mask.
	EXPECT_EQ(config.get_int("webserver_port", nullptr), 7);
	for (L level : {L::RUNTIME, L::DEVICE, L::SOUNDZONE, L::LOCATION, L::ACCOUNT})
		EXPECT_FALSE(config.level_has_key(level, "webserver_port"));
	EXPECT_TRUE(config.level_has_key(L::FILE, "webserver_port"));
	EXPECT_TRUE(config.level_has_key(L::DMC, "webserver_port"));

	test::captured_log logs;
	json_ptr mine = json_parse_string(R"({"webserver_port": 42})");
	json_object *given = mine.get();
	// MERGED and DEFAULT cannot be replaced, and 32 is no level at all. Each call has to leave the
	// caller's object in place and log one record, three in total.
	for (L level : {L::MERGED, L::DEFAULT, static_cast<L>(32)}) {
		config.replace_config(level, mine);
		EXPECT_EQ(mine.get(), given);
	}
	EXPECT_EQ(test::count_containing(logs, "specified in replace_config"), 3u);
	EXPECT_EQ(config.get_int("webserver_port", nullptr), 7);

	json_ptr array = json_parse_string("[1]");
	// An array cannot become a level, so it stays with the caller and DEVICE is left as it was.
	config.replace_config(L::DEVICE, array);
	EXPECT_TRUE(json_object_is_type(array.get(), json_type_array));

	config.replace_config(L::DEVICE, mine);
	// A successful replacement takes the caller's object over: mine afterwards refers to an object
	// without members, so it cannot be used for a second call.
	EXPECT_EQ(json_object_object_length(mine.get()), 0);
	EXPECT_FALSE(config.reset(static_cast<uint32_t>(L::ARGUMENT)));
	// As reset does not touch ARGUMENT, its value has to be removed by hand. The 42 in DEVICE is
	// then read, ahead of the 3 in FILE and the 1 in DMC.
	EXPECT_FALSE(config.del(L::ARGUMENT, "webserver_port", nullptr));
	EXPECT_EQ(config.get_int("webserver_port", nullptr), 42);
}

TEST(ConfigWrite, BadInputNeverBreaksTheStore)
{
	test::captured_log logs;
	qarn_config config;
	config.set_json(L::RUNTIME, "{not json");
	config.set_json(L::RUNTIME, "[1, 2]");
	// A level number that does not exist must never be used to pick a store. The setter only logs
	// it, del answers FAIL_PARAM and get_level_json gives null.
	config.set_int(static_cast<L>(32), 1, "webserver_port", nullptr);
	EXPECT_EQ(ret_code(config.del(static_cast<L>(32), "webserver_port", nullptr)), FAIL_PARAM);
	EXPECT_FALSE(config.get_level_json(static_cast<L>(32)));
	json_ptr runtime = config.get_level_json(L::RUNTIME);
	EXPECT_EQ(json_object_object_length(runtime.get()), 0);
	EXPECT_EQ(config.get_int("webserver_port", nullptr), 8888);
	EXPECT_GE(test::count_containing(logs, "source not an object"), 1u);
	EXPECT_GE(test::count_containing(logs, "Invalid config level"), 2u);
}

// The messages are compared word for word, so they are part of what set_checked promises. When an
// object is given, the message names the member at fault by its full path: 200 for headroom inside
// "loudness" is reported as 'loudness.headroom'.
TEST(ConfigCheck, ASettingTheConfigurationCannotTakeIsRefusedByNameAndReason)
{
	const struct {
		std::vector<const char *> keys;
		const char *value;
		const char *refusal; // empty: taken
	} cases[] = {
		{{"crossfade_length"}, "3", ""},
		{{"crossfade_length"}, "\"abc\"", "Setting 'crossfade_length' takes a whole number, not \"abc\""},
		{{"crossfade_length"}, "2.5", "Setting 'crossfade_length' takes a whole number, not 2.5"},
		{{"crossfade_length"}, "61", "Setting 'crossfade_length' takes 0 to 60, not 61"},
		{{"crossfade_length"}, "5000000000", "Setting 'crossfade_length' takes a 32-bit number, not 5000000000"},
		{{"crossfade"}, "\"abc\"", "Setting 'crossfade' takes true or false, not \"abc\""},
		{{"loudness"}, "{\"headroom\": 2.0}", ""},
		{{"loudness"}, "{\"headroom\": 200}", "Setting 'loudness.headroom' takes 0 to 20, not 200"},
		{{"loudness"}, "{\"loud\": 1}", "There is no setting 'loudness.loud'"},
		{{"loudness", "target_loudness"}, "-18", ""},
		{{"loudness", "target_loudness"}, "\"abc\"", "Setting 'loudness.target_loudness' takes a number, not \"abc\""},
		{{"loudness", "target_loudness"}, "1000", "Setting 'loudness.target_loudness' takes -70 to 0, not 1000"},
		{{"output_sample_channels"}, "1", "Setting 'output_sample_channels' takes only 2, not 1"},
		{{"bitrate"}, "\"high\"", ""},
		{{"bitrate"}, "7", "Setting 'bitrate' takes a text, not 7"},
		{{"webserver_port"}, "null", ""},
		{{"no_such_setting"}, "1", "There is no setting 'no_such_setting'"},
		{{"crossfade", "on"}, "true", "There is no setting 'crossfade.on'"},
	};
	// One configuration goes through all rows, so later refusals meet values taken earlier. After
	// the 3, four refused writes to crossfade_length follow, and the checks after the loop must
	// still find the 3.
	qarn_config config;
	for (const auto &c : cases) {
		std::vector<const char *> keys = c.keys;
		// set_checked takes the path as an array, which needs the same nullptr at its end as the
		// variadic calls. It is added to a copy, as the table is const.
		keys.push_back(nullptr);
		const ret_t r = config.set_checked(L::RUNTIME, json_parse_string(c.value), keys.data());
		if (*c.refusal == '\0') {
			EXPECT_FALSE(r) << c.value << ": " << ret_to_string(r);
			continue;
		}
		ASSERT_TRUE(r) << c.refusal;
		EXPECT_EQ(r->get_code(), FAIL_PARAM);
		EXPECT_EQ(r->get_message(), c.refusal);
	}
	// What was refused changed nothing; what was taken is there.
	EXPECT_EQ(config.get_int("crossfade_length", nullptr), 3);
	EXPECT_TRUE(config.get_bool("crossfade", nullptr));
	EXPECT_EQ(config.get_double("loudness", "target_loudness", nullptr), -18.0);
	EXPECT_EQ(config.get_double("loudness", "headroom", nullptr), 2.0);
	EXPECT_EQ(config.get_string("bitrate", nullptr), "high");
	// No row wrote this setting successfully, so its built-in value is what remains.
	EXPECT_EQ(config.get_int("output_sample_channels", nullptr), 2);
}

TEST(ConfigDump, ListsTheTenLevelsInTheirOrder)
{
	qarn_config config;
	json_ptr dump = config.to_json();
	std::vector<std::string> names;
	// json-c walks an object's members in the order they were added, so the list of names checks
	// the order of the dump as well as its content.
	json_object_object_foreach(dump.get(), key, value)
	{
		names.emplace_back(key);
		EXPECT_TRUE(json_object_is_type(value, json_type_object)) << key;
	}
	EXPECT_EQ(names, (std::vector<std::string>{"Default config", "DMC config", "File config", "Account config",
						   "Location config", "Soundzone config", "Device config",
						   "Argument config", "Runtime config", "Merged config"}));
}

TEST(ConfigPersistence, SixLevelsRoundTripAndTheOthersStayOut)
{
	qarn_config config;
	// "port" stands in for a setting with no built-in value, so whatever is read back later can
	// only come from the levels themselves.
	for (const auto &[level, value] : level_values)
		config.set_int(level, value, "port", nullptr);
	config_data data;
	EXPECT_FALSE(pack_config(config, data));
	EXPECT_TRUE(data.arg_config().empty());
	EXPECT_TRUE(data.file_config().empty());

	// pack_config left these two fields empty, so they are filled by hand. Only then does the test
	// show that unpack_config ignores them even when they hold something.
	data.set_arg_config(R"({"port": 70})");
	data.set_file_config(R"({"port": 71})");
	qarn_config restored;
	EXPECT_FALSE(unpack_config(restored, data));
	for (L level : {L::DEVICE, L::SOUNDZONE, L::LOCATION, L::ACCOUNT, L::RUNTIME, L::DMC}) {
		json_ptr a = config.get_level_json(level);
		json_ptr b = restored.get_level_json(level);
		EXPECT_EQ(json_to_string(a), json_to_string(b));
	}
	EXPECT_FALSE(restored.level_has_key(L::ARGUMENT, "port"));
	EXPECT_FALSE(restored.level_has_key(L::FILE, "port"));
	EXPECT_EQ(restored.get_int("port", nullptr), 8);

	// Damaged fields cost only themselves.
	config_data damaged;
	// One field does not parse and another holds an array. unpack_config still reports success and
	// restores the runtime field beside them.
	damaged.set_device_config("{broken");
	damaged.set_sz_config("[1]");
	damaged.set_runtime_config(R"({"port": 9})");
	qarn_config partial;
	EXPECT_FALSE(unpack_config(partial, damaged));
	EXPECT_EQ(partial.get_int("port", nullptr), 9);
}

// A level stored by an earlier reader may hold a number no reader holds now
// (json-c wrote 1e400 back as it came): the user's other settings in it are
// restored, and the level read without some is said once, as is one dropped.
TEST(ConfigPersistence, AStoredNumberNoReaderHoldsCostsOnlyItself)
{
	config_data data;
	// Both 1e400 and -1e400 lie outside the range of a double, whose limit is about 1.8e308. They
	// are the 2 numbers in the record checked below, one at the top and one inside "eq".
	data.set_device_config(
		R"({"display_name": "Shop", "playback_volume": 1e400, "eq": {"hg": -1e400, "on": true}})");
	// Here the text itself is broken, so the whole level is dropped, including the well-formed
	// default_volume of 40 before the break.
	data.set_sz_config(R"({"default_volume": 40, "mono": {broken)");
	data.set_runtime_config(R"({"port": 9})");
	const qarn_config fresh;
	// A new configuration supplies the built-in values to compare with. The outcome has to be the
	// same in both ways of restoring remote levels.
	for (const remote_levels remote : {remote_levels::as_stored, remote_levels::refiltered}) {
		test::captured_log logs;
		qarn_config restored;
		EXPECT_FALSE(unpack_config(restored, data, remote));
		EXPECT_EQ(restored.get_string("display_name", nullptr), "Shop");
		EXPECT_TRUE(restored.get_bool("eq", "on", nullptr));
		EXPECT_FALSE(restored.level_has_key(L::DEVICE, "playback_volume"));
		EXPECT_EQ(restored.get_int("playback_volume", nullptr), fresh.get_int("playback_volume", nullptr));
		EXPECT_EQ(restored.get_double("eq", "hg", nullptr), fresh.get_double("eq", "hg", nullptr));
		EXPECT_EQ(restored.get_int("default_volume", nullptr), fresh.get_int("default_volume", nullptr));
		EXPECT_EQ(restored.get_int("port", nullptr), 9);
		EXPECT_EQ(test::count_containing(logs, "Stored config level 4 read without the numbers no reader holds: 2"),
			  1u);
		EXPECT_EQ(test::count_containing(logs, "Stored config level is not an object: 8"), 1u);
		// The shorter text matches both records above and nothing else, so the intact runtime
		// level was restored without one.
		EXPECT_EQ(test::count_containing(logs, "Stored config level"), 2u);
	}
}

TEST(ConfigThreads, ReadersSeeWholeValuesWhileAWriterChangesThem)
{
	qarn_config config;
	std::atomic<bool> stop{false};
	// The reader threads count bad readings instead of asserting, and the count is checked once
	// they have all been joined.
	std::atomic<int> bad{0};
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; ++r)
		readers.emplace_back([&] {
			while (!stop) {
				const int32_t port = config.get_int("webserver_port", nullptr);
				const std::string name = config.get_string("display_name", nullptr);
				// A reader may see the built-in 8888 or one of the written values 0 to 199. The
				// name has a built-in value too, so an empty text would mean a reading taken in
				// the middle of a change.
				if ((port != 8888 && (port < 0 || port >= 200)) || name.empty())
					++bad;
			}
		});
	for (int i = 0; i < 200; ++i) {
		config.set_int(L::RUNTIME, i, "webserver_port", nullptr);
		config.set_string(L::RUNTIME, "name " + std::to_string(i), "display_name", nullptr);
	}
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad, 0);
	EXPECT_EQ(config.get_string("display_name", nullptr), "name 199");
}

// A cached setting is looked up once per change of the store: a write that
// changes nothing, or changes a value hidden by a later level, keeps it; any
// change of the merged view, at any level or by reset, reads it again.
TEST(ConfigCached, ReadsAgainOnlyAfterTheMergedViewChanged)
{
	qarn_config config;
	config_cached<int32_t> cached;
	int lookups = 0;
	// The counter rises only when the cache calls the inner function, so it tells a real lookup
	// from an answer out of the cache.
	const auto read = [&] {
		return cached.get(config, [&](const qarn_config &c) {
			++lookups;
			return c.get_int("crossfade_length", nullptr, 0);
		});
	};
	config.set_int(L::DEVICE, 4, "crossfade_length", nullptr);
	EXPECT_EQ(read(), 4);
	EXPECT_EQ(read(), 4);
	EXPECT_EQ(lookups, 1);

	config.set_int(L::DEVICE, 4, "crossfade_length", nullptr);
	config.set_int(L::RUNTIME, 9, "crossfade_length", nullptr);
	config.set_int(L::DEVICE, 2, "crossfade_length", nullptr);
	EXPECT_EQ(read(), 9);
	// Of the three writes, the first repeats the value 4 and the last is hidden behind RUNTIME.
	// Only the 9 changed the merged view, and a single new lookup covers them all.
	EXPECT_EQ(lookups, 2);
	const uint64_t revision = config.revision();
	config.set_int(L::DEVICE, 3, "crossfade_length", nullptr);
	config.set_int(L::RUNTIME, 9, "crossfade_length", nullptr);
	// The revision stands still for a hidden change and for a repeated value, which is why the
	// cached 9 is kept without a lookup.
	EXPECT_EQ(config.revision(), revision);
	EXPECT_EQ(read(), 9);
	EXPECT_EQ(lookups, 2);

	config.set_int(L::RUNTIME, 1, "webserver_port", nullptr);
	EXPECT_EQ(read(), 9);
	// The cache follows the store as a whole, not its own key: a change to webserver_port costs
	// one more lookup although the value is still 9.
	EXPECT_EQ(lookups, 3);
	EXPECT_FALSE(config.reset(static_cast<uint32_t>(L::RUNTIME)));
	// With RUNTIME emptied, the 3 written to DEVICE while it was hidden comes to light, so the
	// cache must not go on answering 9.
	EXPECT_EQ(read(), 3);
}

TEST(Config, LaterLevelsOverrideAndAbsentValuesReadAsEmpty)
{
	qarn_config config;
	EXPECT_EQ(config.get_int("shutdown_wait_time_ms", nullptr), 1000);
	EXPECT_FALSE(config.get_bool("webserver", nullptr));
	config.set_bool(config_level::ARGUMENT, true, "webserver", nullptr);
	EXPECT_TRUE(config.get_bool("webserver", nullptr));
	config.set_bool(config_level::RUNTIME, false, "webserver", nullptr);
	EXPECT_FALSE(config.get_bool("webserver", nullptr));

	EXPECT_EQ(config.get_string("websocket", "heartbeat_ms", nullptr), "60000");
	EXPECT_EQ(config.get_string("no", "such", "key", nullptr), "");
	// An object has no numeric value and reads as 0, and so does a path without any key in the
	// next line.
	EXPECT_EQ(config.get_int("websocket", nullptr), 0);
	EXPECT_EQ(config.get_int(nullptr), 0);

	// A path through a value that is no object leaves the level intact.
	config.set_int(config_level::RUNTIME, 5, "webserver", "x", nullptr);
	EXPECT_FALSE(config.get_bool("webserver", nullptr));
}

TEST(Config, PersistedLevelsSurviveAPackAndUnpack)
{
	qarn_config saved;
	saved.set_int(config_level::RUNTIME, 80, "playback_volume", nullptr);
	saved.set_string(config_level::DEVICE, "Shop", "display_name", nullptr);
	saved.set_bool(config_level::ARGUMENT, true, "fresh_session", nullptr);
	config_data data;
	ASSERT_FALSE(pack_config(saved, data));
	EXPECT_EQ(data.runtime_config(), "{ \"playback_volume\": 80 }");
	EXPECT_TRUE(data.arg_config().empty());
	// A persisted level that holds nothing is stored as an empty object, while ARGUMENT is not
	// stored at all, so fresh_session is lost on restoring.
	EXPECT_EQ(data.location_config(), "{ }");

	qarn_config restored;
	ASSERT_FALSE(unpack_config(restored, data));
	EXPECT_EQ(restored.get_int("playback_volume", nullptr), 80);
	EXPECT_EQ(restored.get_string("display_name", nullptr), "Shop");
	EXPECT_FALSE(restored.get_bool("fresh_session", nullptr));

	// Text that does not parse, and stored "null", change nothing.
	data.set_runtime_config("{ not json");
	// The same configuration is used again, so it still holds the restored values. Neither field
	// yields an object, both levels are skipped, and unpack_config reports success all the same.
	data.set_device_config("null");
	ASSERT_FALSE(unpack_config(restored, data));
	EXPECT_EQ(restored.get_int("playback_volume", nullptr), 80);
	EXPECT_EQ(restored.get_string("display_name", nullptr), "Shop");

	// The session's reset empties what came from outside.
	ASSERT_FALSE(restored.reset(93));
	EXPECT_EQ(restored.get_int("playback_volume", nullptr), 0);
	EXPECT_EQ(restored.get_string("display_name", nullptr), "Unnamed display_name");
}

// With an application: changes become events once the session is initialised.
class ConfigEventsTest : public test::app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		app = make_app(test::framework_table());
		ASSERT_FALSE(app->start());
		// The listener notes the key path of each changed setting and the word "complete" for the
		// end of an update, and passes over other events. Events posted during the start may still
		// be waiting, which is why tests that compare the list call take() first.
		app->add_event_listener("probe", [this](const qarn_event &e) {
			if (e.type == CONFIG_CHANGED)
				heard.push_back(e.get_data<qarn_event_config_key>().key_path);
			else if (e.type == CONFIG_UPDATE_COMPLETE)
				heard.push_back("complete");
			return ret_t{};
		});
	}
	void TearDown() override
	{
		// The application has to be shut down before it is destroyed, and both happen before the
		// base class clears away what it provides.
		quit_and_shut_down(*app);
		app.reset();
		app_fixture::TearDown();
	}

	// Delivers what is posted so far.
	std::vector<std::string> take()
	{
		// Events are posted to the loop, not delivered at once, so the loop has to run before
		// heard is read. The limit of 100 rounds of 1 ms keeps a module that goes on posting from
		// holding the test forever.
		for (int i = 0; i < 100 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		// The list is handed out and emptied in one step, so each call returns only what arrived
		// since the last one.
		return std::exchange(heard, {});
	}

	qarn_config &config() { return app->get_config(); }

	std::unique_ptr<qarn_application> app;
	std::vector<std::string> heard;
};

TEST_F(ConfigEventsTest, AddedChangedAndRemovedKeysAreEachReportedOnce)
{
	take();
	config().set_int(L::RUNTIME, 9999, "webserver_port", nullptr);
	EXPECT_EQ(take(), (std::vector<std::string>{"webserver_port", "complete"}));
	config().set_int(L::RUNTIME, 9999, "webserver_port", nullptr);
	// Writing the same value again changes nothing in the merged view, so not even "complete" is
	// sent.
	EXPECT_EQ(take(), std::vector<std::string>{});

	// A filter for a tag only the run time knows goes away when cleared.
	config().set_string(L::RUNTIME, "info", "logfilter", "console", "newtag", nullptr);
	EXPECT_EQ(take(), (std::vector<std::string>{"logfilter.console.newtag", "complete"}));
	EXPECT_FALSE(config().del(L::RUNTIME, "logfilter", "console", "newtag", nullptr));
	EXPECT_EQ(take(), (std::vector<std::string>{"logfilter.console.newtag", "complete"}));

	// A replacement that succeeds leaves no error record behind.
	test::captured_log logs;
	json_ptr device = json_parse_string(R"({"a": 1, "display_name": "shop"})");
	config().replace_config(L::DEVICE, device);
	// The events do not follow the given object, which lists "a" first. display_name already has a
	// built-in value, whereas "a" is new with this level.
	EXPECT_EQ(take(), (std::vector<std::string>{"display_name", "a", "complete"}));
	json_ptr empty = json_make_object();
	config().replace_config(L::DEVICE, empty);
	EXPECT_EQ(take(), (std::vector<std::string>{"display_name", "a", "complete"}));
	// A second empty object is made because replace_config takes over the one it is given.
	// Replacing an empty level with an empty one must stay silent.
	json_ptr same = json_make_object();
	config().replace_config(L::DEVICE, same);
	EXPECT_EQ(take(), std::vector<std::string>{});
	EXPECT_TRUE(logs.texts(LOG_CORVO, log_severity::ERROR).empty());
	EXPECT_EQ(test::count_containing(logs, "T_OK"), 0u);
}

TEST_F(ConfigEventsTest, TheSessionRegistersTheConfigurationCommands)
{
	take();
	auto *cmds = app->find<qarn_cmd_interface>();
	ASSERT_NE(cmds, nullptr);
	qarn_cmd_def def;
	ASSERT_FALSE(cmds->get_def("set_runtime", def));
	// The result starts as a failure, so it turns out right only if the handler has answered by
	// the time it returns. The change events are posted, and take() fetches them afterwards.
	ret_t result = QARN_RET(FAIL, "not reported");
	def.handler({std::string("crossfade_length"), std::string("7")}, [&result](const ret_t &r) { result = r; });
	EXPECT_FALSE(result);
	EXPECT_EQ(take(), (std::vector<std::string>{"crossfade_length", "complete"}));
}

// A module that caches the value must hear of it, suspicious or not.
TEST_F(ConfigEventsTest, ATypeChangeIsLoggedAsSuspiciousAndStillAnnounced)
{
	take();
	test::captured_log logs;
	// The setting is true or false by default, and this unchecked setter stores a text all the
	// same.
	config().set_string(L::RUNTIME, "text", "webserver", nullptr);
	EXPECT_EQ(take(), (std::vector<std::string>{"webserver", "complete"}));
	EXPECT_EQ(test::count_containing(logs, "TYPE CHANGED: 'webserver' - HIGHLY SUSPICIOUS"), 1u);
}

TEST_F(ConfigEventsTest, OnlyAMergeThatChangedSomethingMarksTheSessionDirty)
{
	qarn_session_interface &session = *app->get_session();
	// The counter is set to 0 because the start may already have raised it. A merge that finds no
	// difference has to leave it there, even when it is called with true.
	session.dirty.store(0);
	EXPECT_FALSE(config().update_merged(true));
	EXPECT_EQ(session.dirty.load(), 0);
	config().set_int(L::RUNTIME, 1, "crossfade_length", nullptr);
	// Writers report but do not mark.
	EXPECT_EQ(session.dirty.load(), 0);
	// The reset removes the crossfade_length written above, so the merged view does change and the
	// session is marked exactly once.
	EXPECT_FALSE(config().reset(static_cast<uint32_t>(L::RUNTIME)));
	EXPECT_EQ(session.dirty.load(), 1);
	take();
}

} // namespace
} // namespace qarn
