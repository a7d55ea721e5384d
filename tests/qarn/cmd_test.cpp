// The command registry, its built-in commands and the configuration commands.

#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/config_commands.h"
#include "qarn/trace.h"
#include "qarn/trace_file.h"
#include "tests/qarn/fake_modules.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qarn {
namespace {

// The names come back in index order and are not sorted here, so comparing the result with a list
// also checks the order the registry keeps.
std::vector<std::string> names(qarn_cmd &cmds)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < cmds.get_count(); ++i)
		out.push_back(cmds.get_def_by_index(i).name);
	return out;
}

// Runs a command the way a dispatcher does: a copy of the definition, the
// handler called with the values; returns what the handler reported.
ret_t run(qarn_cmd_interface &cmds, const char *name, qarn_cmd_args args)
{
	qarn_cmd_def def;
	// A non-null ret_t is an error. A failed lookup returns it at once, and the handler is not
	// called.
	if (ret_t r = cmds.get_def(name, def))
		return r;
	// Starts as a failure, so a handler that returns without reporting cannot pass for a success,
	// which is a null ret_t.
	ret_t result = QARN_RET(FAIL, "handler did not report");
	// The callback writes to a local through a reference, so run() suits only handlers that report
	// before they return.
	def.handler(std::move(args), [&result](const ret_t &r) { result = r; });
	return result;
}

TEST(CommandRegistry, BuiltInsAreKeptSortedByName)
{
	qarn_cmd cmds;
	// Registering the built-ins needs no application object; only the trace test below passes one.
	EXPECT_FALSE(cmds.qarn_init(nullptr));
	EXPECT_EQ(names(cmds), (std::vector<std::string>{"crash", "mtr_flush", "mtr_init", "mtr_shutdown", "panic",
							 "spam_log", "thread_dump", "trigger_crash"}));
	// Type 1 is CMD_ARG_STRING, the second kind in the numbering that
	// HandlersReceiveEveryArgumentKind checks.
	EXPECT_EQ(json_to_string(cmds.get_json()),
		  R"([ { "name": "crash", "args": [ ] }, { "name": "mtr_flush", "args": [ ] }, )"
		  R"({ "name": "mtr_init", "args": [ { "type": 1, "name": "filename" } ] }, )"
		  R"({ "name": "mtr_shutdown", "args": [ ] }, { "name": "panic", "args": [ ] }, )"
		  R"({ "name": "spam_log", "args": [ ] }, { "name": "thread_dump", "args": [ ] }, )"
		  R"({ "name": "trigger_crash", "args": [ ] } ])");
	qarn_cmd_def def;
	EXPECT_FALSE(cmds.get_def("trigger_crash", def));
	// Compares the whole flag word, so an additional bit would fail here as well as a wrong
	// thread.
	EXPECT_EQ(def.flags, CMD_ON_APP_THREAD);
	EXPECT_FALSE(cmds.get_def("panic", def));
	EXPECT_EQ(def.flags, CMD_ON_PLAYBACK_THREAD);
	EXPECT_FALSE(run(cmds, "thread_dump", {}));

	// Capturing starts after qarn_init, and the list below is compared whole, so the removal must
	// log exactly one record at this tag and severity.
	test::captured_log logs;
	cmds.unregister_command("mtr_flush");
	EXPECT_EQ(names(cmds), (std::vector<std::string>{"crash", "mtr_init", "mtr_shutdown", "panic", "spam_log",
							 "thread_dump", "trigger_crash"}));
	EXPECT_EQ(logs.texts(LOG_CORVO, log_severity::DEBUG), std::vector<std::string>{"Removed cmd mtr_flush"});
	// Seven commands are still registered at this point; shutdown has to drop them without single
	// unregister calls.
	EXPECT_FALSE(cmds.qarn_shutdown(nullptr));
	EXPECT_EQ(cmds.get_count(), 0u);
}

