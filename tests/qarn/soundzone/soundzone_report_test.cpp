// The reports to the loopback back end's auth host, checked field by field
// as the back end received them, and the records in the session file.

#include "proto-util/delimited.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/config.h"
#include "qarn/session_file.h"
#include "tests/qarn/soundzone/soundzone_fixture.h"
#include "tests/support/protoc_decode.h"
#include "util/string.h"
#include "util/time.h"
#include "util/time_parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace qarn {
namespace {

using json = nlohmann::json;
using test::DEVICE_ID;

class SoundzoneReportTest : public test::soundzone_fixture {};

TEST_F(SoundzoneReportTest, TheDevicePutCarriesItsDescriptionAndTakesTheDeviceRecord)
{
	load_all();
	// A new name is put at once.
	app->get_config().set_string(config_level::RUNTIME, "Till at the door", "display_name", nullptr);
	settle();
	const std::vector<test::backend_request> puts = received("PUT", "/devices/dev-1");
	ASSERT_EQ(puts.size(), 2u) << "after the zone's load and after the new name";
	EXPECT_NE(json::parse(puts[0].body)["name"], "Till at the door");
	EXPECT_TRUE(puts[0].problems.empty()) << puts[0].problems.front();
	EXPECT_EQ(puts[0].header("authorization"), std::string("Bearer ") + test::TOKEN);
	const json body = json::parse(puts[1].body);
	const qarn_config &config = app->get_config();
	EXPECT_EQ(body["name"], "Till at the door");
	EXPECT_EQ(body["software_version"], config.get_string("corvo_version", "version", nullptr));
	EXPECT_EQ(body["corvo_version"]["build"], config.get_string("corvo_version", "build", nullptr));
	EXPECT_EQ(body["platform"], config.get_string("platform", nullptr));
	EXPECT_EQ(body["device_type"], "other");
	EXPECT_EQ(body["os_version"], app->get_session()->get_os_version());
	EXPECT_TRUE(body["app_version"].is_object());
	// A vadurid zone plays the better renditions whatever the
	// configuration says.
	for (const char *key : {"medium_bitrate", "high_bitrate", "volume_eq"})
		EXPECT_EQ(body["capabilities"][key], true) << key;
	EXPECT_EQ(body["capabilities"]["vesk"], false) << "the playback plan is not in charge";
	EXPECT_EQ(body["capabilities"]["crossfade"], true);

	EXPECT_EQ(zone->get_device_label(), "Till 2");
	EXPECT_EQ(zone->get_device_description(), "By the door");
	EXPECT_TRUE(config.level_has_key(config_level::DEVICE, "eq"));
	EXPECT_EQ(count(L_UPDATE_DEVICE), 2u);
}

TEST_F(SoundzoneReportTest, NoReportIsSentWithoutTheIdItIsAbout)
{
	// Paired, with a token, but no sign-in has named the device yet.
	for (const char *task : {qarn_soundzone::PUT_DEVICE, qarn_soundzone::REQUEST_PLAYBACK_STATE,
				 qarn_soundzone::POST_PLAYBACK_STATE, qarn_soundzone::POST_DEVICE_METRICS,
				 qarn_soundzone::PUT_SOUNDZONE, qarn_soundzone::POLL_SOUNDZONE}) {
		SCOPED_TRACE(task);
		EXPECT_TRUE(ret_has_any_code(run(task), {FAIL_UNAVAILABLE, FAIL_MISS_DATA}));
	}
	sign_in();
	auth->token.reset();
	for (const char *task : {qarn_soundzone::PUT_DEVICE, qarn_soundzone::POST_DEVICE_METRICS,
				 qarn_soundzone::POLL_SOUNDZONE, qarn_soundzone::POLL_LOCATION})
		EXPECT_EQ(ret_code(run(task)), FAIL_MISS_DATA) << task;
	auth->paired.store(false);
	EXPECT_EQ(ret_code(run(qarn_soundzone::POLL_ACCOUNT)), FAIL_UNAVAILABLE);
	EXPECT_TRUE(backend->requests("auth").empty());
	// None of these raise a device error: the device is not ready yet.
	EXPECT_TRUE(error(DEVICE_ERROR_QARN_POLL_PUT_DEVICE).resolved);
	EXPECT_TRUE(error(DEVICE_ERROR_QARN_POLL_SOUNDZONE).resolved);
}

TEST_F(SoundzoneReportTest, TheBackEndsPlaybackStateIsAppliedBeforeTheDevicePostsItsOwn)
{
	// The state is not to be had at first, whoever asks for it.
	backend->script({{"service", "auth"}, {"path", "/devices/dev-1/playback_state"}, {"times", 0}, {"status", 503}});
	load_all();
	ret_t early = run(qarn_soundzone::POST_PLAYBACK_STATE);
	ASSERT_TRUE(early);
	EXPECT_EQ(early->get_message(), "Waiting for has_requested_playback_state");
	EXPECT_TRUE(received("POST", "/devices/dev-1/playback_state").empty());
	backend->reset();

	app->get_config().set_bool(config_level::RUNTIME, true, "playback_paused", nullptr);
	ASSERT_FALSE(run(qarn_soundzone::REQUEST_PLAYBACK_STATE));
	EXPECT_TRUE(zone->has_requested_playback_state());
	EXPECT_EQ(playback->get_volume(), 35);
	EXPECT_EQ(app->get_session()->get_play_mode(), PLAY_MODE_SHUFFLE);
	EXPECT_EQ(fake(MODULE_PLAYBACK).resumes, 0) << "a state without paused leaves the pause alone";
	EXPECT_EQ(count(PLAYBACK_STATUS_REQUESTED_SUCCESS), 1u);

	// The answered request brought the post at once.
	const std::vector<test::backend_request> posts = received("POST", "/devices/dev-1/playback_state");
	ASSERT_GE(posts.size(), 1u);
	EXPECT_TRUE(posts.back().problems.empty()) << posts.back().problems.front();
	EXPECT_EQ(json::parse(posts.back().body), (json{{"volume", 35},
							{"paused", true},
							{"playback_order", "shuffle"},
							{"iso8601_next_slot_start", "19700101000000"},
							{"slot_state", "unknown"}}));
}

TEST_F(SoundzoneReportTest, ARemotePlaybackStateIsReadWithItsLimits)
{
	backend->script({{"service", "auth"}, {"path", "/devices/dev-1/playback_state"}, {"times", 0}, {"status", 503}});
	load_all();
	const struct {
		json state;
		int32_t volume;
		play_mode_setting mode;
		int resumes;
	} rows[] = {
		{{{"volume", 150}, {"paused", false}}, 100, PLAY_MODE_AUTO, 0},
		{{{"volume", 0}, {"playback_order", "random"}}, 100, PLAY_MODE_AUTO, 0},
		{{{"volume", -4}, {"playback_order", "linear"}}, 100, PLAY_MODE_LINEAR, 0},
		{{{"volume", "loud"}, {"paused", "true"}}, 100, PLAY_MODE_LINEAR, 0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.state.dump());
		json_ptr state = nlohmann_to_json_c(row.state);
		ret_t r = zone->load_playback_state(state.get());
		EXPECT_FALSE(r) << ret_to_string(r);
		drain();
		EXPECT_EQ(playback->get_volume(), row.volume);
		EXPECT_EQ(app->get_session()->get_play_mode(), row.mode);
	}
	// Paused as the last row asked; the host's start option wins over it.
	app->get_config().set_bool(config_level::RUNTIME, true, "playback_paused", nullptr);
	app->get_config().set_bool(config_level::ARGUMENT, true, "playback_paused", nullptr);
	json_ptr resume = nlohmann_to_json_c({{"paused", false}});
	EXPECT_FALSE(zone->load_playback_state(resume.get()));
	EXPECT_EQ(fake(MODULE_PLAYBACK).resumes, 0);
	EXPECT_FALSE(zone->load_playback_state(nullptr));
	json_ptr list = nlohmann_to_json_c(json::array({1}));
	EXPECT_EQ(ret_code(zone->load_playback_state(list.get())), FAIL_BAD_DATA);
}

TEST_F(SoundzoneReportTest, TheMetricsCarryFourteenDigitTimes)
{
	load_all();
	ASSERT_FALSE(run(qarn_soundzone::POST_DEVICE_METRICS));
	const std::vector<test::backend_request> posts = received("POST", "/devices/dev-1/metrics");
	ASSERT_GE(posts.size(), 1u);
	EXPECT_TRUE(posts.back().problems.empty()) << posts.back().problems.front();
	const json body = json::parse(posts.back().body);
	EXPECT_TRUE(std::regex_match(body["iso8601_updated_at"].get<std::string>(), std::regex(R"(\d{14})")));
	const time_point_ns made = parse_iso8601_utc(body["iso8601_updated_at"].get<std::string>());
	EXPECT_LE(std::llabs(made - qarn_now()), 60 * NS_PER_SEC);
	EXPECT_EQ(body["last_time_download_completed"], "19700101000000");
	EXPECT_EQ(body["cached_minutes"], 0);
	EXPECT_EQ(body["ethernet_use_static_ip"], false);
	EXPECT_EQ(body["ethernet_ip"], "");
	EXPECT_TRUE(body["disk_total_mb"].is_number_integer());
}

TEST_F(SoundzoneReportTest, TheSessionFileHoldsTheRecordsAndARestartKeepsThem)
{
	load_all();
	ASSERT_FALSE(zone->assign_channel("coll-8", qarn_channel_type::COLLECTION, 1700000000 * NS_PER_SEC));
	settle();
	quit_and_shut_down(*app);
	app.reset();

	// The zone's entry of the file, as protoc reads it.
	std::ifstream in(session_path(), std::ios::binary);
	ASSERT_TRUE(in);
	std::string packed;
	for (int i = 0; i < 100 && packed.empty(); ++i) {
		module_data_entry entry;
		uint64_t consumed = 0;
		const delimited_read_status status = read_delimited(entry, in, consumed);
		if (status == delimited_read_status::end || status == delimited_read_status::truncated ||
		    status == delimited_read_status::bad_size)
			break;
		if (entry.module_name() == "soundzone")
			packed = entry.data().value();
	}
	ASSERT_FALSE(packed.empty());
	const std::string text = test::protoc_decode("qarn.soundzone_module_data", packed);
	for (const std::string part : {"id_qarn: \"dev-1\"", "id: \"acc-1\"", "business_name: \"Corner shop\"",
				       "iso_country: \"SE\"", "latitude: 59.33", "id: \"zone 1/a\"",
				       "content_provider: ContentProviderId_VADURID", "channel_id: \"coll-8\"",
				       "channel_type: PLAYBACK_SOURCE_TYPE_PLAYLIST", "timezone: \"Europe/Stockholm\"",
				       "last_assignment_change {\n    seconds: 1700000000"})
		EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

	start();
	EXPECT_EQ(zone->get_soundzone_id(), test::ZONE_ID);
	EXPECT_EQ(zone->get_channel_id(), "coll-8");
	EXPECT_EQ(zone->get_content_provider(), 2);
	EXPECT_EQ(timezone->get_olson(), "Europe/Stockholm") << "the saved zone's time zone is loaded at start";
	const json view = json_c_to_nlohmann(zone->get_json().get());
	EXPECT_EQ(view["engine"], "vadurid");
	EXPECT_EQ(view["id"]["channel_id"], "coll-8");
	EXPECT_EQ(view["id"]["channel_id_hash"], static_cast<int32_t>(fnv1a_32_cstr("coll-8")));
	EXPECT_EQ(view["location"]["location_city"], "Stockholm");
}

} // namespace
} // namespace qarn
