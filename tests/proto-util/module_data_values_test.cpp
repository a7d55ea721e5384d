#include "proto-util/module_data_values.h"
#include "proto-util/time_convert.h"

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <limits>

using namespace qarn;

TEST(TimeConvert, ExactBothWays)
{
	constexpr int64_t max = std::numeric_limits<int64_t>::max();
	constexpr int64_t min = std::numeric_limits<int64_t>::min();
	const struct {
		int64_t ns;
		int64_t ts_seconds;
		int32_t ts_nanos;
		int64_t d_seconds;
		int32_t d_nanos;
	} cases[] = {
		{0, 0, 0, 0, 0},
		{90'500'000'000, 90, 500000000, 90, 500000000},
		{1, 0, 1, 0, 1},
		{-1, -1, 999999999, 0, -1},
		{-1'500'000'000, -2, 500000000, -1, -500000000},
		// A raise without a deadline stores the greatest time point.
		{max, 9223372036, 854775807, 9223372036, 854775807},
		{min, -9223372037, 145224192, -9223372036, -854775808},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ns);
		google::protobuf::Timestamp ts;
		to_timestamp(c.ns, ts);
		EXPECT_EQ(ts.seconds(), c.ts_seconds);
		EXPECT_EQ(ts.nanos(), c.ts_nanos);
		EXPECT_EQ(from_timestamp(ts), c.ns);

		google::protobuf::Duration d;
		to_duration(c.ns, d);
		EXPECT_EQ(d.seconds(), c.d_seconds);
		EXPECT_EQ(d.nanos(), c.d_nanos);
		EXPECT_EQ(from_duration(d), c.ns);
	}
}

TEST(TimeConvert, DamagedValuesSaturate)
{
	google::protobuf::Timestamp ts;
	ts.set_seconds(int64_t{1} << 62);
	EXPECT_EQ(from_timestamp(ts), std::numeric_limits<int64_t>::max());
	ts.set_seconds(-(int64_t{1} << 62));
	EXPECT_EQ(from_timestamp(ts), std::numeric_limits<int64_t>::min());
	ts.set_seconds(9223372036);
	ts.set_nanos(999999999);
	EXPECT_EQ(from_timestamp(ts), std::numeric_limits<int64_t>::max());

	EXPECT_EQ(from_timestamp(google::protobuf::Timestamp{}), 0);
	EXPECT_EQ(from_duration(google::protobuf::Duration{}), 0);
}

TEST(ModuleDataValues, UndeclaredNumbersFallBack)
{
	for (int v : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 1000}) {
		SCOPED_TRACE(v);
		EXPECT_EQ(play_order_or_unknown(v), v == 0 || v == 1 || v == 3 ? v : PLAY_ORDER_UNKNOWN);
		EXPECT_EQ(ondemand_or_none(v), v >= 1 && v <= 3 ? v : 0);
		EXPECT_EQ(bitrate_or_na(v), v >= 1 && v <= 4 ? v : 0);
		EXPECT_EQ(content_provider_or_none(v), v >= 1 && v <= 5 ? v : 0);
		EXPECT_EQ(source_type_or_unknown(v), v == 1 || v == 2 ? v : 0);
		EXPECT_EQ(playback_order_or_auto(v), v >= 1 && v <= 3 ? v : 0);
		EXPECT_EQ(scrobble_status_or_pending(v), v == 1 || v == 2 ? v : 0);
		EXPECT_EQ(transition_reason_or_unknown(v), v >= 0 && v <= 6 ? v : 6);
	}
}

TEST(ModuleDataValues, CollectionTypeAndTier)
{
	EXPECT_EQ(collection_type_from_data("tesselmark"), "station");
	EXPECT_EQ(collection_type_from_data("playlist"), "playlist");
	EXPECT_EQ(collection_type_from_data("Tesselmark"), "Tesselmark");
	EXPECT_EQ(collection_type_from_data(""), "");

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	soundzone_module_data_account_data account;
	EXPECT_EQ(account_tier_from_data(account), 0);
	account.set_is_tier3(true);
	EXPECT_EQ(account_tier_from_data(account), 3);
	account.set_tier(1);
	EXPECT_EQ(account_tier_from_data(account), 1);
	account.set_is_tier3(false);
	account.set_tier(3);
	EXPECT_EQ(account_tier_from_data(account), 3);
#pragma GCC diagnostic pop
}

TEST(ModuleDataValues, RecurrenceRuleKeepsItsInterval)
{
	rrule_values rule;
	rule.by_day = 2;
	rule.freq = 5;
	rule.interval = 300;
	rule.start_hour = 23;
	rule.start_minute = 59;
	rule.start_second = 58;
	rule.duration = 90000;

	rrule_data stored;
	rrule_to_data(rule, stored);
	rrule_data parsed;
	ASSERT_TRUE(parsed.ParseFromString(stored.SerializeAsString()));
	EXPECT_EQ(parsed.interval(), 300u);
	EXPECT_EQ(rrule_from_data(parsed), rule);

	// Out-of-range indexes would reach past the name lists.
	rrule_data damaged;
	damaged.set_by_day(8);
	damaged.set_freq(-1);
	damaged.set_interval(4000000000u);
	damaged.set_duration(4000000000u);
	const rrule_values read = rrule_from_data(damaged);
	EXPECT_EQ(read.by_day, 0);
	EXPECT_EQ(read.freq, 0);
	EXPECT_EQ(read.interval, 4000000000u);
	EXPECT_EQ(read.duration, std::numeric_limits<int32_t>::max());
	EXPECT_EQ(rrule_from_data(rrule_data{}).interval, 0u);
}
