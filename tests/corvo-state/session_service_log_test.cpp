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

} // namespace
} // namespace corvo_state::test
