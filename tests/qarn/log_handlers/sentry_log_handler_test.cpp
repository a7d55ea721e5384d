#include "qarn/health/crash_reporter.h"
#include "qarn/log_handlers/sentry_log_handler.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

namespace qarn {
namespace {

TEST(SentryLogHandler, NameStatusAndMasks)
{
	sentry_log_handler handler;
	EXPECT_STREQ(handler.get_name(), "sentry_log");
	for (uint64_t mask : handler.enabled_masks())
		EXPECT_EQ(mask, 0u);
	json_ptr status = handler.get_status();
	ASSERT_TRUE(status);
	EXPECT_STREQ(json_object_to_json_string_ext(status.get(), JSON_C_TO_STRING_PLAIN), "{}");
}

TEST(SentryLogHandler, EachRecordBecomesABreadcrumb)
{
	sentry_log_handler handler;
	log_entry warn;
	warn.tags = LOG_HTTP;
	warn.severity = log_severity::WARN;
	warn.append("slow ");
	warn.append(log_kv{"ms", int32_t{900}});
	handler.log(warn, true);
	log_entry unnamed;
	unnamed.tags = LOG_HTTP | LOG_DNS;
	unnamed.severity = log_severity::ERROR;
	unnamed.append("failed");
	handler.log(unnamed, true);
	handler.log(log_entry{}, false);

	const std::vector<crash_breadcrumb> crumbs = qarn_sentry_get_breadcrumbs();
	ASSERT_GE(crumbs.size(), 3u);
	const crash_breadcrumb *last = &crumbs[crumbs.size() - 3];
	EXPECT_EQ(last[0].message, "slow 900");
	EXPECT_EQ(last[0].category, "http");
	EXPECT_EQ(last[0].level, "warning");
	EXPECT_EQ(last[1].category, "unknown");
	EXPECT_EQ(last[1].level, "error");
	EXPECT_EQ(last[2].message, "");
	EXPECT_EQ(last[2].level, "no_severity");
}

TEST(SentryLogHandler, OnlyTheNewestBreadcrumbsAreKept)
{
	sentry_log_handler handler;
	for (int i = 0; i < 150; ++i) {
		log_entry entry;
		entry.severity = log_severity::INFO;
		entry.append(std::to_string(i));
		handler.log(entry, true);
	}
	const std::vector<crash_breadcrumb> crumbs = qarn_sentry_get_breadcrumbs();
	ASSERT_EQ(crumbs.size(), CRASH_BREADCRUMB_LIMIT);
	EXPECT_EQ(crumbs.front().message, "50");
	EXPECT_EQ(crumbs.back().message, "149");
}

} // namespace
} // namespace qarn
