// The bound of each log site: its records past the bound in an interval
// are only counted, and the count is told once, at the site's severity.

#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "tests/qarn/log/log_capture.h"
#include "tests/support/held_clocks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

constexpr uint32_t bound = log_site_bound::MAX_RECORDS;

// Takes records from any thread.
class locked_logger final : public qarn_logger_interface {
public:
	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		const std::lock_guard<std::mutex> lock(mutex_);
		texts.push_back(entry->to_text());
		severities.push_back(entry->severity);
		entry.reset();
	}

	std::vector<std::string> taken()
	{
		const std::lock_guard<std::mutex> lock(mutex_);
		return texts;
	}

	std::vector<std::string> texts;
	std::vector<log_severity> severities;

private:
	std::mutex mutex_;
};

// Each function is one site.
const int flood_line = __LINE__ + 3;
void flood_site(int n)
{
	QARN_LOG(LOG_HTTP, log_severity::WARN).append_string("flood " + std::to_string(n));
}

void quiet_site(int n)
{
	QARN_LOG(LOG_HTTP, log_severity::INFO).append_string("quiet " + std::to_string(n));
}

void ret_site()
{
	QARN_LOG_RET(QARN_RET(FAIL_PARAM, "refused"), LOG_HTTP, log_severity::ERROR);
}

void failure_site(const ret_t &ret)
{
	QARN_LOG_FAILURE(ret, LOG_HTTP, log_severity::ERROR);
}

// A site that many named callers share, as every task's or timer's does.
void named_site(const std::string &name)
{
	QARN_LOG_KEYED(QARN_LOG_KEYED_SITE_BOUND(4096), log_name_key(name), QARN_FFL, LOG_HTTP, log_severity::INFO)
		.append_string("named " + name);
}

size_t count_beginning(const std::vector<std::string> &texts, const std::string &start)
{
	size_t n = 0;
	for (const std::string &text : texts)
		n += text.find(start) != std::string::npos;
	return n;
}

// The scoped state starts every site afresh.
class LogSiteBound : public ::testing::Test {
protected:
	test::held_clocks held;
	locked_logger logger;
	scoped_log_state state{logger};
};

TEST_F(LogSiteBound, AFloodFromTwoThreadsGivesTheBoundAndOneCountingRecord)
{
	constexpr int per_thread = 5000;
	std::vector<std::thread> threads;
	for (int t = 0; t < 2; ++t)
		threads.emplace_back([] {
			for (int i = 0; i < per_thread; ++i)
				flood_site(i);
		});
	for (std::thread &thread : threads)
		thread.join();
	EXPECT_EQ(count_beginning(logger.taken(), "flood "), bound);
	EXPECT_EQ(count_beginning(logger.taken(), "more records"), 0u) << "told when the interval is over";

	advance_clocks(log_site_bound::INTERVAL);
	flood_site(-1);
	const std::vector<std::string> texts = logger.taken();
	ASSERT_EQ(texts.size(), bound + 2);
	EXPECT_NE(texts[bound].find(std::to_string(2 * per_thread - bound) + " more records of log_site_bound_test.cpp:" +
				    std::to_string(flood_line) + " in 10.0 s were not written"),
		  std::string::npos)
		<< texts[bound];
	EXPECT_EQ(logger.severities[bound], log_severity::WARN) << "the site's own severity";
	EXPECT_NE(texts[bound + 1].find("flood -1"), std::string::npos) << "the next interval's first record";
}

TEST_F(LogSiteBound, SitesAreCountedApartAndAQuietSiteIsUntouched)
{
	for (uint32_t i = 0; i < 2 * bound; ++i)
		flood_site(static_cast<int>(i));
	// A site at its bound every interval loses nothing.
	for (int round = 0; round < 3; ++round) {
		for (uint32_t i = 0; i < bound; ++i)
			quiet_site(static_cast<int>(i));
		advance_clocks(log_site_bound::INTERVAL);
	}
	const std::vector<std::string> texts = logger.taken();
	EXPECT_EQ(count_beginning(texts, "flood "), bound);
	EXPECT_EQ(count_beginning(texts, "quiet "), 3 * bound);
	EXPECT_EQ(count_beginning(texts, "more records"), 0u);
}

TEST_F(LogSiteBound, ResultRecordsAreBoundedAlike)
{
	for (uint32_t i = 0; i < 3 * bound; ++i) {
		ret_site();
		failure_site(QARN_RET(FAIL_LIMIT, "over"));
		failure_site({});
	}
	const std::vector<std::string> texts = logger.taken();
	EXPECT_EQ(count_beginning(texts, "refused"), bound);
	EXPECT_EQ(count_beginning(texts, "over"), bound) << "a success is no record and is not counted";
	advance_clocks(log_site_bound::INTERVAL);
	ret_site();
	failure_site(QARN_RET(FAIL_LIMIT, "over"));
	EXPECT_EQ(count_beginning(logger.taken(), std::to_string(2 * bound) + " more records of"), 2u);
}

TEST_F(LogSiteBound, AReadersRefusalsAreBoundedAlike)
{
	const json_parse_error refusal{"Missing field 'volume'", R"({"data":{}})", QARN_FFL};
	for (uint32_t i = 0; i < 3 * bound; ++i)
		refusal.log(LOG_GRAPHQL);
	EXPECT_EQ(count_beginning(logger.taken(), "Missing field 'volume'"), bound);
}

TEST_F(LogSiteBound, ARecordWhoseLevelIsOffIsNotCounted)
{
	state.set_mask(log_severity::INFO, 0);
	for (uint32_t i = 0; i < bound; ++i)
		quiet_site(static_cast<int>(i));
	state.set_mask(log_severity::INFO, ~uint64_t{0});
	for (uint32_t i = 0; i < bound; ++i)
		quiet_site(static_cast<int>(i));
	EXPECT_EQ(count_beginning(logger.taken(), "quiet "), bound);
}

// Each of many callers writes its few records (a shop's thousands of
// tasks, each scheduled at start), and the keys of callers gone quiet give
// their slots to new ones once their interval is over; one caller's flood
// is still held to the bound.
TEST_F(LogSiteBound, ManyCallersOfASharedSiteAreEachWrittenAndOnesFloodIsHeld)
{
	constexpr int callers = 2000;
	for (int round = 0; round < 3; ++round) {
		for (int i = 0; i < callers; ++i)
			for (int n = 0; n < 2; ++n)
				named_site("collection::fetch::" + std::to_string(round * callers + i));
		advance_clocks(log_site_bound::INTERVAL);
	}
	EXPECT_EQ(count_beginning(logger.taken(), "named "), size_t{3 * 2 * callers});
	for (uint32_t i = 0; i < 3 * bound; ++i)
		named_site("the flood");
	EXPECT_EQ(count_beginning(logger.taken(), "named the flood"), bound);
	EXPECT_EQ(count_beginning(logger.taken(), "more records"), 0u);
}

} // namespace
} // namespace qarn
