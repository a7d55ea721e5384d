#include "qarn/log/sentry_log_handler.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

namespace qarn {
namespace {

TEST(SentryLogHandler, NameStatusAndMasks)
{
	sentry_log_handler handler;
	EXPECT_STREQ(handler.get_name(), "sentry_log");
	for (uint64_t mask : handler.enabled)
		EXPECT_EQ(mask, 0u);
	json_ptr status = handler.get_status();
	ASSERT_TRUE(status);
	EXPECT_STREQ(json_object_to_json_string_ext(status.get(), JSON_C_TO_STRING_PLAIN), "{}");
}

TEST(SentryLogHandler, HandsEveryKindOfRecordToTheCrashReporter)
{
	sentry_log_handler handler;
	log_entry unnamed;
	unnamed.tags = LOG_HTTP | LOG_DNS;
	unnamed.severity = log_severity::ERROR;
	unnamed.append(QARN_RET(FAIL_PARAM, "p"));
	handler.log(unnamed, true);
	handler.log(log_entry{}, false);
}

} // namespace
} // namespace qarn
