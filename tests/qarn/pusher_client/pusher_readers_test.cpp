// Every message kind the player reads from the push service, and every
// channel's payload, with each field it reads given another type, null, a
// number out of range or nothing: the player lives, and the message is
// taken or refused with at most one record.

#include "qarn/pusher_client/pusher.h"
#include "tests/qarn/pusher_client/pusher_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/json_field_variants.h"

#include <gtest/gtest.h>

// The test programs are built as one unit: names of their own.
namespace qarn::pusher_readers {
namespace {

struct message_kind {
	const char *name;
	nlohmann::json message;
	// The fields its reader takes, as JSON pointers.
	std::vector<std::string> fields;
};

void PrintTo(const message_kind &kind, std::ostream *out)
{
	*out << kind.name;
}

class PusherReaders : public test::pusher_ids_test, public testing::WithParamInterface<message_kind> {
protected:
	// What a message set going has run to its end: the requests it sent
	// (a Welcome's pong, a page's reply) have their answers, and nothing
	// waits on the loop. Read before that, a message's records would come
	// in the window of the next one, a loaded machine's answers late.
	bool settled() const
	{
		return pusher->pending_count() == 0 && pusher->waiting_requests.empty() &&
		       app->get_loop().get_runnable_count() == 0;
	}
	// The records at WARN and above since log began.
	static std::vector<std::string> warnings(test::captured_log &log)
	{
		std::vector<std::string> found;
		for (const test::captured_log::record &record : log.records())
			if (record.severity >= log_severity::WARN)
				found.push_back(record.text.substr(0, 160));
		return found;
	}
};

TEST_P(PusherReaders, EachFieldWrongIsTakenOrRefusedWithAtMostOneRecord)
{
	const message_kind &kind = GetParam();
	subscribe_table();
	// The connection's own Welcome has its pong answered first.
	ASSERT_TRUE(run_until([&] { return settled(); }));
	for (const test::json_variant &variant : test::field_variants(kind.message, kind.fields)) {
		SCOPED_TRACE(variant.label);
		json_ptr message = json_parse_string(variant.text);
		// A number the door cannot hold refuses the whole text there.
		if (!message)
			continue;
		// Each Welcome read as the connection's first.
		pusher->connection_welcomed = false;
		test::captured_log log;
		const ret_t result = ws_message_received(*pusher, message.get());
		ASSERT_TRUE(run_until([&] { return settled(); })) << variant.text;
		EXPECT_LE(warnings(log).size(), 1u) << variant.text << " " << ret_to_string(result) << "\n"
						  << testing::PrintToString(warnings(log));
	}
	// The client goes on: a Heartbeat is still taken.
	json_ptr heartbeat = json_parse_string(R"({"Type": "Heartbeat"})");
	EXPECT_FALSE(ws_message_received(*pusher, heartbeat.get()));
}

nlohmann::json pushed(const std::string &uri, const nlohmann::json &data)
{
	return {{"Type", "Message"}, {"URI", uri}, {"Data", data}};
}

const nlohmann::json RECORD_CHANGE = {
	{"crud_op", "Update"},
	{"data",
	 {{"id", "zone-1"},
	  {"iso8601_updated_at", "2026-12-01T10:00:00Z"},
	  {"channel", "ch-2"},
	  {"settings", {{"default_play_mode", "shuffle"}}}}}};
const std::vector<std::string> RECORD_FIELDS = {"/URI",
						"/Data",
						"/Data/crud_op",
						"/Data/data",
						"/Data/data/id",
						"/Data/data/iso8601_updated_at",
						"/Data/data/settings",
						"/Data/data/settings/default_play_mode"};

INSTANTIATE_TEST_SUITE_P(
	Kinds, PusherReaders,
	testing::Values(
		message_kind{"welcome",
			     {{"Type", "Welcome"}, {"Welcome", {{"Id", "session-1"}, {"Heartbeat", 60000}, {"SessionTimeout", 5000}}}},
			     {"/Type", "/Welcome", "/Welcome/Id", "/Welcome/Heartbeat", "/Welcome/SessionTimeout"}},
		message_kind{"ack", {{"Type", "Ack"}, {"Id", "session-1:00000001"}, {"URI", "/u"}}, {"/Id", "/URI"}},
		message_kind{"error",
			     {{"Type", "Error"}, {"Id", "session-1:00000001"}, {"Error", {{"Type", "AuthorizationError"}}}},
			     {"/Id", "/Error", "/Error/Type"}},
		message_kind{"heartbeat", {{"Type", "Heartbeat"}}, {"/Type"}},
		message_kind{"ping", pushed("/accounts/acc-1/Account/Account/ping", nlohmann::json::object()), {"/URI", "/Data"}},
		message_kind{"zone_change", pushed("/sound_zones/zone-1/emitEvent/SoundZone/soundzonechange", RECORD_CHANGE),
			     RECORD_FIELDS},
		message_kind{"pairing", pushed("/devices/dev-1/backend/pair/soundzonechange", RECORD_CHANGE), RECORD_FIELDS},
		message_kind{"device_change", pushed("/device/dev-1/emitEvent/Device/devicechange", RECORD_CHANGE),
			     RECORD_FIELDS},
		message_kind{"account_change", pushed("/accounts/acc-1/emitEvent/Account/accountchange", RECORD_CHANGE),
			     RECORD_FIELDS},
		message_kind{"location_change", pushed("/locations/loc-1/emitEvent/Location/locationchange", RECORD_CHANGE),
			     RECORD_FIELDS},
		message_kind{"blocked_track", pushed("/sound_zones/zone-1/emitEvent/SoundZone/blockedtrackchange", RECORD_CHANGE),
			     RECORD_FIELDS},
		message_kind{"action",
			     pushed("/devices/dev-1/rpcclient/rpcserver/action", {{{"Action", "t_args"}, {"Data", {{"n", 1}}}}}),
			     {"/Data", "/Data/0", "/Data/0/Action", "/Data/0/Data", "/Data/0/Data/n"}},
		message_kind{"webserver",
			     pushed("/devices/dev-1/rpcclient/rpcserver/webserver",
				    {{"uri", "/status.json"}, {"query_string", "a=1"}, {"channel", "reply-1"}}),
			     {"/Data", "/Data/uri", "/Data/query_string", "/Data/channel"}}),
	[](const testing::TestParamInfo<message_kind> &info) { return std::string(info.param.name); });

} // namespace
} // namespace qarn::pusher_readers
