#include "qarn/timeline/timezone_module.h"

#include "util/internal_zone_source.h"
#include "tests/support/captured_log.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace qarn;

namespace {

// 2014-08-02 13:21:52 UTC, summer time in Europe.
const auto aug_2 = std::chrono::system_clock::from_time_t(1406985712);

int offset_hours(const cctz::time_zone &zone)
{
	return zone.lookup(aug_2).offset / 3600;
}

// Records the names that reach the built-in source while it is in place.
class counting_source {
public:
	counting_source() : previous_(cctz_extension::zone_info_source_factory)
	{
		cctz_extension::zone_info_source_factory = factory;
	}
	~counting_source() { cctz_extension::zone_info_source_factory = previous_; }

	static std::vector<std::string> names;

private:
	static std::unique_ptr<cctz::ZoneInfoSource> factory(
		const std::string &name,
		const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string &)> &fallback)
	{
		names.push_back(name);
		return internal_zone_source_factory(name, fallback);
	}

	cctz_extension::ZoneInfoSourceFactory previous_;
};

std::vector<std::string> counting_source::names;

} // namespace

TEST(TimeZoneModule, IsUtcUntilAZoneLoads)
{
	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	qarn_timezone tz;
	EXPECT_FALSE(tz.has_zone());
	EXPECT_EQ(tz.get_olson(), "");
	EXPECT_EQ(tz.get_time_zone(), cctz::utc_time_zone());

	EXPECT_EQ(tz.set_olson("America/Sao_Paulo"), nullptr);
	EXPECT_TRUE(tz.has_zone());
	EXPECT_EQ(tz.get_olson(), "America/Sao_Paulo");
	EXPECT_EQ(offset_hours(tz.get_time_zone()), -3);
}

// A refused name never turns the device into UTC while it claims a zone:
// the zone in force stays, and the view says which name failed.
TEST(TimeZoneModule, NameThatDoesNotLoadKeepsTheZoneInForce)
{
	test::captured_log logs;
	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	qarn_timezone tz;
	testing::internal::CaptureStderr();
	ret_t ret = tz.set_olson("Mars/Olympus_Mons");
	testing::internal::GetCapturedStderr();
	ASSERT_NE(ret, nullptr);
	EXPECT_FALSE(tz.has_zone());
	EXPECT_EQ(tz.get_time_zone(), cctz::utc_time_zone());

	ASSERT_EQ(tz.set_olson("Asia/Tokyo"), nullptr);
	for (const char *bad : {"Mars/Olympus_Mons", "asia/tokyo", ""}) {
		logs.clear();
		testing::internal::CaptureStderr();
		ret = tz.set_olson(bad);
		testing::internal::GetCapturedStderr();
		ASSERT_NE(ret, nullptr) << bad;
		EXPECT_EQ(ret->get_code(), FAIL);
		EXPECT_EQ(ret->get_message(), "Failed to load timezone '" + std::string(bad) + "'");
		EXPECT_TRUE(tz.has_zone()) << bad;
		EXPECT_EQ(tz.get_olson(), "Asia/Tokyo") << bad;
		EXPECT_EQ(offset_hours(tz.get_time_zone()), 9) << bad;
		ASSERT_EQ(logs.texts(LOG_CORVO, log_severity::ERROR).size(), 1u) << bad;

		json_ptr view = tz.get_json();
		EXPECT_EQ(json_get_string(view.get(), "olson"), "Asia/Tokyo");
		EXPECT_EQ(json_get_string(view.get(), "failed_olson"), bad);
	}

	// A later good name loads as if nothing had happened.
	EXPECT_EQ(tz.set_olson("Europe/Stockholm"), nullptr);
	EXPECT_EQ(offset_hours(tz.get_time_zone()), 2);
	EXPECT_EQ(json_get_object(tz.get_json().get(), "failed_olson"), nullptr);
}

TEST(TimeZoneModule, ViewShowsNowInTheZoneAndInUtc)
{
	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	qarn_timezone tz;
	json_ptr view = tz.get_json();
	const std::string local = json_get_string(view.get(), "now_local");
	const std::string utc = json_get_string(view.get(), "now_utc");
	// Without a zone the two differ by the prefix only (unless a second
	// passed between the two readings).
	EXPECT_EQ(utc.rfind("UTC:", 0), 0u) << utc;
	EXPECT_EQ(utc.size(), local.size() + 4);
	EXPECT_GT(json_get_double(view.get(), "realtime_now", 0), 0);
}

TEST(TimeZoneModule, NamesCctzKnowsItselfNeverReachTheSource)
{
	counting_source source;
	counting_source::names.clear();
	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	qarn_timezone tz;
	EXPECT_EQ(tz.set_olson("UTC"), nullptr);
	EXPECT_EQ(tz.set_olson("Fixed/UTC+05:30:00"), nullptr);
	EXPECT_EQ(tz.get_time_zone().lookup(aug_2).offset, 5 * 3600 + 30 * 60);
	EXPECT_TRUE(counting_source::names.empty());
}

TEST(TimeZoneModule, SameNameTwiceReadsTheDataAtMostOnce)
{
	// Another test of this program may have loaded the zone already, so
	// only the second call is sure not to reach the source.
	counting_source source;
	counting_source::names.clear();
	// The zone module belongs to the application thread, which the test is.
	const thread_role_scope app_thread{thread_role::APPLICATION};
	qarn_timezone tz;
	EXPECT_EQ(tz.set_olson("Australia/Eucla"), nullptr);
	const size_t reads = counting_source::names.size();
	EXPECT_LE(reads, 1u);
	EXPECT_EQ(tz.set_olson("Australia/Eucla"), nullptr);
	EXPECT_EQ(counting_source::names.size(), reads);
	EXPECT_EQ(tz.get_time_zone().lookup(aug_2).offset, 8 * 3600 + 45 * 60);
}
