// The module frame without the network: what each outcome does, the wipe of
// a refusal, the zone record's check, the events that ask for a sign-in,
// the commands, the persisted record and the view.

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/util/base64.h"
#include "tests/qarn/auth/auth_fixture.h"
#include "tests/support/log_search.h"

#include <json-c/json.h>

namespace qarn {
namespace {

using json = nlohmann::json;
using test::SEC;

// Joins header, payload and a third part with dots. The third part is the same constant whatever
// the payload, so no key is involved, and signed_in() shows that the module takes such a token.
// The constant is longer than 12 characters, so the tail that expect_no_secret_logged() searches
// for is the same for all tokens built here.
std::string jwt(const json &payload)
{
	auto part = [](const json &value) {
		std::string text = base64url_encode(value.dump());
		// Cuts any base64 padding, which a JWT's parts do not carry. With no '=' in the text, find
		// gives npos and substr keeps the whole: the 27 bytes of the header encode to 36
		// characters and need no padding.
		return text.substr(0, text.find('='));
	};
	return part({{"alg", "HS256"}, {"typ", "JWT"}}) + "." + part(payload) + ".c2lnbmF0dXJlLXBhcnQtb2YtaXQ";
}

// These tests hand the module its outcomes, zone records, events and commands directly. The first
// sign-in is put off by 3600 s, so it does not mix with them. Work that a call leaves queued is
// run by drain() before the checks.
class AuthModuleTest : public test::auth_fixture {
protected:
	void SetUp() override
	{
		auth_fixture::SetUp();
		// Fills module and records, which are null until then and which the tests use without a
		// check.
		start();
	}

	// A token that expires an hour after the test clock's now.
	qarn_jwt_token token(const std::string &subject = "dev-1")
	{
		// The clock counts nanoseconds while iat and exp are whole seconds. The division drops the
		// fraction, so iat is never ahead of the clock and exp is exactly 3600 above iat.
		const int64_t now = clock.wall / NS_PER_SEC;
		return qarn_jwt_token(jwt({{"sub", subject}, {"typ", "access"}, {"iat", now}, {"exp", now + 3600}}));
	}

	// Brings the module to the state after a device sign-in: the token first, then the outcome
	// that reports it. A failed ASSERT here returns from this helper only, and the calling test
	// goes on.
	void signed_in()
	{
		ASSERT_FALSE(module->set_qarn_access_token(token()));
		module->notify(REASON_SUCCESSFUL);
		drain();
		// Forgets the events of the sign-in itself, so a test's counts start at zero.
		events.clear();
	}

