// The zone, location, account and device records loaded from the loopback
// back end and pushed: what each applies and when one is refused.

#include "qarn/channel_db/channel_collection.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/log/log_secrets.h"
#include "util/string.h"
#include "util/time_parse.h"
#include "tests/qarn/soundzone/soundzone_fixture.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

using json = nlohmann::json;
using test::DEVICE_ID;
using test::ZONE_ID;

class SoundzoneLoadTest : public test::soundzone_fixture {
protected:
	json_ptr record(const json &value) { return nlohmann_to_json_c(value); }

	// The zone record as the back end holds it, with changes.
	json zone_record(const json &changes = json::object())
	{
		json r = test::zone_world()["zones"][ZONE_ID]["record"];
		r["id"] = ZONE_ID;
		r.merge_patch(changes);
		return r;
	}

	ret_t command(const char *name, qarn_cmd_args args)
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		EXPECT_EQ(def.flags, CMD_ON_APP_THREAD | CMD_FROM_PUSHER) << name;
		ret_t result = QARN_RET(FAIL, "the command did not answer");
		def.handler(std::move(args), [&result](const ret_t &r) { result = r; });
		settle();
		return result;
	}

	test::task_script sign_in_runs;
};

TEST_F(SoundzoneLoadTest, APolledZoneDrivesTheConfigurationTheChannelAndTheLocationAndAccountPolls)
{
	test::captured_log logs;
	sign_in();
	EXPECT_EQ(zone->get_device_id(), DEVICE_ID);
	EXPECT_EQ(zone->get_location_id(), "loc-1");
	ASSERT_FALSE(run(qarn_soundzone::POLL_SOUNDZONE));

	const std::vector<test::backend_request> gets = received("GET", "/sound_zones/zone%201%2Fa");
	ASSERT_EQ(gets.size(), 1u) << "the id goes into the path percent-encoded";
	EXPECT_EQ(gets[0].header("authorization"), std::string("Bearer ") + test::TOKEN);
	EXPECT_TRUE(gets[0].problems.empty());

	const soundzone_records r = zone->get_records();
	EXPECT_EQ(r.zone.name, "Shop floor");
	EXPECT_EQ(r.zone.short_id, "SF1");
	EXPECT_EQ(r.zone.remote_access_code, "4711");
	// The code opens the web interface: masked in every later record.
	std::string logged = "typed 4711 at the door";
	EXPECT_TRUE(redact_log_text(logged));
	EXPECT_EQ(logged, "typed [REDACTED] at the door");
	EXPECT_EQ(r.zone.display_url, "https://display.example/sf1");
	EXPECT_EQ(r.zone.updated_at, parse_iso8601_utc("2026-12-01T10:00:00Z"));
	EXPECT_EQ(r.account.id, "acc-1");
	EXPECT_EQ(r.zone.content_provider, content_provider_id::VADURID);
	EXPECT_EQ(count(CONTENT_PROVIDER_CHANGED), 1u);

	// The channel reaches the channel store's recent channels.
	EXPECT_EQ(zone->get_channel_id(), "sched-1");
	EXPECT_EQ(zone->get_channel_type(), 1);
	EXPECT_EQ(r.zone.channel_id_hash, fnv1a_32_cstr("sched-1"));
	ASSERT_FALSE(store->get_recent_channels().records().empty());
	EXPECT_EQ(store->get_recent_channels().records().front().channel_id, "sched-1");
	EXPECT_EQ(count(PLAYBACK_SOURCE_CHANGED), 1u);
	EXPECT_EQ(count(UPDATE_SOUNDZONE), 1u);
	EXPECT_EQ(r.zone.user_settings_unsynced, 0u) << "the back end's choice is not sent back";

	// The settings level holds what a zone may set; the seed is clamped.
	const qarn_config &config = app->get_config();
	EXPECT_TRUE(config.get_bool("crossfade", nullptr, false));
	EXPECT_TRUE(config.get_bool("feature_flags", "new_queue", nullptr, false));
	EXPECT_EQ(config.get_string("api_host", nullptr), "");
	EXPECT_EQ(test::count_containing(logs, "Setting 'api_host' from sound zone refused"), 1u);
	EXPECT_EQ(config.get_int("playback_volume", nullptr, -1), 100);
	EXPECT_TRUE(error_set->are_errors_loaded()) << "the zone's error list was synced";

	// The zone's load asked for the location and account, whose records
	// bring the time zone and the account's settings, and put the device.
	EXPECT_EQ(received("GET", "/locations/loc-1").size(), 1u);
	EXPECT_EQ(received("GET", "/accounts/acc-1").size(), 1u);
	EXPECT_EQ(received("PUT", "/devices/dev-1").size(), 1u);
	EXPECT_EQ(timezone->get_olson(), "Europe/Stockholm");
	EXPECT_EQ(zone->get_time_zone_name(), "Europe/Stockholm");
	EXPECT_EQ(zone->get_iso_country(), "SE");
	EXPECT_DOUBLE_EQ(zone->get_location_latitude(), 59.33);
	EXPECT_TRUE(config.get_bool("mono", nullptr, false));
	EXPECT_EQ(zone->get_account_name(), "Corner shop");
	EXPECT_TRUE(zone->is_demo());
	EXPECT_EQ(config.get_string("proxy_server", nullptr), "");
	EXPECT_EQ(count(L_UPDATE_LOCATION), 1u);
	EXPECT_EQ(count(L_UPDATE_ACCOUNT), 1u);
	EXPECT_EQ(test::count_containing(logs, test::TOKEN), 0u) << "the token is never logged";
}