TEST(CommandRegistry, AnUnknownNameLeavesTheOutputAlone)
{
	qarn_cmd cmds;
	// Filled with recognisable values, so that a failed lookup which cleared or partly overwrote
	// its output would show in the name or the argument count.
	qarn_cmd_def def{"mine", nullptr, 2, {{CMD_ARG_INT, "n"}}};
	EXPECT_EQ(ret_code(cmds.get_def("nope", def)), FAIL_NOT_FOUND);
	// A null name gets the same answer as an unknown one.
	EXPECT_EQ(ret_code(cmds.get_def(nullptr, def)), FAIL_NOT_FOUND);
	EXPECT_EQ(def.name, "mine");
	ASSERT_EQ(def.args.size(), 1u);
}

// Each kind arrives as its alternative; a handler reading a value that is
// missing or of another kind answers FAIL_PARAM.
TEST(CommandRegistry, HandlersReceiveEveryArgumentKind)
{
	qarn_cmd cmds;
	// Listed in the numeric order of the kinds, four required and then their four optional forms.
	// The loop over def.args relies on this order, so a new kind belongs at the position of its
	// value.
	const qarn_cmd_arg declared[] = {
		{CMD_ARG_INT, "i"},           {CMD_ARG_STRING, "s"},           {CMD_ARG_BOOL, "b"},
		{CMD_ARG_STRING_LIST, "l"},   {CMD_ARG_OPTIONAL_INT, "oi"},    {CMD_ARG_OPTIONAL_STRING, "os"},
		{CMD_ARG_OPTIONAL_BOOL, "ob"}, {CMD_ARG_OPTIONAL_STRING_LIST, "ol"},
	};
	std::string seen;
	cmds.register_command(
		"every_kind",
		[&seen](qarn_cmd_args args, qarn_cmd_done done) {
			int32_t i = 0;
			std::string s;
			bool b = false;
			std::vector<std::string> l;
			std::optional<int32_t> oi;
			std::optional<std::string> os;
			std::optional<bool> ob;
			std::optional<std::vector<std::string>> ol;
			// The braced list evaluates all eight reads, left to right, before the loop starts.
			// The loop then reports the first failure by position, which decides the argument
			// named when several are bad.
			for (ret_t r : {cmd_get_arg(args, 0, "i", i), cmd_get_arg(args, 1, "s", s), cmd_get_arg(args, 2, "b", b),
					cmd_get_arg(args, 3, "l", l), cmd_get_arg(args, 4, "oi", oi),
					cmd_get_arg(args, 5, "os", os), cmd_get_arg(args, 6, "ob", ob),
					cmd_get_arg(args, 7, "ol", ol)})
				if (r)
					return done(r);
			// Optional values print "-" when absent. The optional bool prints "set" for its
			// presence and not its value, so an optional holding false still gives "set".
			seen = std::to_string(i) + "|" + s + "|" + (b ? "on" : "off") + "|" + std::to_string(l.size()) + "|" +
			       (oi ? std::to_string(*oi) : "-") + "|" + os.value_or("-") + "|" + (ob ? "set" : "-") + "|" +
			       (ol ? std::to_string(ol->size()) : "-");
			done(nullptr);
		},
		CMD_ON_APP_THREAD, declared, std::size(declared));
	qarn_cmd_def def;
	ASSERT_FALSE(cmds.get_def("every_kind", def));
	ASSERT_EQ(def.args.size(), 8u);
	for (size_t k = 0; k < def.args.size(); ++k) {
		// The numbers are part of what get_json emits, so this pins them: 0 for CMD_ARG_INT up to
		// 7 for CMD_ARG_OPTIONAL_STRING_LIST, with the optional kinds starting at 4.
		EXPECT_EQ(def.args[k].type, static_cast<int32_t>(k));
		EXPECT_EQ(is_param_optional(def.args[k].type), k >= 4);
	}

	// The valid set from which the cases below are copied and then changed in one respect.
	// Spelling out the types picks the intended alternative instead of leaving it to conversion
	// from a literal.
	const qarn_cmd_args full{int32_t{-7},
				 std::string("text"),
				 true,
				 std::vector<std::string>{"a", "", "c"},
				 std::optional<int32_t>{3},
				 std::optional<std::string>{"x"},
				 std::optional<bool>{false},
				 std::optional<std::vector<std::string>>{std::vector<std::string>{"z"}}};
	EXPECT_FALSE(run(cmds, "every_kind", full));
	EXPECT_EQ(seen, "-7|text|on|3|3|x|set|1");

	qarn_cmd_args absent = full;
	// An absent optional argument keeps its position as an empty optional of its own kind, so the
	// indices of the others do not move.
	absent[4] = std::optional<int32_t>{};
	absent[5] = std::optional<std::string>{};
	absent[6] = std::optional<bool>{};
	absent[7] = std::optional<std::vector<std::string>>{};
	EXPECT_FALSE(run(cmds, "every_kind", absent));
	EXPECT_EQ(seen, "-7|text|on|3|-|-|-|-");

	qarn_cmd_args missing = full;
	// Keeps indices 0 to 2. Reads 3 to 7 then have no value, and the error names 'l' because index
	// 3 is the first of them.
	missing.resize(3);
	ret_t r = run(cmds, "every_kind", missing);
	EXPECT_EQ(ret_code(r), FAIL_PARAM);
	EXPECT_EQ(r->get_message(), "Missing or malformed argument 'l'");

	qarn_cmd_args malformed = full;
	// A string of digits is not converted to an integer: the kind has to match, even where the
	// text would parse.
	malformed[0] = std::string("12");
	r = run(cmds, "every_kind", malformed);
	EXPECT_EQ(ret_code(r), FAIL_PARAM);
	EXPECT_EQ(r->get_message(), "Missing or malformed argument 'i'");

	// Here the error comes from get_def inside run(), before any argument is looked at.
	EXPECT_EQ(ret_code(run(cmds, "no_such_command", full)), FAIL_NOT_FOUND);
}

