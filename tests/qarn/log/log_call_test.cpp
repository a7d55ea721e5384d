/*
 * Follows a log call from the QARN_LOG macro or a log_builder to the logger that receives the
 * finished entry. Most tests put a capture_logger in place through scoped_log_state, which also
 * sets the severity masks and restores both at the end of the scope. A builder submits its entry
 * when it is destroyed, so captured entries are examined after the statement or block that built
 * them. The first and last tests use the process's default logger instead.
 */
#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/log.h"
#include "tests/qarn/log/log_capture.h"
#include "util/thread_name.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

// Moves the default logger's pending records out into a vector, which then owns them; a second
// call without new logging returns nothing.
std::vector<std::unique_ptr<log_entry>> drain_default_logger()
{
	std::vector<std::unique_ptr<log_entry>> out;
	basic_log_ctx::instance().drain([&](std::unique_ptr<log_entry> e) { out.push_back(std::move(e)); });
	return out;
}

TEST(LogState, StartsWithTheDefaultLoggerAndEveryTagEnabled)
{
	// This holds even when other tests ran earlier in the process, as long as they put the logger
	// and masks back.
	EXPECT_EQ(global_log_state.logger.load(), &basic_log_ctx::instance());
	for (const auto &mask : global_log_state.enabled_tags)
		EXPECT_EQ(mask.load(), ~uint64_t{0});
}

TEST(LogCall, BuilderWithoutPartsSubmitsNothing)
{
	capture_logger logger;
	scoped_log_state state(logger);
	{ log_builder builder(LOG_CORVO, log_severity::ERROR, QARN_FFL); }
	// The macro is enabled here, so it is the lack of parts that keeps the record from being
	// submitted.
	QARN_LOG(LOG_CORVO, log_severity::ERROR);
	EXPECT_TRUE(logger.entries.empty());
}

TEST(LogCall, RecordCarriesItsSiteAndParts)
{
	capture_logger logger;
	scoped_log_state state(logger);
	set_os_thread_name("logcall-test");
	const time_point_ns before = qarn_now();
	// Must stay directly above the QARN_LOG line, since the entry is expected to carry the line on
	// which the macro stands.
	const int line = __LINE__ + 1;
	QARN_LOG(LOG_HTTP, log_severity::WARN)
		.append_cstr("b=")
		.append_bool(true)
		.append_bool(false)
		.append_cstr(" u=")
		.append_uint(4294967295u)
		.append_kv({"k", int32_t{1}, 2})
		.append_ret(QARN_RET(FAIL_PARAM, "x"))
		.append_function([](log_builder &b) { b.append_cstr(" fn"); })
		.append_ffl(qarn_ffl{"a/b/c.cpp", "f", 7, nullptr});

	ASSERT_EQ(logger.entries.size(), 1u);
	const log_entry &e = *logger.entries[0];
	EXPECT_EQ(e.tags, LOG_HTTP);
	EXPECT_EQ(e.severity, log_severity::WARN);
	EXPECT_EQ(e.ffl.line, line);
	EXPECT_STREQ(path_basename(e.ffl.file), "log_call_test.cpp");
	EXPECT_GE(e.time, before);
	EXPECT_LE(e.time, qarn_now());
	EXPECT_EQ(e.thread, "logcall-test");
	// One part for each chained call: the appended function adds a single literal, and the number,
	// the error and the place are one part apiece.
	EXPECT_EQ(e.parts.size(), 9u);
	// The digits, the error value and "f c.cpp:7".
	EXPECT_EQ(e.bytes, 640u + 10 + 76 + 9);
	const std::string text = e.to_text();
	// The run of digits is 4294967295 followed at once by the value 1 of the key/value part, whose
	// key is not printed.
	EXPECT_TRUE(text.starts_with("b=truefalse u=42949672951[0: 'FAIL_PARAM'")) << text;
	EXPECT_TRUE(text.ends_with("] fnf c.cpp:7")) << text;
}