TEST_F(SoundzoneLoadTest, ARefusedPollKeepsTheRecordsAndTellsTheSignIn)
{
	load_all();
	add_task("auth::authenticate", sign_in_runs, 3600 * test::SEC, 10 * test::SEC);
	backend->script({{"service", "auth"}, {"method", "GET"}, {"path", "/sound_zones/zone%201%2Fa"}, {"status", 403}});
	EXPECT_TRUE(run(qarn_soundzone::POLL_SOUNDZONE));
	EXPECT_EQ(auth->reasons.back(), REASON_NO_SOUNDZONE);
	EXPECT_EQ(zone->get_soundzone_id(), ZONE_ID);
	EXPECT_EQ(zone->get_channel_id(), "sched-1");
	backend->script({{"service", "auth"}, {"method", "GET"}, {"path", "/locations/loc-1"}, {"status", 403}});
	EXPECT_TRUE(run(qarn_soundzone::POLL_LOCATION));
	EXPECT_EQ(tm->get_concrete_task("auth::authenticate")->next_run, clock.steady + 15 * test::SEC);
	EXPECT_EQ(zone->get_iso_country(), "SE");

	// A location without a time zone keeps the zone's; with none stored the
	// load says so.
	json location = test::zone_world()["locations"]["loc-1"];
	location.erase("timezone");
	location["id"] = "loc-1";
	EXPECT_FALSE(zone->load_location_json(record(location).get(), false));
	EXPECT_EQ(zone->get_time_zone_name(), "Europe/Stockholm");
	EXPECT_TRUE(zone->load_soundzone_json(record(zone_record({{"device", nullptr}})).get(), false));
	EXPECT_EQ(zone->get_time_zone_name(), "") << "a refused zone takes its time zone along";
	json_ptr again = nlohmann_to_json_c({{"principal", DEVICE_ID}, {"keys", {{"SoundZone", ZONE_ID}, {"Location", "loc-1"}}}});
	zone->load_auth_json(again.get());
	ret_t missing = zone->load_location_json(record(location).get(), false);
	ASSERT_TRUE(missing);
	EXPECT_EQ(missing->get_code(), FAIL_MISS_DATA);
	EXPECT_EQ(missing->get_message(), "Timezone data missing from location");
	EXPECT_EQ(zone->get_location_name(), "Main street") << "the rest of the record is applied";
}