// The trace goes only into the log directory, under a name stripped of any
// path, whatever the command was given.
using TracingCommandsTest = test::app_fixture;

TEST_F(TracingCommandsTest, WriteAChromeTraceFileInTheLogDirectory)
{
	auto app = make_app();
	// The commands take their target directory from this setting, so it points at the fixture's
	// directory before mtr_init runs.
	app->get_config().set_string(config_level::ARGUMENT, dir, "log_dir", nullptr);
	qarn_cmd cmds;
	EXPECT_FALSE(cmds.qarn_init(app.get()));
	// Of "../../qarn_cmd_trace.json" only the last component survives, so the file has to appear
	// directly in dir and not two levels above it.
	const std::string path = dir + "/qarn_cmd_trace.json";
	EXPECT_FALSE(run(cmds, "mtr_init", {std::string("../../qarn_cmd_trace.json")}));
	EXPECT_FALSE(run(cmds, "mtr_flush", {}));
	// The file is read only after the shutdown, because it must parse as one complete JSON
	// document.
	EXPECT_FALSE(run(cmds, "mtr_shutdown", {}));
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	json_ptr trace = json_parse_string(text.str());
	ASSERT_TRUE(trace) << text.str();
	json_object *events = json_get_object(trace.get(), "traceEvents");
	// No other events are expected between start and shutdown, so the array holds just the two
	// metadata records, thread name first and process name second.
	ASSERT_EQ(json_object_array_length(events), 2u);
	json_object *first = json_object_array_get_idx(events, 0);
	// "M" is the phase letter of metadata events in the Chrome trace format.
	EXPECT_EQ(json_get_string(first, "ph"), "M");
	EXPECT_EQ(json_get_string(first, "name"), "thread_name");
	EXPECT_EQ(json_get_string(json_get_object(first, "args"), "name"), "corvo");
	EXPECT_EQ(json_get_string(json_object_array_get_idx(events, 1), "name"), "process_name");
	EXPECT_EQ(ret_code(run(cmds, "mtr_init", {})), FAIL_PARAM);

	// Each of these is present and a string, but reduces to an empty file name: "/tmp/.." leaves
	// "..", which is dropped as well.
	for (const char *unusable : {"", "..", "a/", "/tmp/.."})
		EXPECT_EQ(ret_code(run(cmds, "mtr_init", {std::string(unusable)})), FAIL_PARAM) << unusable;
	// With an empty log directory even a usable name is refused, and the code differs from
	// FAIL_PARAM because the argument is not at fault.
	app->get_config().set_string(config_level::ARGUMENT, "", "log_dir", nullptr);
	EXPECT_EQ(ret_code(run(cmds, "mtr_init", {std::string("t.json")})), FAIL_NOT_READY);
	// The earlier trace was shut down, so this shows that none of the refused starts left one
	// running.
	EXPECT_FALSE(trace_is_active());
}

