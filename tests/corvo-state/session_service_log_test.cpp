// The host's log entry is one log site for every line the host writes: a
// line it repeats in a loop is held to the bound, but no other line, and
// never an ERROR, is held back behind it.

#include "corvo-state/session_service.h"
#include "tests/corvo-state/recording_context.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace corvo_state::test {
namespace {

using qarn::log_severity;
using qarn::log_site_bound;
using qarn::LOG_APPLICATION;

void host_line(session_service &service, LogSeverity severity, const std::string &message)
{
	LogRequest line;
	line.set_severity(severity);
	line.set_message(message);
	recorded<LogResponse> r;
	(void)service.Log(std::move(line), r.context);
	EXPECT_TRUE(r.channel->rejections.empty());
}

size_t lines_with(const std::vector<std::string> &texts, const std::string &part)
{
	return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string &text) {
		return text.find(part) != std::string::npos;
	}));
}

TEST(HostLog, ALineTheHostRepeatsHidesNoOtherLine)
{
	const qarn::test::held_clocks held;
	qarn::test::captured_log log;
	session_service service(nullptr, {});
	constexpr uint32_t repeated = log_site_bound::MAX_RECORDS + 50;
	for (uint32_t i = 0; i < repeated; ++i)
		host_line(service, LOG_SEVERITY_INFO, "Polling the door sensor");
	host_line(service, LOG_SEVERITY_ERROR, "The door sensor is gone");
	host_line(service, LOG_SEVERITY_INFO, "Stock taken");

	const std::vector<std::string> info = log.texts(LOG_APPLICATION, log_severity::INFO);
	EXPECT_EQ(lines_with(info, "Polling the door sensor"), log_site_bound::MAX_RECORDS);
	EXPECT_EQ(lines_with(info, "Stock taken"), 1u);
	EXPECT_EQ(lines_with(log.texts(LOG_APPLICATION, log_severity::ERROR), "The door sensor is gone"), 1u);

	qarn::tell_held_log_counts();
	EXPECT_EQ(lines_with(log.texts(LOG_APPLICATION, log_severity::INFO), "50 more records of session_service.cpp:"),
		  1u)
		<< "told at the severity held back";
}

// A host that numbers or stamps its lines: each is a line of its own, all
// written; past what one interval holds the rest are counted, and once the
// interval is over the slots of the lines gone quiet take the next ones.
TEST(HostLog, LinesOfDistinctTextAreWrittenAndTheirSlotsGivenBackOnceQuiet)
{
	const qarn::test::held_clocks held;
	qarn::test::captured_log log;
	session_service service(nullptr, {});
	for (int i = 0; i < 250; ++i)
		host_line(service, LOG_SEVERITY_INFO, "Stock line " + std::to_string(i));
	host_line(service, LOG_SEVERITY_INFO, "Another");
	EXPECT_EQ(lines_with(log.texts(LOG_APPLICATION, log_severity::INFO), "Stock line "), 250u);
	EXPECT_EQ(lines_with(log.texts(LOG_APPLICATION, log_severity::INFO), "Another"), 1u);

	// A stamping host's flood: held once one interval's slots are taken.
	for (int i = 0; i < 2000; ++i)
		host_line(service, LOG_SEVERITY_INFO, "Stamped " + std::to_string(i));
	EXPECT_LT(lines_with(log.texts(LOG_APPLICATION, log_severity::INFO), "Stamped "), 1000u);
	qarn::advance_clocks(log_site_bound::INTERVAL);
	for (int i = 0; i < 400; ++i)
		host_line(service, LOG_SEVERITY_INFO, "Later " + std::to_string(i));
	EXPECT_EQ(lines_with(log.texts(LOG_APPLICATION, log_severity::INFO), "Later "), 400u);
}

} // namespace
} // namespace corvo_state::test
