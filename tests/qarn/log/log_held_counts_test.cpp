// What the log's bounds hold back: only repeats (one severity of a site,
// one caller of a site many share), and every count is told, by a teller
// when the site has gone quiet, and exactly under many writers.

#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "tests/qarn/log/log_capture.h"
#include "tests/support/held_clocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

constexpr uint32_t site_bound = log_site_bound::MAX_RECORDS;

struct counted_record {
	std::string text;
	log_severity severity;
};

// Takes records from any thread.
class counting_logger final : public qarn_logger_interface {
public:
	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		const std::lock_guard<std::mutex> lock(mutex_);
		taken_.push_back({entry->to_text(), entry->severity});
		entry.reset();
	}

	std::vector<counted_record> taken()
	{
		const std::lock_guard<std::mutex> lock(mutex_);
		return taken_;
	}

	size_t count(const std::string &part)
	{
		size_t n = 0;
		for (const counted_record &r : taken())
			n += r.text.find(part) != std::string::npos;
		return n;
	}

	// The records held back, as the counts told them.
	uint64_t counted()
	{
		uint64_t n = 0;
		const std::regex told("^(\\d+) more records of ");
		for (const counted_record &r : taken()) {
			std::smatch m;
			if (std::regex_search(r.text, m, told))
				n += std::stoull(m[1]);
		}
		return n;
	}

private:
	std::mutex mutex_;
	std::vector<counted_record> taken_;
};

// One site whatever its severity, as the host's log entry is.
void any_severity_site(log_severity severity, const std::string &text)
{
	QARN_LOG(LOG_HTTP, severity).append_string(text);
}

const int quiet_line = __LINE__ + 3;
void quiet_after_flood()
{
	QARN_LOG(LOG_HTTP, log_severity::WARN).append_cstr("soon quiet");
}

void busy_site()
{
	QARN_LOG(LOG_HTTP, log_severity::NOTICE).append_cstr("busy");
}

// One site whose callers each count apart, as many timers' or tasks' do.
void keyed_site(uint64_t caller, log_severity severity)
{
	static constinit log_keyed_bound<512> callers;
	QARN_LOG_KEYED(callers, caller, QARN_FFL, LOG_HTTP, severity).append_cstr("keyed");
}

class LogHeldCounts : public ::testing::Test {
protected:
	test::held_clocks held;
	counting_logger logger;
	scoped_log_state state{logger};
};

TEST_F(LogHeldCounts, AnErrorIsNeverHeldBackBehindRecordsOfALowerSeverity)
{
	for (uint32_t i = 0; i < site_bound + 50; ++i)
		any_severity_site(log_severity::INFO, "info line");
	any_severity_site(log_severity::ERROR, "the error");
	any_severity_site(log_severity::WARN, "the warning");
	EXPECT_EQ(logger.count("info line"), site_bound);
	EXPECT_EQ(logger.count("the error"), 1u);
	EXPECT_EQ(logger.count("the warning"), 1u);
}

// Two readers' places and the one shared site: the flooding place is held
// to its bound, the other's first refusal is written, and the count, told
// when the flood has stopped, names the place that flooded.
TEST_F(LogHeldCounts, OneReadersRefusalsHideNoOthersAndTheirCountNamesThePlace)
{
	const int flooding_line = __LINE__ + 1;
	const json_parse_error flooding{"Missing field 'volume'", R"({"data":{}})", QARN_FFL};
	const json_parse_error other{"Missing field 'paused'", R"({"data":{}})", QARN_FFL};
	for (uint32_t i = 0; i < site_bound + 100; ++i)
		flooding.log(LOG_GRAPHQL);
	other.log(LOG_GRAPHQL);
	EXPECT_EQ(logger.count("Missing field 'volume'"), site_bound);
	EXPECT_EQ(logger.count("Missing field 'paused'"), 1u);

	tell_due_log_counts();
	EXPECT_EQ(logger.count("more records"), 0u) << "the interval is not over";
	advance_clocks(log_site_bound::INTERVAL);
	tell_due_log_counts();
	const std::vector<counted_record> records = logger.taken();
	ASSERT_FALSE(records.empty());
	EXPECT_EQ(records.back().text, "100 more records of log_held_counts_test.cpp:" + std::to_string(flooding_line) +
					       " in 10.0 s were not written");
	EXPECT_EQ(records.back().severity, log_severity::ERROR);
	tell_held_log_counts();
	EXPECT_EQ(logger.count("more records"), 1u) << "each count is told once";
}