TEST(CommandRegistry, TraceFileNamesKeepNoPathAndNoControlCharacter)
{
	// The last path component is taken first, then each unwanted character becomes one underscore.
	// In "a b\n;$(id)" the newline, ';', '$' and '(' give the four underscores before "id". A
	// leading '-' is kept.
	const std::pair<const char *, const char *> cases[] = {
		{"trace.json", "trace.json"},   {"/etc/passwd", "passwd"}, {"../../x", "x"},
		{"a b\n;$(id)", "a_b____id_"},  {"..", ""},                {"dir/", ""},
		{"sub/..", ""},                 {"-v_1.json", "-v_1.json"},
	};
	for (const auto &[given, expected] : cases)
		EXPECT_EQ(trace_file_name(given), expected) << given;
}

// What ends the process or writes files is not offered to the push channel.
TEST(CommandRegistry, CrashAndTraceStartAreNotForThePushChannel)
{
	qarn_cmd cmds;
	EXPECT_FALSE(cmds.qarn_init(nullptr));
	const std::pair<const char *, bool> offered[] = {
		{"trigger_crash", false}, {"crash", false},       {"mtr_init", false}, {"panic", false},
		{"mtr_flush", true},      {"mtr_shutdown", true},
	};
	for (const auto &[name, from_pusher] : offered) {
		qarn_cmd_def def;
		// Must stop the test for an unknown name: the flags of a definition that was not filled in
		// would say nothing about the command.
		ASSERT_FALSE(cmds.get_def(name, def)) << name;
		EXPECT_EQ((def.flags & CMD_FROM_PUSHER) != 0, from_pusher) << name;
	}
}

TEST(CommandRegistryDeath, BrokenInvariantsPanic)
{
	// In this style each death test runs the binary again from the start of the test instead of
	// continuing in a forked copy, which matters when other threads may exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	qarn_cmd cmds;
	EXPECT_FALSE(cmds.qarn_init(nullptr));
	EXPECT_DEATH(cmds.register_command("panic", nullptr, CMD_ON_APP_THREAD), "Command panic already registered!");
	EXPECT_DEATH(cmds.unregister_command("nope"), "Tried to unregister a command that wasn't registered: 'nope'");
	// 8 is the first number past the eight known kinds, 0 to 7.
	EXPECT_DEATH(is_param_optional(8), "unhandled param type:8");
	EXPECT_DEATH(run(cmds, "panic", {}), "Testing to panic from CMD");
	// The empty pattern matches any output, so only the death of the process is checked.
	EXPECT_DEATH(run(cmds, "crash", {}), "");
}

// The configuration commands, registered on a store of their own.
class ConfigCommandsTest : public ::testing::Test {
protected:
	// The registry is not initialised with qarn_init, so it holds the configuration commands alone
	// and the JSON below can be compared whole.
	ConfigCommandsTest() { register_config_commands(config, cmds); }

	ret_t set_runtime(const std::string &setting, const std::string &value)
	{
		return run(cmds, "set_runtime", {setting, value});
	}
	// Looks at the RUNTIME level alone. The plain getters merge the levels and could not tell a
	// written value from an inherited one.
	bool runtime_has(const char *key) { return config.level_has_key(config_level::RUNTIME, key); }

