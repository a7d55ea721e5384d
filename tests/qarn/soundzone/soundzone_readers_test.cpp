// The zone's REST replies (zone, location, account, device) with each field
// the loaders read given another type, null, a number out of range or
// nothing: the player lives and the record is taken or refused with at most
// one record of the log.

#include "tests/qarn/soundzone/soundzone_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/json_field_variants.h"

#include <gtest/gtest.h>

// The test programs are built as one unit: names of their own.
namespace qarn::soundzone_readers {
namespace {

using json = nlohmann::json;

class SoundzoneReaders : public test::soundzone_fixture {
protected:
	// The records at WARN and above of the load itself: what the channels
	// a record names go on to fetch (from a back end that serves none of
	// them) is theirs.
	static std::vector<std::string> warnings(test::captured_log &log)
	{
		std::vector<std::string> found;
		for (const test::captured_log::record &record : log.records()) {
			const std::string_view file = record.ffl.file != nullptr ? record.ffl.file : "";
			const bool fetched = file.find("qarn/request/") != std::string_view::npos ||
					     file.find("qarn_task.cpp") != std::string_view::npos;
			if (record.severity >= log_severity::WARN && !fetched)
				found.push_back(record.text.substr(0, 160));
		}
		return found;
	}

	// Each variant of the record handed to load (the reply already read
	// whole), after the world's records were loaded: each adds at most one
	// record to those of the record as the world holds it (whose refused
	// settings are told one a setting).
	template <typename Load>
	void each_variant(const json &record, const std::vector<std::string> &fields, Load load)
	{
		load_all();
		size_t base = 0;
		{
			json_ptr parsed = json_parse_string(record.dump());
			test::captured_log log;
			static_cast<void>(load(parsed.get()));
			settle();
			base = warnings(log).size();
		}
		for (const test::json_variant &variant : test::field_variants(record, fields)) {
			SCOPED_TRACE(variant.label);
			json_ptr parsed = json_parse_string(variant.text);
			if (!parsed)
				continue;
			test::captured_log log;
			const ret_t result = load(parsed.get());
			settle();
			EXPECT_LE(warnings(log).size(), base + 1) << variant.text << " " << ret_to_string(result) << "\n"
						  << testing::PrintToString(warnings(log));
		}
		EXPECT_EQ(zone->get_device_id(), test::DEVICE_ID);
	}
};

TEST_F(SoundzoneReaders, ZoneReply)
{
	json record = test::zone_world()["zones"][test::ZONE_ID]["record"];
	record["id"] = test::ZONE_ID;
	// A collection the loopback back end does not serve: a schedule would
	// be fetched again on each load, and the fetches' failures told.
	record["play_from"] = {{"id", "coll-1"}, {"type", "collection"}};
	each_variant(record,
		     {"/id", "/iso8601_updated_at", "/name", "/device", "/account", "/content_provider", "/short_id",
		      "/access_code", "/display_url", "/play_from", "/play_from/id", "/play_from/type", "/settings",
		      "/settings/default_volume", "/settings/crossfade", "/feature_flags"},
		     [&](json_object *parsed) { return zone->load_soundzone_json(parsed, false); });
}

TEST_F(SoundzoneReaders, LocationReply)
{
	json record = test::zone_world()["locations"]["loc-1"];
	record["id"] = "loc-1";
	each_variant(record,
		     {"/id", "/iso8601_updated_at", "/name", "/postal_code", "/address", "/city", "/state", "/iso_country",
		      "/timezone", "/coordinates", "/coordinates/lat", "/coordinates/lon", "/settings", "/settings/mono"},
		     [&](json_object *parsed) { return zone->load_location_json(parsed, false); });
}

TEST_F(SoundzoneReaders, AccountReply)
{
	json record = test::zone_world()["accounts"]["acc-1"]["record"];
	record["id"] = "acc-1";
	each_variant(record,
		     {"/id", "/iso8601_updated_at", "/business_name", "/business_type", "/demo", "/settings",
		      "/settings/proxy_server"},
		     [&](json_object *parsed) { return zone->load_account_json(parsed, false); });
}

TEST_F(SoundzoneReaders, DeviceReply)
{
	const json record = test::zone_world()["devices"][test::DEVICE_ID]["record"];
	each_variant(record, {"/label", "/description", "/settings", "/settings/eq"}, [&](json_object *parsed) {
		zone->load_device_json(parsed);
		return ret_t{};
	});
}

} // namespace
} // namespace qarn::soundzone_readers