// A site that floods, then goes quiet while another keeps writing: its count
// is told by the teller once its interval is over, at its severity, and a
// restart forgets what was held.
TEST_F(LogHeldCounts, AFloodThatStopsIsToldAtItsSeverityOnceItsIntervalIsOver)
{
	for (uint32_t i = 0; i < site_bound + 7; ++i)
		quiet_after_flood();
	advance_clocks(log_site_bound::INTERVAL - NS_PER_MS);
	busy_site();
	tell_due_log_counts();
	EXPECT_EQ(logger.count("more records"), 0u);
	advance_clocks(NS_PER_MS);
	tell_due_log_counts();
	const std::vector<counted_record> records = logger.taken();
	ASSERT_EQ(logger.count("more records"), 1u);
	EXPECT_EQ(records.back().text, "7 more records of log_held_counts_test.cpp:" + std::to_string(quiet_line) +
					       " in 10.0 s were not written");
	EXPECT_EQ(records.back().severity, log_severity::WARN);

	// The interval goes on: what it holds back from here is counted afresh.
	for (int i = 0; i < 3; ++i)
		quiet_after_flood();
	restart_log_site_bounds();
	tell_held_log_counts();
	EXPECT_EQ(logger.count("more records"), 1u) << "a restart's counts are not told";
}

// Eight threads at one site while a ninth tells what is held as they write,
// from the restart on (the count of the run before is the site's still):
// every record is either written or counted, each once.
TEST_F(LogHeldCounts, ManyWritersAndATellerAtOnceLeaveTheCountExact)
{
	constexpr int threads = 8;
	constexpr int per_thread = 100000;
	std::atomic<bool> writing{true};
	std::thread teller([&] {
		while (writing.load())
			tell_held_log_counts();
	});
	std::vector<std::thread> writers;
	for (int t = 0; t < threads; ++t)
		writers.emplace_back([] {
			for (int i = 0; i < per_thread; ++i)
				busy_site();
		});
	for (std::thread &writer : writers)
		writer.join();
	writing.store(false);
	teller.join();
	tell_held_log_counts();
	EXPECT_EQ(logger.count("busy"), site_bound);
	EXPECT_EQ(logger.count("busy") + logger.counted(), uint64_t{threads} * per_thread);
}

// More keys held back at once than the table of held counts lists: each
// count is told, whether the teller finds the interval over or the player
// is freed, those the table has no room for together in one record at the
// highest severity they held back.
TEST_F(LogHeldCounts, EveryKeyHeldBackIsToldWhenMoreAreHeldThanTheTableLists)
{
	constexpr uint64_t keys = 300;
	constexpr uint32_t over = 3;
	for (const bool at_free : {false, true}) {
		SCOPED_TRACE(at_free ? "told at free" : "told once the interval is over");
		counting_logger taken;
		const scoped_log_state scoped{taken};
		for (uint64_t key = 0; key < keys; ++key)
			for (uint32_t i = 0; i < site_bound + over; ++i)
				keyed_site(key, key == keys - 1 ? log_severity::WARN : log_severity::INFO);
		if (at_free) {
			tell_held_log_counts();
		} else {
			advance_clocks(log_site_bound::INTERVAL);
			tell_due_log_counts();
		}
		const std::vector<counted_record> records = taken.taken();
		uint64_t written = 0;
		uint64_t counted = 0;
		size_t together = 0;
		for (const counted_record &r : records) {
			written += r.text == "keyed";
			if (const size_t more = r.text.find(" more records of "); more != std::string::npos)
				counted += std::stoull(r.text.substr(0, more));
			if (r.text.find("keys held back at once") != std::string::npos) {
				++together;
				EXPECT_EQ(r.severity, log_severity::WARN) << r.text;
			}
		}
		EXPECT_EQ(counted, keys * over);
		EXPECT_EQ(written + counted, keys * (site_bound + over));
		EXPECT_EQ(together, 1u);
		tell_held_log_counts();
		EXPECT_EQ(taken.taken().size(), records.size()) << "each count is told once";
	}
}

// A restart's counts are never told, nor held against the site, however
// many restarts pass: the restart bits the bound keeps wrap round.
TEST_F(LogHeldCounts, ACountOfManyRestartsBeforeIsNeverToldAsNew)
{
	for (uint32_t i = 0; i < site_bound + 9; ++i)
		quiet_after_flood();
	advance_clocks(NS_PER_MS);
	for (int i = 0; i < 256; ++i)
		restart_log_site_bounds();
	quiet_after_flood();
	EXPECT_EQ(logger.count("soon quiet"), site_bound + 1) << "a new start of the site's count";
	advance_clocks(log_site_bound::INTERVAL);
	quiet_after_flood();
	tell_held_log_counts();
	EXPECT_EQ(logger.count("more records"), 0u);
	EXPECT_EQ(logger.count("soon quiet"), site_bound + 2);
}

} // namespace
} // namespace qarn