	qarn_cmd cmds;
	qarn_config config;
};

TEST_F(ConfigCommandsTest, AreRegisteredWithTheirFlagsAndArguments)
{
	// Every declared argument is a string, numbers and booleans included; converting the text is
	// left to the handler.
	EXPECT_EQ(json_to_string(cmds.get_json()),
		  R"([ { "name": "clear_runtime", "args": [ { "type": 1, "name": "setting" } ] }, )"
		  R"({ "name": "log_off", "args": [ { "type": 1, "name": "log_name" }, { "type": 1, "name": "handler" } ] }, )"
		  R"({ "name": "log_on", "args": [ { "type": 1, "name": "log_name" }, { "type": 1, "name": "handler" } ] }, )"
		  R"({ "name": "set_log", "args": [ { "type": 1, "name": "log_name" }, { "type": 1, "name": "handler" }, )"
		  R"({ "type": 1, "name": "severity" } ] }, )"
		  R"({ "name": "set_runtime", "args": [ { "type": 1, "name": "setting" }, { "type": 1, "name": "value" } ] }, )"
		  R"({ "name": "webserver", "args": [ ] } ])");
	// 10 is 8 + 2: the webserver and log commands carry the same bit 2 as set_runtime and
	// clear_runtime, and the bit 8 on top.
	const std::pair<const char *, int32_t> flags[] = {{"webserver", 10}, {"set_runtime", 2}, {"log_on", 10},
							  {"log_off", 10},   {"set_log", 10},    {"clear_runtime", 2}};
	for (const auto &[name, expected] : flags) {
		qarn_cmd_def def;
		ASSERT_FALSE(cmds.get_def(name, def));
		EXPECT_EQ(def.flags, expected) << name;
	}
}

TEST_F(ConfigCommandsTest, SetRuntimeConvertsToTheBuiltInType)
{
	EXPECT_FALSE(set_runtime("crossfade", "on"));
	EXPECT_TRUE(config.get_bool("crossfade", nullptr));
	for (const char *word : {"off", "yes", "TRUE", "", "2"}) {
		// Sets the value back to true before each word, so the false read below comes from that
		// word and not from the previous round.
		EXPECT_FALSE(set_runtime("crossfade", "1"));
		// A word that is not recognised stores false and reports success, unlike the numeric
		// settings, which refuse bad text. Matching is case-sensitive, so "TRUE" counts as false.
		EXPECT_FALSE(set_runtime("crossfade", word));
		EXPECT_FALSE(config.get_bool("crossfade", nullptr)) << word;
	}
	EXPECT_FALSE(set_runtime("crossfade", "true"));
	EXPECT_TRUE(config.get_bool("crossfade", nullptr));

	// Leading blanks are skipped and text after the digits is ignored, so this stores 8080.
	EXPECT_FALSE(set_runtime("webserver_port", "  8080abc"));
	EXPECT_EQ(config.get_int("webserver_port", nullptr), 8080);
	// No digits, nothing at all, and a number beyond the 32-bit range, whose largest value is
	// 2147483647. A refusal must leave the earlier 8080 in place.
	for (const char *bad : {"abc", "", "99999999999"}) {
		EXPECT_EQ(ret_code(set_runtime("webserver_port", bad)), FAIL_PARAM) << bad;
		EXPECT_EQ(config.get_int("webserver_port", nullptr), 8080) << bad;
	}

	EXPECT_FALSE(set_runtime("modem_gain", "0.5dB"));
	EXPECT_DOUBLE_EQ(config.get_double("modem_gain", nullptr), 0.5);
	EXPECT_EQ(ret_code(set_runtime("modem_gain", "loud")), FAIL_PARAM);
	EXPECT_DOUBLE_EQ(config.get_double("modem_gain", nullptr), 0.5);
	// Checks the stored JSON type too, since a getter that converts could hide a value kept as a
	// string.
	json_ptr gain = config.get_object("modem_gain", nullptr);
	EXPECT_EQ(json_object_get_type(gain.get()), json_type_double);

	EXPECT_FALSE(set_runtime("display_name", "Front desk"));
	EXPECT_EQ(config.get_string("display_name", nullptr), "Front desk");

	// A dot separates the levels of the path, so "eq.on" addresses the key "on" inside the object
	// "eq".
	EXPECT_FALSE(set_runtime("eq.on", "1"));
	EXPECT_TRUE(config.get_bool("eq", "on", nullptr));
	EXPECT_FALSE(set_runtime("shuffle.track.weight", "2.5"));
	EXPECT_DOUBLE_EQ(config.get_double("shuffle", "track", "weight", nullptr), 2.5);
}