TEST_F(SoundzoneLoadTest, ARecordIsAcceptedByItsIdAndTime)
{
	load_all();
	const time_point_ns stored = zone->get_records().zone.updated_at;
	const struct {
		const char *time;
		bool pushed;
		bool accepted;
	} rows[] = {
		{"2026-12-01T09:59:01Z", false, true}, {"2026-12-01T09:58:59Z", false, false},
		{"2026-12-01T09:59:59Z", true, false}, {"2026-12-01T10:00:00Z", true, true},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.time);
		ret_t r = zone->load_soundzone_json(record(zone_record({{"iso8601_updated_at", row.time}})).get(),
						    row.pushed);
		EXPECT_EQ(!r, row.accepted) << ret_to_string(r);
		EXPECT_EQ(zone->get_records().zone.updated_at, row.accepted ? parse_iso8601_utc(row.time) : stored);
		ASSERT_FALSE(zone->load_soundzone_json(record(zone_record()).get(), true));
	}
	EXPECT_EQ(ret_code(zone->load_soundzone_json(record(zone_record({{"iso8601_updated_at", nullptr}})).get(), false)),
		  FAIL_BAD_DATA);
	ret_t other = zone->load_location_json(record({{"id", "loc-2"}, {"iso8601_updated_at", "2027-01-01T00:00:00Z"}}).get(), true);
	ASSERT_TRUE(other);
	EXPECT_NE(other->get_message().find("Data has wrong id. Expected loc-1, got loc-2"), std::string::npos);
	ret_t timeless = zone->load_account_json(record({{"id", "acc-1"}}).get(), true);
	ASSERT_TRUE(timeless);
	EXPECT_EQ(timeless->get_message(), "Data has invalid updated_at field");
	for (const char *bad : {"[]", "\"text\"", "null"}) {
		json_ptr value = json_parse_string(std::string(bad));
		EXPECT_TRUE(zone->load_soundzone_json(value.get(), true)) << bad;
		EXPECT_TRUE(zone->load_location_json(value.get(), true)) << bad;
		zone->load_device_json(value.get());
	}
}

TEST_F(SoundzoneLoadTest, AZoneOfANewPairingIsTakenAndTheDeviceSignsInAgain)
{
	load_all();
	add_task("auth::authenticate", sign_in_runs, 3600 * test::SEC, 10 * test::SEC);
	fired.clear();
	// The load's own record asked for the location poll just now: the
	// pushed one comes a while later, or its poll waits out the pacing.
	clock.advance(qarn_task_manager_interface::PACED_GAP);
	json pushed = zone_record({{"id", "zone-2"}, {"name", "Back room"}, {"iso8601_updated_at", "2026-01-01T00:00:00Z"},
				   {"play_from", {{"id", "coll-9"}, {"type", "collection"}}}});
	ASSERT_FALSE(zone->load_soundzone_json(record(pushed).get(), true));
	settle();
	EXPECT_EQ(zone->get_soundzone_id(), "zone-2");
	EXPECT_EQ(zone->get_soundzone_name(), "Back room");
	EXPECT_EQ(zone->get_channel_id(), "coll-9");
	EXPECT_EQ(count(SOUNDZONE_ID_CHANGED), 1u);
	EXPECT_EQ(count(PLAYBACK_SOURCE_CHANGED), 1u);
	EXPECT_EQ(sign_in_runs.runs, 1) << "the new zone's location comes with a new sign-in";

	// Another zone's record that does not name this device stays refused.
	EXPECT_TRUE(zone->load_soundzone_json(record(zone_record({{"id", "zone-3"}, {"device", "dev-9"}})).get(), true));
	EXPECT_EQ(zone->get_soundzone_id(), "zone-2");
}

TEST_F(SoundzoneLoadTest, AZoneThatNoLongerNamesTheDeviceEmptiesTheRecords)
{
	load_all();
	fired.clear();
	ret_t r = zone->load_soundzone_json(record(zone_record({{"device", ""}, {"iso8601_updated_at", "2026-12-02T00:00:00Z"}})).get(), false);
	ASSERT_TRUE(r);
	settle();
	EXPECT_EQ(r->get_message(), "Soundzone auth failed");
	const soundzone_records records = zone->get_records();
	EXPECT_EQ(records.zone.id, "");
	EXPECT_EQ(records.zone.channel_id, "");
	EXPECT_EQ(records.location.id, "");
	EXPECT_EQ(records.account.id, "");
	EXPECT_EQ(records.device.id_qarn, DEVICE_ID);
	EXPECT_EQ(records.zone.updated_at, parse_iso8601_utc("2026-12-02T00:00:00Z"));
	EXPECT_EQ(count(PLAYBACK_SOURCE_CHANGED), 1u);
	EXPECT_EQ(count(UPDATE_SOUNDZONE), 1u);
	EXPECT_EQ(auth->reasons.back(), REASON_NO_DEVICE_ID);
}

