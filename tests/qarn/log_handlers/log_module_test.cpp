/*
 * Follows records from a log site through the per-severity tag masks and the module's buffer to
 * the log thread, which offers them to the handlers. The masks are the union of what the handlers'
 * filters enable, and each handler is then given only its own share. While no module runs, records
 * go to basic_log_ctx, a queue capped by bytes whose content a new module takes over. Delivery
 * happens on another thread, so the tests wait for a known last text before they compare, or
 * destroy the module, which drains the buffer. The masks and the logger are process-wide state
 * that the tests share.
 */
#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/log_filter.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/session/session.h"
#include "tests/qarn/log_handlers/recording_handler.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <sstream>
#include <thread>

namespace qarn {
namespace {

using test::log_app;
using test::recording_handler;

// Ordered from lowest to highest; the expected lists below rely on that order.
constexpr log_severity all_severities[] = {log_severity::DEBUG, log_severity::INFO, log_severity::NOTICE,
					   log_severity::WARN, log_severity::ERROR};

// Logs one record per severity with the text "<tag> <severity>", then a
// marker that the handler enables, and waits for the marker: the log thread
// delivers in order, so everything before it has been offered by then.
void log_each_severity_and_wait(log_tag tag, recording_handler &marker_handler, const std::string &marker)
{
	for (log_severity severity : all_severities)
		QARN_LOG(tag, severity)
			.append_string(log_tags().name_of(tag) + " " + log_severity_short_names().name_of(severity));
	// Sent with the test tag at ERROR, so the waiting handler needs a filter for "test" that lets
	// errors through, or the wait fails.
	QARN_LOG(LOG_TEST, log_severity::ERROR).append_string(marker);
	ASSERT_TRUE(marker_handler.wait_for_text(marker));
}

// Takes its own copy of the list and keeps the order of what remains.
std::vector<std::string> without(std::vector<std::string> texts, const std::string &marker)
{
	std::erase(texts, marker);
	return texts;
}

TEST(LogFilterThreshold, SettingsAgainstTheLowestSeverityTheyEnable)
{
	// The plain setting, its "_full" companion and the threshold the two give together.
	struct row {
		const char *value;
		const char *full;
		log_severity threshold;
	};
	// A full setting of exactly "true" wins over the value, so "err" with "true" gives DEBUG,
	// while "false" leaves "warn" at WARN. Alone, "true" means INFO. Names are matched exactly:
	// "WARN", "warning" and "error" enable nothing.
	const row rows[] = {
		{"debug", "", log_severity::DEBUG},
		{"info", "", log_severity::INFO},
		{"notice", "", log_severity::NOTICE},
		{"warn", "", log_severity::WARN},
		{"err", "", log_severity::ERROR},
		{"true", "", log_severity::INFO},
		{"true", "true", log_severity::DEBUG},
		{"", "true", log_severity::DEBUG},
		{"err", "true", log_severity::DEBUG},
		{"warn", "false", log_severity::WARN},
		{"", "", log_severity::no_severity},
		{"WARN", "", log_severity::no_severity},
		{"warning", "", log_severity::no_severity},
		{"noseverity", "", log_severity::no_severity},
		{"no_severity", "", log_severity::no_severity},
		{"TRUE", "", log_severity::no_severity},
		{"", "TRUE", log_severity::no_severity},
		{"error", "", log_severity::no_severity},
	};
	for (const row &r : rows)
		EXPECT_EQ(log_filter_threshold(r.value, r.full), r.threshold) << r.value << " / " << r.full;
}

TEST(LogFilterThreshold, TagListsNameEachBitLowestFirst)
{
	// Bit 1 has no name and appears as "1 << 1". The result follows bit order, not the order in
	// which the mask was put together.
	json_ptr list = tag_mask_to_json(LOG_CORVO | log_tag_bit(1) | LOG_ALBUM_IMAGE);
	EXPECT_STREQ(json_object_to_json_string_ext(list.get(), JSON_C_TO_STRING_PLAIN),
		     R"(["1 << 1","album-image","corvo"])");
}

// The table of filter settings against records, through the running module:
// each setting of logfilter.rec.playback and the severities it delivers.
TEST(LogModule, DeliversExactlyWhatEachFilterSettingEnables)
{
	// Declared before the application so that it outlives the module, which keeps a pointer to it.
	recording_handler rec("rec");
	log_app a;
	// The rows change only the playback settings, so markers still arrive in rows that enable
	// nothing.
	a.set_filter("rec", "test", "err");
	a.module().add_log_handler(&rec);
	a.init();

	struct row {
		const char *value;
		const char *full;
		std::vector<std::string> delivered;
	};
	const std::vector<row> rows = {
		{"warn", "", {"playback warn", "playback err"}},
		{"WARN", "", {}},
		{"warning", "", {}},
		{"notice", "", {"playback notice", "playback warn", "playback err"}},
		{"true", "", {"playback info", "playback notice", "playback warn", "playback err"}},
		{"true",
		 "true",
		 {"playback debug", "playback info", "playback notice", "playback warn", "playback err"}},
		{"debug",
		 "",
		 {"playback debug", "playback info", "playback notice", "playback warn", "playback err"}},
		{"err", "", {"playback err"}},
		{"noseverity", "", {}},
		{"", "", {}},
	};
	// Gives each row its own marker, so a wait cannot be satisfied by the marker of an earlier
	// row.
	int n = 0;
	for (const row &r : rows) {
		a.set_filter("rec", "playback", r.value);
		// Written for each row, even when empty; otherwise the "true" of one row would still apply
		// in the next. The single event below covers both settings.
		a.set_filter("rec", "playback_full", r.full);
		a.config_changed("logfilter.rec.playback");
		// Drops what earlier rows delivered, so that the comparison sees this row alone.
		rec.clear();
		const std::string marker = "marker " + std::to_string(n++);
		log_each_severity_and_wait(LOG_PLAYBACK, rec, marker);
		EXPECT_EQ(without(rec.texts(), marker), r.delivered) << r.value << " / " << r.full;
	}
	a.module().remove_log_handler(&rec);
}

TEST(LogModule, PublishesTheUnionAndEachHandlerGetsOnlyItsOwn)
{
	recording_handler first("first");
	recording_handler second("second");
	log_app a;
	a.set_filter("first", "select", "warn");
	a.set_filter("second", "select", "true");
	a.set_filter("second", "dns", "err");
	a.set_filter("first", "test", "err");
	a.set_filter("second", "test", "err");
	a.module().add_log_handler(&first);
	a.module().add_log_handler(&second);
	a.init();

	// The union: INFO and up for select, ERROR for dns; nothing for corvo.
	EXPECT_EQ(global_log_state.enabled_tags[size_t(log_severity::DEBUG)].load() & LOG_SELECT, 0u);
	// The first handler wants select only from WARN up; this bit is set on behalf of the second,
	// whose "true" means INFO.
	EXPECT_NE(global_log_state.enabled_tags[size_t(log_severity::INFO)].load() & LOG_SELECT, 0u);
	EXPECT_EQ(global_log_state.enabled_tags[size_t(log_severity::WARN)].load() & LOG_DNS, 0u);
	EXPECT_NE(global_log_state.enabled_tags[size_t(log_severity::ERROR)].load() & LOG_DNS, 0u);
	EXPECT_FALSE(log_enabled(LOG_CORVO, log_severity::ERROR));

	log_each_severity_and_wait(LOG_SELECT, second, "m1");
	log_each_severity_and_wait(LOG_DNS, second, "m2");
	// The second handler having seen the marker does not prove that the first has, so each is
	// waited for before its texts are read.
	ASSERT_TRUE(first.wait_for_text("m2"));
	// The info and notice records were built for the second handler's sake, yet they must not
	// reach this one.
	EXPECT_EQ(without(without(first.texts(), "m1"), "m2"),
		  (std::vector<std::string>{"select warn", "select err"}));
	EXPECT_EQ(without(without(second.texts(), "m1"), "m2"),
		  (std::vector<std::string>{"select info", "select notice", "select warn", "select err", "dns err"}));

	a.module().remove_log_handler(&first);
	a.module().remove_log_handler(&second);
}

TEST(LogModule, WithoutFiltersNothingIsBuilt)
{
	log_app a;
	a.init();
	// There is one mask per severity, and a zero mask leaves no tag enabled at that severity.
	for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
		EXPECT_EQ(global_log_state.enabled_tags[s].load(), 0u) << s;
}

TEST(LogModule, RecordsBeforeInitAreDeliveredAfterItAndTheThreadDrainsOnShutdown)
{
	// Lives outside the inner block, because its texts are read after the application has been
	// destroyed.
	recording_handler rec("rec");
	constexpr int count = 200;
	{
		log_app a;
		a.set_filter("rec", "audio", "info");
		a.module().add_log_handler(&rec);
		// The thread waits for qarn_init; the records gather in the buffer.
		// More records than a site's bound: built by hand.
		for (int i = 0; i < count; ++i)
			log_builder(LOG_AUDIO, log_severity::INFO, QARN_FFL).append_string("r" + std::to_string(i));
		EXPECT_TRUE(rec.records().empty());
		// At least, not exactly: the module may have put records of its own into the buffer.
		EXPECT_GE(a.module().get_log_buffer().get_unread_count(), count);
		// Destroyed without qarn_init: the destructor lets the thread go and
		// it delivers every unread record before it ends.
	}
	// Needs no wait, since the destructor has already let the log thread finish.
	std::vector<std::string> texts = rec.texts();
	// Keeps only the numbered records, so that the module's own messages do not disturb the count.
	std::erase_if(texts, [](const std::string &t) { return !t.starts_with("r"); });
	ASSERT_EQ(texts.size(), size_t{count});
	for (int i = 0; i < count; ++i)
		EXPECT_EQ(texts[i], "r" + std::to_string(i));
	// The module is gone: log sites go to the default logger again.
	EXPECT_EQ(global_log_state.logger.load(), &basic_log_ctx::instance());
}

// The host's handler as the module owns it, handing each record to one the
// test keeps beyond the module's end.
class forwarding_handler final : public qarn_log_handler_interface {
public:
	explicit forwarding_handler(recording_handler &to) : to_(to) {}
	// Must match the "console" key under which the test sets the filter, as filters are looked up
	// by handler name.
	const char *get_name() const override { return "console"; }
	void log(const log_entry &entry, bool running) override { to_.log(entry, running); }
	json_ptr get_status() override { return nullptr; }

private:
	// Not owned; the target has to outlive the module that owns this handler.
	recording_handler &to_;
};

// Every record written before the module ends reaches every handler, the
// initial one (the host's) too, its own last words included: also when the
// start failed before the module's init, so that its thread had not yet
// delivered anything.
TEST(LogModule, DestructionDeliversEverythingToEveryHandlerTheInitialOneToo)
{
	constexpr int count = 50;
	// In the second pass qarn_init is not called, so the thread is still waiting and delivery is
	// left entirely to the destructor.
	for (const bool initialised : {true, false}) {
		SCOPED_TRACE(initialised ? "initialised" : "ended before its init");
		// Both recorders sit outside the block below, so they survive the application and can be
		// read after its end.
		recording_handler host("console");
		recording_handler rec("rec");
		{
			const thread_role_scope app_thread{thread_role::APPLICATION};
			test::mask_guard masks;
			qarn_application_setup setup;
			qarn_register(setup.modules, session_module_descriptor);
			qarn_register(setup.modules, log_module_descriptor);
			setup.log_handler_factory = [&](qarn_application *app) {
				test::clear_default_filters(app->get_config());
				for (const char *handler : {"console", "rec"})
					app->get_config().set_string(config_level::RUNTIME, "info", "logfilter", handler,
								     "corvo", nullptr);
				return std::make_unique<forwarding_handler>(host);
			};
			// Declared last in the block and therefore destroyed first, while the setup and the
			// mask guard still exist.
			auto app = new_application(setup);
			app->find<qarn_log_module>()->add_log_handler(&rec);
			if (initialised) {
				ASSERT_FALSE(app->find<qarn_log_module>()->qarn_init(app.get()));
			}
			for (int i = 0; i < count; ++i)
				QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_string("r" + std::to_string(i));
		}
		for (recording_handler *handler : {&host, &rec}) {
			SCOPED_TRACE(handler->get_name());
			std::vector<std::string> texts = handler->texts();
			// Calling back() on an empty list would be undefined, so the test stops here if
			// nothing arrived.
			ASSERT_FALSE(texts.empty());
			// Checked before the filtering below, which removes this line because it does not
			// start with "r".
			EXPECT_EQ(texts.back(), "Shutting down logging thread");
			std::erase_if(texts, [](const std::string &t) { return !t.starts_with("r"); });
			// An ASSERT, because the loop after it indexes the list up to count.
			ASSERT_EQ(texts.size(), size_t{count});
			for (int i = 0; i < count; ++i)
				EXPECT_EQ(texts[i], "r" + std::to_string(i));
		}
	}
}

TEST(LogModule, PreStartRecordsThatTheInitialHandlerEnablesAreTakenOver)
{
	test::mask_guard masks;
	// The process starts with every mask set and the default logger queueing.
	for (auto &mask : global_log_state.enabled_tags)
		mask.store(~uint64_t{0});
	// Precondition for the rest: with a module still installed, the records below would not go to
	// the default queue.
	ASSERT_EQ(global_log_state.logger.load(), &basic_log_ctx::instance());
	// Of the five early records, the console filter "notice" for corvo accepts the two notices and
	// the warning. The debug record is too low, and the playback error has a tag that the console
	// does not enable.
	QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("early notice 1");
	QARN_LOG(LOG_CORVO, log_severity::DEBUG).append_cstr("early debug");
	QARN_LOG(LOG_PLAYBACK, log_severity::ERROR).append_cstr("early playback error");
	// Joined at once, so the record has to survive the end of the thread that wrote it.
	std::thread([] { QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("early other thread"); }).join();
	QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("early notice 2");

	recording_handler rec("rec");
	qarn_application_setup setup;
	qarn_register(setup.modules, session_module_descriptor);
	qarn_register(setup.modules, log_module_descriptor);
	// Borrowed: the factory hands ownership of the handler to the application and keeps only this
	// pointer for the checks.
	recording_handler *console = nullptr;
	setup.log_handler_factory = [&](qarn_application *app) {
		// The filters are read when the handler is registered.
		test::clear_default_filters(app->get_config());
		app->get_config().set_string(config_level::RUNTIME, "notice", "logfilter", "console", "corvo",
					     nullptr);
		app->get_config().set_string(config_level::RUNTIME, "notice", "logfilter", "console", "test",
					     nullptr);
		auto handler = std::make_unique<recording_handler>("console");
		console = handler.get();
		return handler;
	};
	auto app = new_application(setup);
	auto &module = *app->find<qarn_log_module>();
	// A handler registered later does not get what the initial one refused.
	app->get_config().set_string(config_level::RUNTIME, "debug", "logfilter", "rec", "playback", nullptr);
	// Its debug filter for playback would accept the early playback error, so an empty list at the
	// end proves that the record was refused at takeover and not kept for later handlers.
	module.add_log_handler(&rec);
	ASSERT_FALSE(module.qarn_init(app.get()));
	// Logged after the early records were taken over. Once it arrives, they have been offered too.
	QARN_LOG(LOG_TEST, log_severity::NOTICE).append_cstr("now");
	ASSERT_TRUE(console->wait_for_text("now"));

	const std::vector<std::string> texts = console->texts();
	std::vector<std::string> early;
	for (const std::string &text : texts)
		if (text.starts_with("early"))
			early.push_back(text);
	// Per thread in queue order; the other thread's record may come anywhere.
	std::erase(early, "early other thread");
	// The list also shows that the early debug record and the playback error are absent.
	EXPECT_EQ(early, (std::vector<std::string>{"early notice 1", "early notice 2"}));
	EXPECT_NE(std::find(texts.begin(), texts.end(), "early other thread"), texts.end());
	EXPECT_TRUE(rec.texts().empty());
	module.remove_log_handler(&rec);
}

TEST(LogModule, RemovingAnUnknownHandlerWarnsWithItsName)
{
	recording_handler rec("rec");
	// Never added to the module.
	recording_handler stranger("stranger");
	log_app a;
	a.set_filter("rec", "corvo", "warn");
	a.module().add_log_handler(&rec);
	a.init();
	// The warning is itself a record with the corvo tag, and so reaches the handler that is still
	// registered.
	a.module().remove_log_handler(&stranger);
	ASSERT_TRUE(rec.wait_for_text("log handler 'stranger' being removed not found"));
	a.module().remove_log_handler(&rec);
	// Removed: no longer called, and its masks no longer count.
	EXPECT_FALSE(log_enabled(LOG_CORVO, log_severity::WARN));
}

TEST(LogModule, EntrySizeFollowsTheConfigurationButTheBufferSizeDoesNot)
{
	recording_handler rec("rec");
	log_app a;
	a.set_filter("rec", "corvo", "info");
	a.module().add_log_handler(&rec);
	a.init();
	// Read before the setting changes, as this is the limit that stays in force.
	const uint32_t buffer_limit = a.config().get_int("log_buffer_max_bytes", nullptr);

	a.config().set_int(config_level::RUNTIME, 1000, "log_buffer_max_entry_size", nullptr);
	a.config().set_int(config_level::RUNTIME, 5000, "log_buffer_max_bytes", nullptr);
	a.config_changed("log_buffer_max_entry_size");
	a.config_changed("log_buffer_max_bytes");
	// Longer than the new limit of 1000. The result is cut to 1000 characters with the 11 of
	// "Truncated: " included, which leaves 989 for the text.
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_string(std::string(3000, 'x'));
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("done");
	ASSERT_TRUE(rec.wait_for_text("done"));
	// Stays empty if nothing was truncated, and then the size check fails.
	std::string cut;
	for (const std::string &text : rec.texts())
		if (text.starts_with("Truncated: "))
			cut = text;
	EXPECT_EQ(cut.size(), 1000u);
	EXPECT_TRUE(cut.starts_with("Truncated: xxx"));
	// Not resized: far more than 5000 bytes of records are still held.
	for (int i = 0; i < 20; ++i)
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("filler");
	// Records remain in the buffer after delivery. Holding more than 5000 bytes shows that the
	// smaller size was not applied, and the next check shows that the old limit still is.
	EXPECT_GT(a.module().get_log_buffer().get_bytes(), 5000u);
	EXPECT_LE(a.module().get_log_buffer().get_bytes(), buffer_limit);
	a.module().remove_log_handler(&rec);
}

TEST(LogModule, ARefusedRecordBecomesAnEmergencyLine)
{
	log_app a;
	a.init();
	// After this the buffer takes no more records, which forces the refusal.
	a.module().get_log_buffer().shutdown();
	auto entry = std::make_unique<log_entry>();
	entry->tags = LOG_HTTP;
	entry->append("lost ");
	entry->append(log_kv{"n", int32_t{7}});
	// The capture spans only the one call, so the exact comparison sees no other output.
	testing::internal::CaptureStderr();
	a.module().log(entry);
	const std::string err = testing::internal::GetCapturedStderr();
	// The tag supplies the name in brackets, and the key/value pair adds only its value: "lost "
	// and 7, without the "n".
	EXPECT_EQ(err, "*Emergency* [http] lost 7\n");
	EXPECT_TRUE(entry) << "a refused record stays with the caller";
}

TEST(LogModule, FailedTrackNotice)
{
	recording_handler rec("rec");
	log_app a;
	a.set_filter("rec", "corvo", "notice");
	a.module().add_log_handler(&rec);
	a.init();
	const qarn_ffl place{"src/engine/pump.cpp", "pump", 42, nullptr};
	// Kind 1 is written as "PlayFrom"; 7 has no name and is written as "undefined".
	for (int32_t kind : {1, 7}) {
		ASSERT_FALSE(a.module().qarn_event_handler(
			a.app.get(), qarn_event{PLAYBACK_FAILED_TRACK, qarn_now(), place,
						qarn_event_failed_track{"FAIL_DECODE", "t1", "Song", kind}}));
	}
	const std::string expected = "Failed track: FAIL_DECODE, t1, Song, PlayFrom, at:" + place.to_string();
	ASSERT_TRUE(rec.wait_for_text(expected));
	ASSERT_TRUE(rec.wait_for_text("Failed track: FAIL_DECODE, t1, Song, undefined, at:" + place.to_string()));
	a.module().remove_log_handler(&rec);
}

TEST(LogModule, StatusViewAndFilterTable)
{
	recording_handler rec("rec");
	log_app a;
	a.set_filter("rec", "dns", "warn");
	a.module().add_log_handler(&rec);
	a.init();

	json_ptr status = a.module().get_json();
	// Returns a pointer borrowed from the enclosing object, so status must outlive each use. A
	// missing key is reported with its name and gives null.
	const auto member = [](json_object *obj, const char *key) {
		json_object *out = nullptr;
		EXPECT_TRUE(json_object_object_get_ex(obj, key, &out)) << key;
		return out;
	};
	json_object *filter = member(status.get(), "log_filter");
	// A "warn" filter also enables everything above it, so dns is listed under "err" but not under
	// "notice".
	EXPECT_STREQ(json_object_to_json_string_ext(member(filter, "err"), JSON_C_TO_STRING_PLAIN), R"(["dns"])");
	EXPECT_STREQ(json_object_to_json_string_ext(member(filter, "notice"), JSON_C_TO_STRING_PLAIN), "[]");
	json_object *handlers = member(status.get(), "log_handlers");
	json_object *own = member(member(member(handlers, "rec"), "enabled"), "warn");
	EXPECT_STREQ(json_object_to_json_string_ext(own, JSON_C_TO_STRING_PLAIN), R"(["dns"])");
	EXPECT_NE(member(handlers, "console"), nullptr);
	EXPECT_TRUE(json_object_get_boolean(member(status.get(), "initialized")));
	EXPECT_TRUE(json_object_get_boolean(member(status.get(), "thread_running")));
	EXPECT_NE(member(status.get(), "default_logger_dropped"), nullptr);

	std::ostringstream html;
	a.module().get_logfilter_html(html);
	const std::string page = html.str();
	EXPECT_TRUE(page.starts_with("<table class='table'><thead><tr><th>Name</th><th>console</th><th>rec</th>"
				     "</tr></thead><tbody><tr><td>album-image</td>"));
	// The form's id joins handler and tag, and its script call must carry the same id. "selected"
	// sits on Warn because that is the filter set for rec and dns.
	EXPECT_NE(page.find("<td><form id='log_type_rec_dns'><input type='hidden' name='action' value='set_log'>"
			    "<input type='hidden' name='log_name' value='dns'><input type='hidden' name='handler' "
			    "value='rec'><select name='severity' onchange='return AJAXPostCMD(\"log_type_rec_dns\");'>"
			    "<option value='noseverity'>No severity</option><option value='debug' >Debug</option> "
			    "<option value='info' style='text-color:green;' >Info</option><option value='notice' "
			    "style='text-color:yellow;' >Notice</option><option value='warn' style='text-color:orange;' "
			    "selected>Warn</option><option value='err' style='text-color:red;' >Error</option>"
			    "</select></form></td>\n"),
		  std::string::npos);
	EXPECT_TRUE(page.ends_with("</tr></tbody></table>"));
	a.module().remove_log_handler(&rec);
}

// Records made while no log module runs stay bounded; what does not fit is
// counted.
TEST(BasicLogCtx, CapsTheQueueAndCountsWhatItDrops)
{
	// Room for four records of one character each.
	basic_log_ctx queue(4 * (log_entry::BASE_BYTES + 1));
	// The fourth record fills the cap exactly and is still taken. An accepted entry is moved out
	// and leaves null, while a refused one stays with the caller.
	for (int i = 0; i < 10; ++i) {
		auto entry = std::make_unique<log_entry>();
		entry->append(std::to_string(i));
		queue.log(entry);
		EXPECT_EQ(entry == nullptr, i < 4) << i;
	}
	EXPECT_EQ(queue.get_dropped_count(), 6u);
	EXPECT_EQ(queue.get_queued_bytes(), 4 * (log_entry::BASE_BYTES + 1));

	std::vector<std::string> drained;
	// Drain passes on ownership of each record, oldest first, and gives their bytes back to the
	// cap.
	queue.drain([&](std::unique_ptr<log_entry> e) { drained.push_back(e->to_text()); });
	EXPECT_EQ(drained, (std::vector<std::string>{"0", "1", "2", "3"}));
	EXPECT_EQ(queue.get_queued_bytes(), 0u);
	// Room again once drained.
	auto entry = std::make_unique<log_entry>();
	entry->append("again");
	queue.log(entry);
	EXPECT_FALSE(entry);
}

TEST(BasicLogCtx, ManyThreadsNeverOvershootTheCap)
{
	// Room for 100 records of one character, against 8000 attempts from eight threads.
	basic_log_ctx queue(100 * (log_entry::BASE_BYTES + 1));
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 1000; ++i) {
				auto entry = std::make_unique<log_entry>();
				entry->append("x");
				queue.log(entry);
			}
		});
	for (auto &t : threads)
		t.join();
	// Counted after the joins, so no thread can add a record during the drain.
	size_t held = 0;
	queue.drain([&](std::unique_ptr<log_entry>) { ++held; });
	// Exactly 100: the threads together neither exceed the cap nor leave room unused, and the
	// other 7900 must appear in the dropped count.
	EXPECT_EQ(held, 100u);
	EXPECT_EQ(queue.get_dropped_count(), 8000u - 100u);
}

} // namespace
} // namespace qarn