TEST_F(ConfigCommandsTest, SetRuntimeRefusesWhatTheCatalogueLacks)
{
	// A missing key, a path that goes on below a plain number, and a path with an empty segment in
	// the middle.
	for (const char *unknown : {"no_such_setting", "webserver_port.x", "eq..on"}) {
		const ret_t refused = set_runtime(unknown, "1");
		EXPECT_EQ(ret_code(refused), FAIL_PARAM) << unknown;
		EXPECT_NE(refused->get_message().find(unknown), std::string::npos) << unknown;
	}
	// A refused path must not leave its parent objects behind either, which is why "eq" is checked
	// and not just the full path.
	EXPECT_FALSE(runtime_has("no_such_setting"));
	EXPECT_FALSE(runtime_has("webserver_port"));
	EXPECT_FALSE(runtime_has("eq"));

	// These settings exist, but text cannot be converted to their type. The answer is therefore
	// FAIL with its own message and not the FAIL_PARAM of an unknown name.
	ret_t r = set_runtime("eq", "1");
	ASSERT_EQ(ret_code(r), FAIL);
	EXPECT_EQ(r->get_message(), "Unsupported config type");
	EXPECT_EQ(set_runtime("product_limitation", "[]")->get_message(), "Unsupported config type");
	r = set_runtime("a.b.c.d.e.f.g", "1");
	ASSERT_EQ(ret_code(r), FAIL);
	EXPECT_EQ(r->get_message(), "Requested JSON structure is too deep");

	// One value too few, a second value of the wrong kind, and no values at all.
	EXPECT_EQ(ret_code(run(cmds, "set_runtime", {std::string("crossfade")})), FAIL_PARAM);
	EXPECT_EQ(ret_code(run(cmds, "set_runtime", {std::string("crossfade"), true})), FAIL_PARAM);
	EXPECT_EQ(ret_code(run(cmds, "set_runtime", {})), FAIL_PARAM);
}

TEST_F(ConfigCommandsTest, SetRuntimeKeepsACredentialOutOfTheLog)
{
	test::captured_log logs;
	EXPECT_FALSE(set_runtime("soft_pair_key", "pair-4711-key"));
	EXPECT_EQ(config.get_string("soft_pair_key", nullptr), "pair-4711-key");
	const std::vector<test::captured_log::record> records = logs.records();
	// Without a record the loop below would check nothing and still pass.
	EXPECT_FALSE(records.empty());
	// Searches for a fragment of the key, so that a record showing only part of it fails too.
	for (const auto &record : records)
		EXPECT_EQ(record.text.find("4711"), std::string::npos) << record.text;
}