TEST_F(SoundzoneLoadTest, TheBackEndsChannelWaitsWhileTheDevicesChoiceIsUnsent)
{
	load_all();
	const struct {
		json play_from;
		const char *channel;
		int32_t type;
	} rows[] = {
		{{{"id", "sched-1"}, {"type", "collection"}}, "sched-1", 2},
		{{{"id", "other"}, {"type", "playlist"}}, "sched-1", 2},
		{nullptr, "sched-1", 2},
		{{{"id", "coll-4"}, {"type", "collection"}}, "coll-4", 2},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.play_from.dump());
		ASSERT_FALSE(zone->load_soundzone_json(record(zone_record({{"play_from", row.play_from}})).get(), true));
		EXPECT_EQ(zone->get_channel_id(), row.channel);
		EXPECT_EQ(zone->get_channel_type(), row.type);
	}
	settle();
	// A channel chosen on the device is not overwritten before the back end
	// took it: the first put does not get through.
	backend->script({{"service", "auth"}, {"method", "PUT"}, {"path", "/sound_zones/zone%201%2Fa"}, {"status", 503}});
	fired.clear();
	ASSERT_FALSE(command("set_play_from", {std::string("sched-7"), std::string("schedule"), std::optional<bool>(),
					      std::optional<int32_t>(), std::optional<std::string>(),
					      std::optional<std::string>()}));
	EXPECT_EQ(count(PLAYBACK_SOURCE_CHANGED), 1u);
	EXPECT_EQ(zone->get_records().zone.user_settings_syncing, USER_SETTING_PLAY_FROM);
	EXPECT_EQ(received("PUT", "/sound_zones/zone%201%2Fa").size(), 1u);
	ASSERT_FALSE(zone->load_soundzone_json(record(zone_record()).get(), true));
	EXPECT_EQ(zone->get_channel_id(), "sched-7");

	// The next put sends the choice, and its reply (the back end took it
	// over) clears the bits.
	ASSERT_FALSE(run(qarn_soundzone::PUT_SOUNDZONE));
	const std::vector<test::backend_request> puts = received("PUT", "/sound_zones/zone%201%2Fa");
	ASSERT_EQ(puts.size(), 2u);
	EXPECT_EQ(json::parse(puts[1].body), (json{{"play_from", {{"id", "sched-7"}, {"type", "schedule"}}}}));
	EXPECT_EQ(puts[1].header("x-api-version"), "11");
	EXPECT_TRUE(puts[1].problems.empty()) << puts[1].problems.front();
	const soundzone_records after = zone->get_records();
	EXPECT_EQ(after.zone.user_settings_unsynced | after.zone.user_settings_syncing, 0u);
	EXPECT_EQ(after.zone.channel_id, "sched-7");
	EXPECT_FALSE(run(qarn_soundzone::PUT_SOUNDZONE));
	EXPECT_EQ(received("PUT", "/sound_zones/zone%201%2Fa").size(), 2u) << "nothing left to send";
}

TEST_F(SoundzoneLoadTest, AFailedPutKeepsTheChoiceAndTheRetrySendsItWithTheNextOne)
{
	load_all();
	backend->script({{"service", "auth"}, {"method", "PUT"}, {"path", "/sound_zones/zone%201%2Fa"}, {"status", 503}});
	ASSERT_FALSE(zone->assign_channel("sched-2", qarn_channel_type::SCHEDULE, clock.wall));
	settle();
	ASSERT_EQ(received("PUT", "/sound_zones/zone%201%2Fa").size(), 1u) << "the assignment puts the zone";
	EXPECT_EQ(zone->get_records().zone.user_settings_syncing, USER_SETTING_PLAY_FROM);
	ASSERT_FALSE(zone->assign_channel("coll-3", qarn_channel_type::COLLECTION, clock.wall));
	EXPECT_EQ(ret_code(zone->assign_channel("coll-3", qarn_channel_type::COLLECTION, clock.wall)), FAIL_ALREADY_SET);
	ASSERT_FALSE(run(qarn_soundzone::PUT_SOUNDZONE));
	const std::vector<test::backend_request> puts = received("PUT", "/sound_zones/zone%201%2Fa");
	ASSERT_EQ(puts.size(), 2u);
	EXPECT_EQ(json::parse(puts[1].body), (json{{"play_from", {{"id", "coll-3"}, {"type", "collection"}}}}));
	EXPECT_EQ(zone->get_channel_id(), "coll-3");
}