TEST(LogCall, ConstructorWithMessage)
{
	capture_logger logger;
	scoped_log_state state(logger);
	{ log_builder(LOG_TEST, log_severity::INFO, QARN_FFL, std::string(20, 'm')).append_cstr("!"); }
	ASSERT_EQ(logger.entries.size(), 1u);
	EXPECT_EQ(logger.entries[0]->to_text(), std::string(20, 'm') + "!");
	// 640 for the entry plus the 20 characters of the owned message; the literal "!" adds nothing.
	EXPECT_EQ(logger.entries[0]->bytes, 660u);
}

TEST(LogCall, FormattedRecordsAndDurationParts)
{
	capture_logger logger;
	scoped_log_state state(logger);
	{
		// The braces around these statements are not what submits them: each builder is a
		// temporary that ends with its own statement, so NOTICE arrives before INFO.
		log_builder::log_builder_fmt(LOG_TIMELINE, log_severity::NOTICE, QARN_FFL, "Adding %s to %d", "x", 42)
			.append_cstr(" in ")
			.append_kv(make_log_kv(2 * NS_PER_SEC));
		log_builder::log_builder_fmt(LOG_TIMELINE, log_severity::INFO, QARN_FFL, "%d%%", -1)
			.append_kv(make_log_kv(604800 * NS_PER_SEC));
	}
	ASSERT_EQ(logger.entries.size(), 2u);
	EXPECT_EQ(logger.entries[0]->severity, log_severity::NOTICE);
	EXPECT_EQ(logger.entries[0]->to_text(), "Adding x to 42 in 2.0000 seconds");
	EXPECT_EQ(logger.entries[1]->to_text(), "-1%604800.0000 seconds");
	// The key is kept in the part although the text above shows just the value.
	const log_kv &kv = std::get<log_kv>(logger.entries[0]->parts.back());
	EXPECT_STREQ(kv.key, "qarn_duration");
}

TEST(LogCall, DisabledCallBuildsAndEvaluatesNothing)
{
	capture_logger logger;
	scoped_log_state state(logger, 0);
	// All masks start at 0, so WARN with LOG_HTTP is the one combination let through.
	state.set_mask(log_severity::WARN, LOG_HTTP);
	int evaluated = 0;
	const auto counted = [&] {
		++evaluated;
		return std::string("x");
	};
	// These three miss by tag, by severity and by having no severity. The argument's side effect
	// proves that the whole chain is skipped, not just the submission.
	QARN_LOG(LOG_DNS, log_severity::WARN).append_string(counted());
	QARN_LOG(LOG_HTTP, log_severity::ERROR).append_string(counted());
	QARN_LOG(LOG_HTTP, log_severity::no_severity).append_string(counted());
	EXPECT_EQ(evaluated, 0);
	EXPECT_TRUE(logger.entries.empty());

	// One tag in common with the mask is enough: LOG_DNS is off, but LOG_HTTP matches.
	QARN_LOG(LOG_HTTP | LOG_DNS, log_severity::WARN).append_string(counted());
	EXPECT_EQ(evaluated, 1);
	EXPECT_EQ(logger.entries.size(), 1u);
}

TEST(LogCall, MacroBindsElseToTheCallersIf)
{
	capture_logger logger;
	scoped_log_state state(logger, 0);
	bool else_taken = false;
	const bool condition = true;
	// The missing braces are the point of the test. The record is disabled, so if the macro
	// expanded to an open if, the else would attach to that and set else_taken.
	if (condition)
		QARN_LOG(LOG_HTTP, log_severity::WARN).append_cstr("disabled");
	else
		else_taken = true;
	EXPECT_FALSE(else_taken);
}