TEST_F(ConfigCommandsTest, ClearRuntimeBringsTheLowerValueBack)
{
	test::captured_log logs;
	EXPECT_FALSE(set_runtime("crossfade", "0"));
	EXPECT_FALSE(run(cmds, "clear_runtime", {std::string("crossfade")}));
	// The built-in value is true, so reading true again shows that the runtime "0" is gone.
	EXPECT_TRUE(config.get_bool("crossfade", nullptr));
	// Clearing is not idempotent: with no runtime value left, the second call reports that nothing
	// was found.
	EXPECT_EQ(ret_code(run(cmds, "clear_runtime", {std::string("crossfade")})), FAIL_NOT_FOUND);

	EXPECT_FALSE(set_runtime("eq.on", "1"));
	EXPECT_FALSE(run(cmds, "clear_runtime", {std::string("eq.on")}));
	EXPECT_FALSE(config.get_bool("eq", "on", nullptr));
	// The message prints the path with its two unused trailing positions left empty, hence the
	// dots after "eq.on".
	EXPECT_EQ(test::count_containing(logs, "deleting runtime config: 'eq.on..'"), 1u);

	ret_t r = run(cmds, "clear_runtime", {std::string("a.b.c.d.e.f.g")});
	ASSERT_EQ(ret_code(r), FAIL);
	EXPECT_EQ(r->get_message(), "Requested JSON structure is too deep");
	EXPECT_EQ(ret_code(run(cmds, "clear_runtime", {int32_t{1}})), FAIL_PARAM);
}

TEST_F(ConfigCommandsTest, LogCommandsAndWebserverWriteRuntime)
{
	// The command takes the log name first and the handler second, while the configuration path
	// has the handler above the log name. Off stores "warn" and on stores "info", so switching a
	// log off still lets warnings through.
	EXPECT_FALSE(run(cmds, "log_off", {std::string("playback"), std::string("console")}));
	EXPECT_EQ(config.get_string("logfilter", "console", "playback", nullptr), "warn");
	EXPECT_FALSE(run(cmds, "log_on", {std::string("playback"), std::string("file")}));
	EXPECT_EQ(config.get_string("logfilter", "file", "playback", nullptr), "info");
	EXPECT_FALSE(run(cmds, "set_log", {std::string("task"), std::string("syslog"), std::string("debug")}));
	EXPECT_EQ(config.get_string("logfilter", "syslog", "task", nullptr), "debug");
	EXPECT_EQ(ret_code(run(cmds, "set_log", {std::string("task"), std::string("syslog")})), FAIL_PARAM);

	// Only the filters the built-in configuration has, so outside commands
	// cannot grow the settings without bound; the upload to the log service
	// is never opened to debug records.
	const struct {
		const char *command;
		std::string tag, handler, severity;
	} refused[] = {
		{"log_on", "nosuchtag", "console", ""},
		{"log_on", "playback", "nosuchhandler", ""},
		{"log_off", "playback_full", "console", ""},
		{"set_log", "", "console", "info"},
		{"set_log", "task", "logcenter", "debug"},
	};
	for (const auto &c : refused) {
		// An empty severity marks the commands that take two arguments. Leaving it out keeps the
		// argument count right, so the refusal is due to the values.
		qarn_cmd_args args{c.tag, c.handler};
		if (!c.severity.empty())
			args.emplace_back(c.severity);
		EXPECT_EQ(ret_code(run(cmds, c.command, args)), FAIL_PARAM) << c.tag << " " << c.handler;
	}
	// A refused handler must not have been created as an empty object on the way.
	EXPECT_FALSE(config.get_object("logfilter", "nosuchhandler", nullptr));
	EXPECT_EQ(config.get_string("logfilter", "logcenter", "task", nullptr), "notice");
	// For this handler only the debug severity is refused; the same log can still be raised from
	// "notice" to "info".
	EXPECT_FALSE(run(cmds, "set_log", {std::string("task"), std::string("logcenter"), std::string("info")}));
	EXPECT_EQ(config.get_string("logfilter", "logcenter", "task", nullptr), "info");

	// A false on the ARGUMENT level makes the check meaningful: the command writes RUNTIME, which
	// has to win over it.
	config.set_bool(config_level::ARGUMENT, false, "webserver", nullptr);
	EXPECT_FALSE(run(cmds, "webserver", {}));
	EXPECT_TRUE(config.get_bool("webserver", nullptr));
	EXPECT_TRUE(runtime_has("webserver"));
}

} // namespace
} // namespace qarn
