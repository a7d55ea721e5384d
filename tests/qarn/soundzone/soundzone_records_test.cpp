// The records' acceptance test, their stored form and the report bodies
// made from them.

#include "protos/module-data/module_data.pb.h"
#include "qarn/soundzone/device_metrics.h"
#include "qarn/soundzone/soundzone.h"
#include "qarn/soundzone/soundzone_records.h"
#include "proto-util/pack.h"
#include <google/protobuf/any.pb.h>
#include "util/json.h"

#include <json-c/json.h>
#include "util/nlohmann_json.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using json = nlohmann::json;

TEST(SoundzoneRecords, AReceivedRecordIsAcceptedByIdAndAge)
{
	const time_point_ns stored = 1000 * NS_PER_SEC;
	const struct {
		const char *stored_id;
		bool pushed;
		const char *id;
		double seconds;
		const char *refusal;
	} rows[] = {
		{"z", false, "z", 941, nullptr},
		{"z", false, "z", 939, "Data from too old"},
		{"z", true, "z", 999, "Data from too old"},
		{"z", true, "z", 1000, nullptr},
		{"z", false, "y", 2000, "Data has wrong id. Expected z, got y"},
		{"", false, "y", 5, nullptr},
		{"z", false, nullptr, 2000, "Data has no id"},
		{"z", false, "z", 0, "Data has invalid updated_at field"},
		{"z", false, "z", 1e300, nullptr},
		{"z", false, "z", -1e300, "Data from too old"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(std::to_string(row.seconds) + (row.pushed ? " pushed" : " polled"));
		ret_t r = accepts_data(row.stored_id, stored, row.pushed, row.id, row.seconds);
		if (row.refusal == nullptr) {
			EXPECT_FALSE(r) << ret_to_string(r);
		} else {
			ASSERT_TRUE(r);
			EXPECT_EQ(r->get_code(), FAIL);
			EXPECT_EQ(r->get_message().rfind(row.refusal, 0), 0u) << r->get_message();
		}
	}
}

TEST(SoundzoneRecords, TheStoredFormMapsProvidersAndChannelTypes)
{
	soundzone_records records;
	records.device = {"dev", "label", "description"};
	records.account.id = "acc";
	records.account.updated_at = -1;
	records.location.coord = {59.5, -18.25};
	records.zone.id = "zone";
	records.zone.content_provider = content_provider_id::TEST;
	records.zone.channel_type = qarn_channel_type::COLLECTION;
	records.zone.user_settings_unsynced = USER_SETTING_PLAY_FROM;
	soundzone_module_data data;
	pack_records(records, data);
	EXPECT_EQ(data.soundzone().content_provider(), ContentProviderId_TEST_REST);
	EXPECT_EQ(data.soundzone().channel_type(), PLAYBACK_SOURCE_TYPE_PLAYLIST);
	EXPECT_EQ(data.account().updated_at().seconds(), -1);
	EXPECT_EQ(data.account().updated_at().nanos(), 999999999);

	soundzone_records back;
	unpack_records(data, back);
	EXPECT_EQ(back.zone.content_provider, content_provider_id::TEST);
	EXPECT_EQ(back.zone.channel_type, qarn_channel_type::COLLECTION);
	EXPECT_EQ(back.account.updated_at, -1);
	EXPECT_EQ(back.device.label, "label");
	EXPECT_DOUBLE_EQ(back.location.coord.longitude, -18.25);
	EXPECT_EQ(back.zone.user_settings_unsynced, USER_SETTING_PLAY_FROM);

	// Values without a row read as none; the older tier flag as tier 3.
	data.mutable_soundzone()->set_content_provider(static_cast<ContentProviderId>(77));
	data.mutable_soundzone()->set_channel_type(static_cast<PlaybackSourceType>(9));
	data.mutable_account()->set_is_tier3(true);
	unpack_records(data, back);
	EXPECT_EQ(back.zone.content_provider, content_provider_id::NONE);
	EXPECT_EQ(back.zone.channel_type, qarn_channel_type::NONE);
	EXPECT_EQ(back.account.tier, 3);
}

TEST(SoundzoneRecords, PlayFromIsAddedOnlyForAnAssignedChosenChannel)
{
	const struct {
		uint64_t bits;
		const char *id;
		qarn_channel_type type;
		json expected;
	} rows[] = {
		{USER_SETTING_PLAY_FROM, "c", qarn_channel_type::COLLECTION, {{"play_from", {{"id", "c"}, {"type", "collection"}}}}},
		{USER_SETTING_PLAY_FROM | 1, "s", qarn_channel_type::SCHEDULE, {{"play_from", {{"id", "s"}, {"type", "schedule"}}}}},
		{1, "c", qarn_channel_type::COLLECTION, json::object()},
		{USER_SETTING_PLAY_FROM, "", qarn_channel_type::COLLECTION, json::object()},
		{USER_SETTING_PLAY_FROM, "c", qarn_channel_type::NONE, json::object()},
	};
	for (const auto &row : rows) {
		json_ptr body = json_make_object();
		play_from_to_json(body.get(), row.bits, row.id, row.type);
		EXPECT_EQ(json_c_to_nlohmann(body.get()), row.expected) << row.bits << " " << row.id;
	}
}

TEST(SoundzoneRecords, MetricsRoundTowardZeroAndWriteFourteenDigitTimes)
{
	EXPECT_EQ(bytes_to_mb(1572863), 1);
	EXPECT_EQ(bytes_to_mb(1048575), 0);
	EXPECT_EQ(seconds_to_minutes(89), 1);
	EXPECT_EQ(seconds_to_minutes(59.9), 0);
	EXPECT_EQ(seconds_to_minutes(-5), 0);

	device_metrics m;
	m.disk_used_mb = 7;
	m.iso8601_updated_at = 1700000000 * NS_PER_SEC;
	const json body = json_c_to_nlohmann(m.to_json().get());
	EXPECT_EQ(body, (json{{"disk_free_mb", 0},
			      {"disk_total_mb", 0},
			      {"disk_used_mb", 7},
			      {"max_cache_mb", 0},
			      {"cached_minutes", 0},
			      {"last_time_download_completed", "19700101000000"},
			      {"iso8601_updated_at", "20231114221320"},
			      {"ethernet_use_static_ip", false},
			      {"ethernet_static_ip", ""},
			      {"ethernet_dns1", ""},
			      {"ethernet_dns2", ""},
			      {"ethernet_gateway", ""},
			      {"ethernet_mask", ""},
			      {"ethernet_ip", ""}}));
}

TEST(SoundzoneRecords, TheModuleRestoresItsRecordsAndRefusesAnotherMessage)
{
	qarn_soundzone fresh;
	const json view = json_c_to_nlohmann(fresh.get_json().get());
	EXPECT_EQ(view["engine"], "none");
	EXPECT_EQ(view["channel_state"], "unknown");
	EXPECT_EQ(view["soundzone_updated_at"], "");
	EXPECT_EQ(fresh.get_soundzone_id(), "");

	soundzone_module_data data;
	data.mutable_device()->set_id_qarn("dev");
	data.mutable_soundzone()->set_id("zone");
	data.mutable_soundzone()->set_channel_id("c");
	data.mutable_soundzone()->set_content_provider(ContentProviderId_NONE);
	google::protobuf::Any any;
	ASSERT_FALSE(qarn_pack_from(any, data));
	ASSERT_FALSE(fresh.unpack_data(any));
	EXPECT_EQ(fresh.get_device_id(), "dev");
	EXPECT_EQ(fresh.get_channel_id(), "c");

	google::protobuf::Any other;
	ASSERT_FALSE(qarn_pack_from(other, auth_module_data()));
	EXPECT_EQ(ret_code(fresh.unpack_data(other)), FAIL_BAD_DATA);
	google::protobuf::Any garbage = any;
	garbage.set_value("\xff\xff\xff");
	EXPECT_EQ(ret_code(fresh.unpack_data(garbage)), FAIL_BAD_DATA);
	EXPECT_EQ(fresh.get_soundzone_id(), "zone") << "a refused entry changes nothing";

	google::protobuf::Any saved;
	ASSERT_FALSE(fresh.pack_data(&saved));
	qarn_soundzone restored;
	ASSERT_FALSE(restored.unpack_data(saved));
	EXPECT_EQ(restored.get_soundzone_id(), "zone");
	ASSERT_FALSE(restored.qarn_reset(nullptr));
	EXPECT_EQ(restored.get_device_id(), "");
}

} // namespace
} // namespace qarn