TEST_F(SoundzoneLoadTest, ThePlayFromCommandChecksItsTypeAndHandsTheTrackToACollection)
{
	load_all();
	for (const char *type : {"playlist", ""}) {
		ret_t r = command("set_play_from", {std::string("x"), std::string(type), std::optional<bool>(),
						     std::optional<int32_t>(), std::optional<std::string>(),
						     std::optional<std::string>()});
		ASSERT_TRUE(r);
		EXPECT_EQ(r->get_message(), std::string("Unknown type:") + type);
	}
	EXPECT_EQ(zone->get_channel_id(), "sched-1");
	ASSERT_FALSE(command("set_play_from", {std::string("sched-1"), std::string("schedule"), std::optional<bool>(),
					      std::optional<int32_t>(), std::optional<std::string>(),
					      std::optional<std::string>()}))
		<< "the assigned channel is a success";
	ASSERT_FALSE(command("set_play_from",
			     {std::string("coll-5"), std::string("collection"), std::optional<bool>(true),
			      std::optional<int32_t>(3), std::optional<std::string>("t-3"), std::optional<std::string>("snap")}));
	EXPECT_EQ(zone->get_channel_id(), "coll-5");
	EXPECT_EQ(fake(MODULE_PLAYBACK).resumes, 1) << "immediate resumes playback";
	auto channel = store->get_channel("coll-5");
	ASSERT_TRUE(channel);
	auto *collection_channel = dynamic_cast<qarn_channel_collection *>(channel.get());
	ASSERT_NE(collection_channel, nullptr);
	ASSERT_TRUE(collection_channel->get_pending_request().has_value());
	EXPECT_EQ(collection_channel->get_pending_request()->track->track_id, "t-3");
	EXPECT_EQ(collection_channel->get_pending_request()->snapshot, "snap");
	ret_t bad = command("test_set_content_provider", {int32_t(4)});
	EXPECT_EQ(ret_code(bad), FAIL_PARAM);
	ASSERT_FALSE(command("test_set_content_provider", {int32_t(6)}));
	EXPECT_EQ(zone->get_content_provider(), 6);
}

TEST_F(SoundzoneLoadTest, ASignInWithoutAZoneForgetsTheZoneAndTheDeviceRecordSetsItsLevel)
{
	load_all();
	json_ptr other_location = nlohmann_to_json_c({{"principal", DEVICE_ID}, {"keys", {{"SoundZone", ZONE_ID}, {"Location", "loc-2"}}}});
	zone->load_auth_json(other_location.get());
	EXPECT_EQ(zone->get_records().location.updated_at, 0);
	EXPECT_NE(zone->get_records().zone.updated_at, 0);
	json_ptr no_zone = nlohmann_to_json_c({{"principal", DEVICE_ID}, {"keys", json::object()}});
	zone->load_auth_json(no_zone.get());
	EXPECT_EQ(zone->get_soundzone_id(), "");
	json_ptr broken = nlohmann_to_json_c({{"keys", 3}});
	zone->load_auth_json(broken.get());
	EXPECT_EQ(zone->get_device_id(), DEVICE_ID);

	zone->load_device_json(record({{"label", "Till 3"}, {"settings", {{"eq", json::object()}, {"webserver", true}}}}).get());
	EXPECT_EQ(zone->get_device_label(), "Till 3");
	EXPECT_FALSE(app->get_config().get_bool("webserver", nullptr, false));
	EXPECT_TRUE(app->get_config().level_has_key(config_level::DEVICE, "eq"));
}

