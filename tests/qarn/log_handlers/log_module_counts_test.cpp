// The counts the running log module tells: a site's records held back once
// the site has gone quiet (told by the log thread), every count still held
// when the module ends, and the records its buffer had to drop.

#include "qarn/log_handlers/log_module.h"
#include "tests/qarn/log_handlers/recording_handler.h"
#include "tests/support/held_clocks.h"

#include <gtest/gtest.h>

#include <string>

namespace qarn {
namespace {

using test::log_app;
using test::recording_handler;

constexpr uint32_t held_back = 25;

const int flood_line = __LINE__ + 3;
void flood_site()
{
	QARN_LOG(LOG_TEST, log_severity::WARN).append_cstr("flooding");
}

void flood_and_stop()
{
	for (uint32_t i = 0; i < log_site_bound::MAX_RECORDS + held_back; ++i)
		flood_site();
}

std::string count_text(const char *took)
{
	return std::to_string(held_back) + " more records of log_module_counts_test.cpp:" + std::to_string(flood_line) +
	       " in " + took + " s were not written";
}

size_t records_with(recording_handler &rec, const std::string &part)
{
	size_t n = 0;
	for (const std::string &text : rec.texts())
		n += text.find(part) != std::string::npos;
	return n;
}

// No record of the site comes after its flood, nor of any other: the log
// thread tells the count once the interval is over, at the site's severity.
TEST(LogModuleCounts, TheLogThreadTellsTheCountOfASiteGoneQuiet)
{
	recording_handler rec("rec");
	log_app a;
	a.set_filter("rec", "test", "debug");
	a.module().add_log_handler(&rec);
	a.init();
	const test::held_clocks held;
	flood_and_stop();
	advance_clocks(log_site_bound::INTERVAL);
	ASSERT_TRUE(rec.wait_for_text(count_text("10.0")));
	for (const recording_handler::record &r : rec.records())
		if (r.text == count_text("10.0")) {
			EXPECT_EQ(r.severity, log_severity::WARN);
		}
	EXPECT_EQ(records_with(rec, "flooding"), log_site_bound::MAX_RECORDS);
}

TEST(LogModuleCounts, TheModulesEndTellsWhatIsStillHeld)
{
	recording_handler rec("rec");
	const test::held_clocks held;
	{
		log_app a;
		a.set_filter("rec", "test", "debug");
		a.module().add_log_handler(&rec);
		a.init();
		flood_and_stop();
	}
	EXPECT_EQ(records_with(rec, count_text("0.0")), 1u);
}

// Records pushed faster than the log thread reads (here before it reads at
// all) overflow the buffer: once it has caught up, one record counts
// exactly those it lost.
TEST(LogModuleCounts, ABurstThatOverflowsTheBufferIsCountedInOneRecord)
{
	constexpr uint64_t burst = 1000;
	recording_handler rec("rec");
	log_app a;
	a.set_filter("rec", "test", "debug");
	a.set_filter("rec", "corvo", "warn");
	a.module().add_log_handler(&rec);
	// The start's own records, unread and older than the burst: the first
	// that the buffer drops.
	const auto before = static_cast<uint64_t>(a.module().get_log_buffer().get_unread_count());
	for (uint64_t i = 0; i < burst; ++i) {
		auto entry = std::make_unique<log_entry>();
		entry->tags = LOG_TEST;
		entry->severity = log_severity::NOTICE;
		entry->ffl = QARN_FFL;
		entry->append("burst " + std::to_string(i));
		a.module().log(entry);
	}
	const uint64_t dropped = a.module().get_log_buffer().get_dropped_count();
	ASSERT_GT(dropped, before);
	a.init();
	ASSERT_TRUE(rec.wait_for_text("Dropped " + std::to_string(dropped) + qarn_log_buffer_interface::DROPPED_TEXT));
	EXPECT_EQ(records_with(rec, "burst "), burst - (dropped - before));
	EXPECT_EQ(records_with(rec, "Dropped "), 1u);
	for (const recording_handler::record &r : rec.records())
		if (r.text.starts_with("Dropped "))
			EXPECT_STREQ(path_basename(r.ffl.file), "log_module.cpp") << "the place that read the buffer";
}

} // namespace
} // namespace qarn