TEST(LogRet, LogsTheValueWhenEnabledAndReturnsItsCode)
{
	capture_logger logger;
	scoped_log_state state(logger, 0);
	state.set_mask(log_severity::NOTICE, LOG_CORVO);

	// The value form logs success too, as the text T_OK.
	EXPECT_EQ(QARN_LOG_RET(ret_t{}, LOG_CORVO, log_severity::NOTICE), T_OK);
	ASSERT_EQ(logger.entries.size(), 1u);
	EXPECT_EQ(logger.entries[0]->to_text(), "T_OK");
	EXPECT_EQ(logger.entries[0]->parts.size(), 1u);

	// The tag is off here, the severity in the next call, and the tag again for a success; the
	// code comes back each time while the entry count stays at 1.
	EXPECT_EQ(QARN_LOG_RET(QARN_RET(FAIL_PARAM, "p"), LOG_HTTP, log_severity::NOTICE), FAIL_PARAM);
	EXPECT_EQ(QARN_LOG_RET(QARN_RET(FAIL_PARAM, "p"), LOG_CORVO, log_severity::ERROR), FAIL_PARAM);
	EXPECT_EQ(QARN_LOG_RET(ret_t{}, LOG_HTTP, log_severity::NOTICE), T_OK);
	EXPECT_EQ(logger.entries.size(), 1u);
}

TEST(LogRet, TheFailureFormLeavesSuccessUnlogged)
{
	capture_logger logger;
	scoped_log_state state(logger, 0);
	state.set_mask(log_severity::ERROR, LOG_CORVO);

	// The mask allows this record, so it is the success value itself that keeps it out of the log.
	EXPECT_EQ(QARN_LOG_FAILURE(ret_t{}, LOG_CORVO, log_severity::ERROR), T_OK);
	EXPECT_TRUE(logger.entries.empty());
	EXPECT_EQ(QARN_LOG_FAILURE(QARN_RET(FAIL_PARAM, "p"), LOG_CORVO, log_severity::ERROR), FAIL_PARAM);
	ASSERT_EQ(logger.entries.size(), 1u);
	EXPECT_NE(logger.entries[0]->to_text().find("FAIL_PARAM"), std::string::npos);
}

// Leaves every record with the builder, as a logger without room does.
class refusing_logger final : public qarn_logger_interface {
public:
	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		++calls;
		// The entry arrives by reference, and leaving it unmoved is how a logger refuses it.
		EXPECT_TRUE(entry);
	}
	int calls = 0;
};

TEST(LogCall, RefusedRecordIsDestroyedByTheBuilder)
{
	refusing_logger logger;
	scoped_log_state state(logger);
	QARN_LOG(LOG_CORVO, log_severity::ERROR).append_string(std::string(1000, 'x'));
	EXPECT_EQ(logger.calls, 1);
	// LeakSanitizer reports the record if the builder kept it alive.
}

TEST(DefaultLogger, KeepsPerThreadOrderAcrossBulks)
{
	// Empties out what earlier tests in this process left in the default logger, which would
	// otherwise upset the exact count below.
	drain_default_logger();
	ASSERT_EQ(global_log_state.logger.load(), &basic_log_ctx::instance());

	constexpr uint32_t per_thread = 250;
	const auto produce = [](const char *who) {
		for (uint32_t i = 0; i < per_thread; ++i)
			QARN_LOG(LOG_TEST, log_severity::DEBUG).append_cstr(who).append_uint(i);
	};
	std::thread other(produce, "b");
	produce("a");
	other.join();

	// Both threads are finished by now, so the drain sees all 500 records.
	const auto drained = drain_default_logger();
	ASSERT_EQ(drained.size(), 2 * per_thread);
	std::map<std::string, uint32_t> next;
	for (const auto &e : drained) {
		const std::string who = std::get<const char *>(e->parts[0]);
		// The two threads may interleave in any way, but each one's numbers must rise from 0
		// without a gap.
		EXPECT_EQ(std::get<std::string>(e->parts[1]), std::to_string(next[who])) << who;
		++next[who];
	}
	EXPECT_EQ(next["a"], per_thread);
	EXPECT_EQ(next["b"], per_thread);
	EXPECT_TRUE(drain_default_logger().empty());
}

} // namespace
} // namespace qarn