TEST_F(SoundzoneLoadTest, TheEventsScheduleTheTasksTheyConcern)
{
	load_all();
	const auto next = [&](const char *task) { return tm->get_concrete_task(task)->next_run; };
	const auto deliver = [&](qarn_event event) { return zone->qarn_event_handler(app.get(), event); };

	// A reconnected push channel polls the three records after one delay.
	ASSERT_FALSE(deliver({WEBSOCKET_FORCE_POLL, clock.wall, QARN_FFL, {}}));
	const time_point_ns polled = next(qarn_soundzone::POLL_SOUNDZONE);
	EXPECT_EQ(next(qarn_soundzone::POLL_LOCATION), polled);
	EXPECT_EQ(next(qarn_soundzone::POLL_ACCOUNT), polled);
	EXPECT_GE(polled, clock.steady);
	EXPECT_LE(polled, clock.steady + 3600 * test::SEC);
	// A poll due sooner keeps its time: a newly paired device's first load
	// is not put off by the push channel connecting.
	ASSERT_FALSE(tm->run_in(qarn_soundzone::POLL_LOCATION, NS_PER_MS, QARN_FFL));
	ASSERT_FALSE(deliver({WEBSOCKET_FORCE_POLL, clock.wall, QARN_FFL, {}}));
	EXPECT_EQ(next(qarn_soundzone::POLL_LOCATION), clock.steady + NS_PER_MS);

	// Going offline asks for nothing; a track that failed for good asks
	// for metrics unless they went out within the minute.
	const time_point_ns metrics = next(qarn_soundzone::POST_DEVICE_METRICS);
	ASSERT_FALSE(deliver({APP_ONLINE_STATE_CHANGED, clock.wall, QARN_FFL, false}));
	ASSERT_FALSE(deliver({L_PREFETCH_DID_FAIL, clock.wall, QARN_FFL, qarn_event_prefetch_failed{false, "t"}}));
	ASSERT_FALSE(deliver({CONFIG_CHANGED, clock.wall, QARN_FFL, qarn_event_config_key{"crossfade"}}));
	EXPECT_EQ(next(qarn_soundzone::POST_DEVICE_METRICS), metrics);
	clock.advance(120 * test::SEC);
	ASSERT_FALSE(deliver({L_PREFETCH_DID_FAIL, clock.wall, QARN_FFL, qarn_event_prefetch_failed{true, "t"}}));
	EXPECT_EQ(next(qarn_soundzone::POST_DEVICE_METRICS), clock.steady + NS_PER_MS);
	settle();
	clock.advance(59 * test::SEC);
	const time_point_ns after = next(qarn_soundzone::POST_DEVICE_METRICS);
	ASSERT_FALSE(deliver({L_PREFETCH_DID_FAIL, clock.wall, QARN_FFL, qarn_event_prefetch_failed{true, "t"}}));
	EXPECT_EQ(next(qarn_soundzone::POST_DEVICE_METRICS), after) << "the metrics went out 59 s ago";
}

// The push channel's Welcome draws its forced poll within the hour; the
// pairing and the zone record that follow it still poll within seconds, or
// a new box would wait that hour for its zone, location and account.
TEST_F(SoundzoneLoadTest, AForcedPollsDrawPutsOffNoPairingNorZoneRecord)
{
	load_all();
	const auto next = [&](const char *task) { return tm->get_concrete_task(task)->next_run; };
	const auto deliver = [&](qarn_event event) { return zone->qarn_event_handler(app.get(), event); };
	clock.advance(60 * test::SEC);
	ASSERT_FALSE(deliver({WEBSOCKET_FORCE_POLL, clock.wall, QARN_FFL, {}}));
	const time_point_ns soon = clock.steady + qarn_task_manager_interface::PACED_GAP;
	ASSERT_FALSE(deliver({PAIRING_COMPLETE, clock.wall, QARN_FFL, {}}));
	EXPECT_LE(next(qarn_soundzone::POLL_SOUNDZONE), soon);
	ASSERT_FALSE(deliver({UPDATE_SOUNDZONE, clock.wall, QARN_FFL, {}}));
	EXPECT_LE(next(qarn_soundzone::POLL_LOCATION), soon);
	EXPECT_LE(next(qarn_soundzone::POLL_ACCOUNT), soon);
}

// A push channel that connects (or welcomes) again and again must not have
// the nearest of many draws poll the three hosts at once.
TEST_F(SoundzoneLoadTest, RepeatedForcedPollsDrawOnceUntilThePollFallsDue)
{
	load_all();
	const auto next = [&](const char *task) { return tm->get_concrete_task(task)->next_run; };
	const auto force = [&] { return zone->qarn_event_handler(app.get(), {WEBSOCKET_FORCE_POLL, clock.wall, QARN_FFL, {}}); };
	ASSERT_FALSE(force());
	const time_point_ns polled = next(qarn_soundzone::POLL_SOUNDZONE);
	for (int i = 0; i < 500; ++i)
		ASSERT_FALSE(force());
	for (const char *task : {qarn_soundzone::POLL_SOUNDZONE, qarn_soundzone::POLL_LOCATION, qarn_soundzone::POLL_ACCOUNT})
		EXPECT_EQ(next(task), polled) << task;

	// Once the poll has run (and set its next run itself) a forced poll
	// draws again.
	clock.advance(polled - clock.steady + test::SEC);
	ASSERT_FALSE(tm->run_in(qarn_soundzone::POLL_SOUNDZONE, 2 * 3600 * test::SEC, QARN_FFL));
	ASSERT_FALSE(force());
	EXPECT_LE(next(qarn_soundzone::POLL_SOUNDZONE), clock.steady + 3600 * test::SEC);
}

} // namespace
} // namespace qarn