	// Offers a zone record to the module and returns its verdict, an empty ret_t when accepted.
	// The parsed object stays owned here and is freed on return.
	ret_t load_zone(const char *record)
	{
		json_ptr parsed = json_parse_string(record);
		ret_t r = module->load_soundzone(parsed.get());
		drain();
		return r;
	}
};

TEST_F(AuthModuleTest, ARefusalWipesOnceAfterASuccess)
{
	module->notify(REASON_FORBIDDEN_403);
	drain();
	EXPECT_EQ(records->resets, 0) << "nothing to wipe before a success";

	signed_in();
	EXPECT_EQ(module->get_auth_successful(), AUTH_SUCCESSFUL_DEVICE);
	EXPECT_TRUE(module->is_paired());
	// Two refusals in a row before the queue is run: the count of resets must go from 0 to 1, not
	// to 2, and the token event must fire once.
	module->notify(REASON_FORBIDDEN_403);
	module->notify(REASON_FORBIDDEN_403);
	drain();
	EXPECT_EQ(records->resets, 1);
	EXPECT_EQ(module->get_auth_successful(), 0u);
	EXPECT_FALSE(module->is_paired());
	EXPECT_FALSE(module->get_qarn_access_token());
	EXPECT_EQ(fired(QARN_ACCESS_TOKEN_UPDATED).size(), 1u);
	// An exact value can be compared because next_run is measured against the test's own clock.
	EXPECT_EQ(next_run_in(qarn_auth::AUTHENTICATE_TASK), 60 * SEC);
}

TEST_F(AuthModuleTest, AnOldVersionKeepsThePairingAndMarksThePlayerUnsupported)
{
	signed_in();
	// Unlike the 403 above, this outcome drops the token and the success bits but leaves
	// is_paired() true.
	module->notify(REASON_OLD_VERSION);
	drain();
	EXPECT_TRUE(module->is_unsupported());
	EXPECT_TRUE(module->is_paired());
	EXPECT_EQ(module->get_auth_successful(), 0u);
	EXPECT_FALSE(module->get_qarn_access_token());
	// An ASSERT, as the next line indexes the first event and must not run on an empty list.
	ASSERT_EQ(fired(UNSUPPORT_UPDATED).size(), 1u);
	EXPECT_TRUE(fired(UNSUPPORT_UPDATED)[0].get_data<bool>());
	EXPECT_EQ(next_run_in(qarn_auth::AUTHENTICATE_TASK), 60 * SEC);

	module->notify(REASON_OLD_VERSION);
	drain();
	EXPECT_EQ(fired(UNSUPPORT_UPDATED).size(), 1u) << "the same state fires nothing";
	module->notify(REASON_SOUNDZONE_SUCCESSFUL);
	drain();
	EXPECT_FALSE(module->is_unsupported());
}

TEST_F(AuthModuleTest, AZoneRecordIsAcceptedOnlyWhenItNamesTheDevice)
{
	// A new device is not paired, so the flag is set by hand; otherwise a later is_paired() of
	// false would prove nothing about the refusal.
	module->set_paired(true);
	EXPECT_FALSE(load_zone(R"({"id": "zone-1", "device": "dev-1", "deactivated": false})"));
	EXPECT_EQ(module->get_auth_successful(), AUTH_SUCCESSFUL_SOUNDZONE);
	ASSERT_EQ(fired(L_AUTH_SUCCESS).size(), 1u);
	EXPECT_EQ(fired(L_AUTH_SUCCESS)[0].get_data<int32_t>(), REASON_SOUNDZONE_SUCCESSFUL);

	// An empty, a null, a numeric and a missing device must all end in the same reason and
	// message.
	for (const char *record : {R"({"id": "z", "device": ""})", R"({"id": "z", "device": null})",
				   R"({"id": "z", "device": 7})", R"({"id": "z"})"}) {
		SCOPED_TRACE(record);
		events.clear();
		// The previous round's refusal cleared the flag, so it is set again for each record.
		module->set_paired(true);
		ret_t refused = load_zone(record);
		ASSERT_TRUE(refused);
		EXPECT_EQ(refused->get_message(), "Soundzone auth failed");
		EXPECT_FALSE(module->is_paired());
		ASSERT_EQ(fired(L_AUTH_FAILED).size(), 1u);
		EXPECT_EQ(fired(L_AUTH_FAILED)[0].get_data<int32_t>(), REASON_NO_DEVICE_ID);
		// The log is not cleared between rounds, so the count grows and only its being above zero
		// is checked.
		EXPECT_EQ(test::count_containing(logs, "QARN SOUNDZONE FAILED WITH NO DEVICE ID") > 0, true);
	}
	// The accepted record at the top set a success bit, so the first of the four refusals wipes
	// and the other three find nothing left to wipe.
	EXPECT_EQ(records->resets, 1) << "the zone check wiped once";

	events.clear();
	module->set_paired(true);
	// A deactivated zone that names this device gives an error and ends the pairing, yet still
	// counts as a successful check.
	EXPECT_TRUE(load_zone(R"({"id": "z", "device": "dev-1", "deactivated": true})"));
	EXPECT_FALSE(module->is_paired());
	EXPECT_EQ(fired(L_AUTH_SUCCESS).size(), 1u) << "the device is still the zone's";
}

TEST_F(AuthModuleTest, EventsAskForASignInAtTheirOwnTime)
{
	const std::shared_ptr<qarn_task> signin = task(qarn_auth::AUTHENTICATE_TASK);
	// Moves the sign-in 3600 s away before each event, so every case is measured alone. A result
	// of 3600 s means the handler left the task as it was; anything less is the delay the event
	// asked for.
	auto reacts = [&](qarn_event event) {
		signin->next_run = clock.steady + 3600 * SEC;
		EXPECT_FALSE(module->qarn_event_handler(app.get(), event));
		return next_run_in(qarn_auth::AUTHENTICATE_TASK);
	};
	const duration_ns untouched = 3600 * SEC;
	const time_point_ns now = qarn_now();
	EXPECT_EQ(reacts({GOT_QARN_403_FORBIDDEN, now, QARN_FFL, {}}), 5 * SEC);
	const duration_ns after_401 = reacts(make_event<GOT_QARN_401_UNAUTHORIZED>(now, QARN_FFL, {401, 0}));
	// The delay after a 401 is only pinned to a range, while a 403 gives exactly 5 s.
	EXPECT_GE(after_401, 30 * SEC);
	EXPECT_LE(after_401, 120 * SEC);
	EXPECT_LE(reacts({PAIRING_COMPLETE, now, QARN_FFL, {}}), NS_PER_MS);
	EXPECT_EQ(reacts({APP_ONLINE_STATE_CHANGED, now, QARN_FFL, false}), untouched);
	EXPECT_LE(reacts({APP_ONLINE_STATE_CHANGED, now, QARN_FFL, true}), NS_PER_MS) << "no token yet";
	EXPECT_EQ(reacts({CONFIG_CHANGED, now, QARN_FFL, qarn_event_config_key{"restrict_discover_music"}}), untouched)
		<< "no token yet";

	signed_in();
	// The same online event brought the sign-in forward above; with a token held it no longer
	// does.
	EXPECT_EQ(reacts({APP_ONLINE_STATE_CHANGED, now, QARN_FFL, true}), untouched);
	EXPECT_LE(reacts({CONFIG_CHANGED, now, QARN_FFL, qarn_event_config_key{"restrict_discover_music"}}), NS_PER_MS);
	// The setting's value matters as well as its key: the change asked for a sign-in before this
	// line, and with the value true it does not.
	app->get_config().set_bool(config_level::RUNTIME, true, "restrict_discover_music", nullptr);
	EXPECT_EQ(reacts({CONFIG_CHANGED, now, QARN_FFL, qarn_event_config_key{"restrict_discover_music"}}), untouched);
	EXPECT_EQ(reacts({CONFIG_CHANGED, now, QARN_FFL, qarn_event_config_key{"volume"}}), untouched);
	EXPECT_TRUE(module->qarn_event_handler(app.get(), {APP_ONLINE_STATE_CHANGED, now, QARN_FFL, {}}))
		<< "an event without its payload is refused, not fatal";
}

// A back end that forgot the device refuses every request: each refusal
// may bring the sign-in closer but never pushes it out, and the refused
// token is withheld from the requests until a sign-in brings a new one.
TEST_F(AuthModuleTest, RefusalsNeverPostponeTheSignInAndTheRefusedTokenWaitsForIt)
{
	signed_in();
	// The identity is taken while the token can still be read; after the first refusal the getter
	// returns nothing.
	const uint32_t held = access_token_identity(*module->get_qarn_access_token());
	const std::shared_ptr<qarn_task> signin = task(qarn_auth::AUTHENTICATE_TASK);
	// 40 s lies inside the 30 to 120 s a 401 asks for. A handler that simply overwrote next_run
	// with, say, 90 s would break the limit checked in the loop.
	signin->next_run = clock.steady + 40 * SEC;
	for (int i = 0; i < 30; ++i) {
		EXPECT_FALSE(module->qarn_event_handler(
			app.get(), make_event<GOT_QARN_401_UNAUTHORIZED>(qarn_now(), QARN_FFL, {401, held})));
		EXPECT_FALSE(module->qarn_event_handler(
			app.get(), make_event<GOT_QARN_403_FORBIDDEN>(qarn_now(), QARN_FFL, {403, held})));
		ASSERT_LE(next_run_in(qarn_auth::AUTHENTICATE_TASK), 40 * SEC) << "after " << i + 1 << " refusals";
	}
	EXPECT_LE(next_run_in(qarn_auth::AUTHENTICATE_TASK), 5 * SEC) << "a 403 asks for a sign-in in 5 s";
	EXPECT_EQ(module->get_qarn_access_token(), std::nullopt) << "the refused token is held back";
	// Sixty refusals of one token leave a single log record.
	EXPECT_EQ(test::count_containing(logs, "The back end refused the access token"), 1u);
	// Another subject makes the text differ from the refused token even when both are built within
	// the same second, where iat and exp are equal.
	const qarn_jwt_token next = token("dev-1-renewed");
	ASSERT_FALSE(module->set_qarn_access_token(next));
	EXPECT_EQ(module->get_qarn_access_token(), next.token);
}

// A refusal names the token its request carried: one of a request sent with
// the token a sign-in has since replaced leaves the new token to the
// requests; one of the token held now withholds it. A refusal that names
// no token withholds nothing.
TEST_F(AuthModuleTest, OnlyARefusalOfTheTokenHeldNowWithholdsIt)
{
	signed_in();
	// A copy of the text, taken before the next token replaces it.
	const std::string previous = *module->get_qarn_access_token();
	const qarn_jwt_token brought = token("dev-1-renewed");
	ASSERT_FALSE(module->set_qarn_access_token(brought));
	// The withholding case has to come last: after it the getter returns nothing, and a case that
	// expects the token would fail.
	const struct {
		const char *name;
		qarn_event refusal;
		bool withheld;
	} cases[] = {
		{"without the token's identity", qarn_event{GOT_QARN_401_UNAUTHORIZED, qarn_now(), QARN_FFL, {}}, false},
		{"of the previous token",
		 make_event<GOT_QARN_401_UNAUTHORIZED>(qarn_now(), QARN_FFL, {401, access_token_identity(previous)}), false},
		{"of the token held now",
		 make_event<GOT_QARN_401_UNAUTHORIZED>(qarn_now(), QARN_FFL, {401, access_token_identity(brought.token)}),
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_FALSE(module->qarn_event_handler(app.get(), c.refusal));
		if (c.withheld)
			EXPECT_EQ(module->get_qarn_access_token(), std::nullopt);
		else
			EXPECT_EQ(module->get_qarn_access_token(), brought.token);
	}
}

TEST_F(AuthModuleTest, TheCommandsRunOnTheApplicationThreadAndNeverFromThePushChannel)
{
	for (const char *name : {"pair", "unpair", "set_soft_pair_refresh_token", "auth_reset",
				 "test_set_qarn_access_token", "test_reset_qarn_access_token"}) {
		// The flags are compared as a whole, so a command that gains any further flag fails here
		// too.
		qarn_cmd_def def;
		ASSERT_FALSE(app->find<qarn_cmd_interface>()->get_def(name, def)) << name;
		EXPECT_EQ(def.flags, CMD_ON_APP_THREAD) << name;
	}
	const qarn_jwt_token good = token("from-command");
	EXPECT_FALSE(command("test_set_qarn_access_token", {good.token}));
	EXPECT_EQ(module->get_qarn_access_token(), good.token);
	ret_t refused = command("test_set_qarn_access_token", {std::string("not-a-token")});
	ASSERT_TRUE(refused);
	// The message quotes an empty string, not the argument that was given.
	EXPECT_EQ(refused->get_message(), "Invalid jwt qarn_access_token: ''");
	EXPECT_EQ(module->get_qarn_access_token(), good.token) << "the held token stays";
	EXPECT_FALSE(command("test_reset_qarn_access_token", {}));
	EXPECT_FALSE(module->get_qarn_access_token());

	// Must run before install_host_store(), since the command fails only while there is no store
	// to write to.
	EXPECT_TRUE(command("set_soft_pair_refresh_token", {std::string("tok")})) << "no host store installed";
	install_host_store();
	EXPECT_FALSE(command("set_soft_pair_refresh_token", {std::string("Hk2Lp-refresh-token-4400")}));
	EXPECT_EQ(host_token, "Hk2Lp-refresh-token-4400");

	ASSERT_FALSE(command("pair", {std::string("ABC-DEF")}));
	EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_PAIR);
	EXPECT_EQ(module->get_soft_pair_code(), "ABCDEF");
	// The refused code leaves the earlier one pending, and the unpair below then replaces that.
	EXPECT_TRUE(command("pair", {std::string(300, 'A')})) << "an overlong code is refused";
	EXPECT_EQ(module->get_soft_pair_code(), "ABCDEF");
	ASSERT_FALSE(command("unpair", {}));
	EXPECT_EQ(module->get_pending_soft_pair(), SOFT_PAIR_UNPAIR);

	// The token was reset further up, so the module is signed in again to give auth_reset
	// something to clear.
	signed_in();
	ASSERT_FALSE(command("auth_reset", {}));
	EXPECT_FALSE(module->get_qarn_access_token());
	EXPECT_FALSE(module->is_paired());
}

TEST_F(AuthModuleTest, TheRecordRoundTripsAndAChangedCredentialIsRefusedOnceHeld)
{
	signed_in();
	ASSERT_FALSE(module->set_qarn_server_time_offset(42 * SEC));
	// Adds the zone's success bit to the device's, so the record carries both and the restored
	// module must show both.
	module->notify(REASON_SOUNDZONE_SUCCESSFUL);
	google::protobuf::Any packed;
	ASSERT_FALSE(module->pack_data(&packed));

	// A module that was never started, with no application or configuration behind it; it has no
	// credentials to compare with the record's.
	qarn_auth restored;
	ASSERT_FALSE(restored.unpack_data(packed)) << "no credentials are held before the start";
	EXPECT_EQ(restored.get_server_time_offset(), 42 * SEC);
	EXPECT_TRUE(restored.is_paired());
	EXPECT_EQ(restored.get_auth_successful(), AUTH_SUCCESSFUL_DEVICE | AUTH_SUCCESSFUL_SOUNDZONE);

	ret_t mismatch = module->unpack_data(packed);
	ASSERT_TRUE(mismatch) << "held credentials that never signed in do not match the record's";
	EXPECT_EQ(mismatch->get_message(), "Credential checksum mismatch (auth_type=3), fail to load session");

	// An Any that holds another message type must be refused, not read as an empty record.
	google::protobuf::Any other;
	ASSERT_FALSE(qarn_pack_from(other, session_module_data()));
	EXPECT_TRUE(module->unpack_data(other));
}

TEST_F(AuthModuleTest, TheViewShowsNoPartOfTheToken)
{
	signed_in();
	json_ptr view = module->get_json();
	// Borrowed from view, which has to outlive it.
	json_object *shown = json_get_object(view.get(), "qarn_access_token");
	EXPECT_EQ(json_get_string(shown, "token"), "...");
	EXPECT_EQ(json_get_string(shown, "subject"), "dev-1");
	EXPECT_EQ(json_get_string(view.get(), "device_id"), "dev-1");
	EXPECT_TRUE(json_get_bool(json_get_object(view.get(), "state"), "qarn_auth_auth", false));
	// Searches the whole view for the token's first 8 characters, so a copy under any other key
	// would be found as well.
	EXPECT_EQ(std::string(json_object_to_json_string(view.get())).find(module->get_qarn_access_token()->substr(0, 8)),
		  std::string::npos);
}

} // namespace
} // namespace qarn
