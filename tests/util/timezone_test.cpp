/*
 * Checks that qarn_timezone starts at UTC, takes on a zone loaded by name, and goes back to UTC
 * with an error when a name does not load. Two tests put counting_source in cctz's source hook to
 * see which names ask for zone data.
 */
#include "util/timezone.h"

#include "util/internal_zone_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace qarn;

namespace {

// 2014-08-02 13:21:52 UTC, summer time in Europe.
const auto aug_2_clock = std::chrono::system_clock::from_time_t(1406985712);

int offset_hours(const cctz::time_zone &zone)
{
	// Integer division drops part hours, so offsets such as +05:30 are checked in seconds instead.
	return zone.lookup(aug_2_clock).offset / 3600;
}

// Records the names that reach the built-in source while it is in place.
class counting_source {
public:
	counting_source() : previous_(cctz_extension::zone_info_source_factory)
	{
		cctz_extension::zone_info_source_factory = factory;
	}
	~counting_source() { cctz_extension::zone_info_source_factory = previous_; }

	// Static because the hook takes a plain function, which has no object to write to. The list
	// outlives each counting_source, so a test clears it first.
	static std::vector<std::string> names;

private:
	static std::unique_ptr<cctz::ZoneInfoSource> factory(
		const std::string &name,
		const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string &)> &fallback)
	{
		names.push_back(name);
		// Passes the request on, so zones still load while the names are recorded.
		return internal_zone_source_factory(name, fallback);
	}

	cctz_extension::ZoneInfoSourceFactory previous_;
};

std::vector<std::string> counting_source::names;

} // namespace

TEST(TimeZoneModule, IsUtcUntilAZoneLoads)
{
	qarn_timezone tz;
	EXPECT_EQ(tz.get_time_zone(), cctz::utc_time_zone());

	EXPECT_EQ(tz.set_olson("America/Sao_Paulo"), nullptr);
	EXPECT_EQ(tz.get_time_zone().name(), "America/Sao_Paulo");
	EXPECT_EQ(offset_hours(tz.get_time_zone()), -3);
}

TEST(TimeZoneModule, NameThatDoesNotLoadFallsBackToUtc)
{
	qarn_timezone tz;
	ASSERT_EQ(tz.set_olson("Asia/Tokyo"), nullptr);
	ASSERT_EQ(offset_hours(tz.get_time_zone()), 9);

	for (const char *bad : {"Mars/Olympus_Mons", "asia/tokyo", ""}) {
		testing::internal::CaptureStderr();
		const ret_t ret = tz.set_olson(bad);
		// Ends the capture; the next round could not start another while this one is open.
		testing::internal::GetCapturedStderr();
		ASSERT_NE(ret, nullptr) << bad;
		EXPECT_EQ(ret->get_code(), FAIL);
		EXPECT_EQ(ret->get_message(), "Failed to load timezone '" + std::string(bad) + "'");
		EXPECT_EQ(tz.get_time_zone(), cctz::utc_time_zone()) << bad;
	}

	// A later good name loads as if nothing had happened.
	EXPECT_EQ(tz.set_olson("Asia/Tokyo"), nullptr);
	EXPECT_EQ(offset_hours(tz.get_time_zone()), 9);
}

TEST(TimeZoneModule, NamesCctzKnowsItselfNeverReachTheSource)
{
	counting_source source;
	counting_source::names.clear();
	qarn_timezone tz;
	EXPECT_EQ(tz.set_olson("UTC"), nullptr);
	EXPECT_EQ(tz.set_olson("Fixed/UTC+05:30:00"), nullptr);
	EXPECT_EQ(tz.get_time_zone().lookup(aug_2_clock).offset, 5 * 3600 + 30 * 60);
	EXPECT_TRUE(counting_source::names.empty());
}

TEST(TimeZoneModule, SameNameTwiceReadsTheDataAtMostOnce)
{
	// Another test of this program may have loaded the zone already, so
	// only the second call is sure not to reach the source.
	counting_source source;
	counting_source::names.clear();
	qarn_timezone tz;
	EXPECT_EQ(tz.set_olson("Australia/Eucla"), nullptr);
	const size_t reads = counting_source::names.size();
	EXPECT_LE(reads, 1u);
	EXPECT_EQ(tz.set_olson("Australia/Eucla"), nullptr);
	// cctz keeps loaded zones for the whole process, so the second load adds no name, whether the
	// first added one or none.
	EXPECT_EQ(counting_source::names.size(), reads);
	EXPECT_EQ(tz.get_time_zone().lookup(aug_2_clock).offset, 8 * 3600 + 45 * 60);
}
