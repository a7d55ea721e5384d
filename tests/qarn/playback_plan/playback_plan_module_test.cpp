#include "qarn/playback_plan/playback_plan.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/event.h"
#include "qarn/interfaces/scrobbler_interface.h"
#include "qarn/playback_plan/plan_events.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/playback_plan/plan_fixtures.h"
#include "tests/qarn/task_fixture.h"
#include "tests/qarn/timeline/fake_future.h"

#include <google/protobuf/any.pb.h>
#include "util/nlohmann_json.h"

#include <atomic>
#include <thread>

using namespace qarn;
using namespace qarn::test;

namespace {

// The scrobbler as the plan asks it: whether its entries wait to be reported.
class pending_scrobbler final : public qarn_module_instance, public qarn_scrobbler_interface {
public:
	pending_scrobbler() : qarn_module_instance(MODULE_SCROBBLER, "scrobbler") {}
	time_point_ns get_last_successful_scrobble_time() override { return 0; }
	bool has_pending_scrobbles(const qarn_timeline_entry_filter &) override { return pending; }
	bool pending = false;
};

inline ret_t make_pending_scrobbler(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<pending_scrobbler>();
	return {};
}

const qarn_module_descriptor pending_scrobbler_descriptor{"scrobbler", MODULE_SCROBBLER, make_pending_scrobbler};

// A playback client whose service answers PlayFrom and the queue edits with
// the plan the test sets, at once or when the test lets the held answers go,
// and records what it was asked.
class answering_client final : public qarn_playback_client {
public:
	using qarn_playback_client::qarn_playback_client;

	void play_from(const qarn_playback_source_input &source, bool immediate,
		       playback_on_reply<play_from_response> on_success, playback_on_error, qarn_jwt_token,
		       const qarn_ffl &) override
	{
		sources.push_back(nlohmann::json(source));
		immediates.push_back(immediate);
		answer_with(std::move(on_success));
	}
	void add_to_queue(const std::vector<std::string> &, bool, playback_on_reply<play_from_response> on_success,
			  playback_on_error, qarn_jwt_token, const qarn_ffl &) override
	{
		answer_with(std::move(on_success));
	}
	void set_queue(const std::vector<std::string> &, bool, playback_on_reply<play_from_response> on_success,
		       playback_on_error, qarn_jwt_token, const qarn_ffl &) override
	{
		answer_with(std::move(on_success));
	}
	void clear_queue(playback_on_reply<clear_queue_response> on_success, playback_on_error, qarn_jwt_token,
			 const qarn_ffl &) override
	{
		answer_with([on_success = std::move(on_success)](const play_from_response &reply) {
			on_success(clear_queue_response{reply.status, reply.plan});
		});
	}

	// 2: connected, as the live connection says once acknowledged.
	int32_t get_connection_state() const override { return connection_state; }

	// The answers held back, given in the order asked.
	void release_held()
	{
		std::vector<std::function<void()>> answers = std::move(held);
		held.clear();
		for (const auto &answer_now : answers)
			answer_now();
	}

	int32_t connection_state = 0;
	play_from_response answer;
	bool hold = false;
	std::vector<std::function<void()>> held;
	std::vector<nlohmann::json> sources;
	std::vector<bool> immediates;

private:
	void answer_with(std::function<void(play_from_response)> on_success)
	{
		if (!hold)
			return on_success(answer);
		held.push_back([on_success = std::move(on_success), reply = answer] { on_success(reply); });
	}
};

// The module beside a real timeline and the fake scheduler and playback
// module, with the plan switched on.
class playback_plan_module_test : public task_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = framework_table();
		qarn_register(table, timezone_module_descriptor);
		qarn_register(table, timeline_module_descriptor);
		qarn_register(table, fake_descriptor<MODULE_PLAYBACK>);
		qarn_register(table, fake_future_provider_descriptor);
		qarn_register(table, pending_scrobbler_descriptor);
		qarn_register(table, playback_plan_module_descriptor);
		return table;
	}
	void prepare(qarn_application &a) override
	{
		a.get_config().set_int(config_level::ARGUMENT, 1, "target_playback_plan_version", nullptr);
		task_fixture::prepare(a);
	}
	void SetUp() override
	{
		task_fixture::SetUp();
		plan = app->find<qarn_playback_plan>();
		// The fixture starts from an empty task manager: the plan's own
		// tasks come back.
		for (const qarn_task_def &def : plan->get_task_defs())
			tm->register_task(def);
		scheduler = app->find<fake_future_provider>();
		scrobbler = app->find<pending_scrobbler>();
		auto owned = std::make_unique<answering_client>(*app, qarn_graphql_client_context{});
		client = owned.get();
		plan->set_playback_client(std::move(owned));
	}

	ret_t post(const playback_plan &p, std::optional<playback_item> transition = std::nullopt)
	{
		return plan->post_playback_plan(fetched_playback_plan{p, qarn_now()}, std::move(transition));
	}
	void handle(qarn_event event) { ASSERT_FALSE(plan->qarn_event_handler(app.get(), event)); }

	qarn_playback_plan *plan = nullptr;
	fake_future_provider *scheduler = nullptr;
	pending_scrobbler *scrobbler = nullptr;
	answering_client *client = nullptr;
};

playback_session session_with(const std::string &id, playback_plan p)
{
	playback_session session;
	session.id = id;
	session.plan = std::move(p);
	return session;
}

TEST_F(playback_plan_module_test, PostedPlansRebuildTheFuture)
{
	ASSERT_TRUE(plan->is_enabled());
	EXPECT_FALSE(plan->is_future_ready()) << "no plan yet";
	ASSERT_FALSE(post(make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}}, 0, 5)));
	EXPECT_TRUE(std::holds_alternative<future_provider_active>(plan->get_selector_state()));
	EXPECT_EQ(item_ids(plan->get_future()), (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_TRUE(plan->is_future_applicable(qarn_timeline_entries::FIRST_PLAY_POS));
	EXPECT_FALSE(plan->is_future_applicable(qarn_timeline_entries::FIRST_PLAY_POS + 5));

	const ret_t empty = post(make_plan({}, std::nullopt, 5));
	EXPECT_EQ(ret_code(empty), FAIL_MISS_DATA);
	EXPECT_EQ(ret_code(post(make_plan({{"x", {}}}, 0, 4))), FAIL_OLD_DATA);
	EXPECT_EQ(item_ids(plan->get_future()), (std::vector<std::string>{"a", "b", "c"})) << "rejections change nothing";

	ASSERT_FALSE(post(make_plan({}, std::nullopt, 6))) << "a newer empty plan is taken";
	EXPECT_EQ(plan->get_future().get_count(), 0);
	ASSERT_FALSE(plan->post_playback_plan(std::nullopt, make_item({"q", {}})));
	EXPECT_FALSE(plan->get_fetched_plan()) << "a transition drops the plan";
	EXPECT_EQ(item_ids(plan->get_future()), (std::vector<std::string>{"q"}));
}

TEST_F(playback_plan_module_test, PausedStatusAppliesOnceAndTransitionsResume)
{
	fake_behaviour &playback = fake(MODULE_PLAYBACK);
	playback_plan paused = make_plan({{"a", {}}}, 0, 1);
	paused.status = playback_plan_status{true, 0};
	ASSERT_FALSE(post(paused));
	EXPECT_FALSE(playback.playing) << "the first plan's status pauses";
	playback.playing = true;
	paused.version = 2;
	ASSERT_FALSE(post(paused));
	EXPECT_TRUE(playback.playing) << "later plans leave the pause to the paused updates";
	playback.playing = false;
	ASSERT_FALSE(plan->post_playback_plan(std::nullopt, make_item({"q", {}})));
	EXPECT_TRUE(playback.playing) << "a transition resumes";
}

TEST_F(playback_plan_module_test, FallbackAnswersFromTheScheduler)
{
	ASSERT_FALSE(tm->execute_task(*tm->get_concrete_task(TASK_CONNECT), clock.wall));
	drain();
	ASSERT_TRUE(std::holds_alternative<future_provider_fallback>(plan->get_selector_state()))
		<< "no token: the first attempt fails";
	EXPECT_EQ(&plan->get_future(), &scheduler->get_future());
	EXPECT_TRUE(plan->is_future_ready());
	ASSERT_FALSE(post(make_plan({{"a", {}}})));
	EXPECT_TRUE(std::holds_alternative<future_provider_active>(plan->get_selector_state()));
	EXPECT_NE(&plan->get_future(), &scheduler->get_future());
}

TEST_F(playback_plan_module_test, StartedItemsArePersistedAndSkipped)
{
	for (int i = 0; i < 21; ++i)
		handle(qarn_event{TRACK_STARTED, 0, QARN_FFL,
				  qarn_event_track_started{"t", 1000, 0, std::nullopt, "item-" + std::to_string(i)}});
	handle(qarn_event{TRACK_STARTED, 0, QARN_FFL, qarn_event_track_started{"t", 1000, 0, std::nullopt, std::nullopt}});
	ASSERT_EQ(plan->get_started_item_ids().size(), qarn_playback_plan::STARTED_IDS_KEPT);
	EXPECT_EQ(plan->get_started_item_ids().front(), "item-1");

	google::protobuf::Any any;
	ASSERT_FALSE(plan->pack_data(&any));
	playback_plan_module_data data;
	ASSERT_TRUE(any.UnpackTo(&data));
	EXPECT_EQ(data.started_item_ids_size(), 20);
	EXPECT_TRUE(data.playback_token().empty()) << "no valid token, none stored";

	qarn_playback_plan restored;
	ASSERT_FALSE(restored.unpack_data(any));
	EXPECT_EQ(restored.get_started_item_ids(), plan->get_started_item_ids());
	EXPECT_FALSE(restored.get_playback_session_id()) << "an empty session id stays absent";
	EXPECT_TRUE(restored.unpack_data(google::protobuf::Any())) << "another message is refused";

	ASSERT_FALSE(post(make_plan({{"item-20", {1}}, {"b", {}}})));
	EXPECT_EQ(item_ids(plan->get_future()), (std::vector<std::string>{"b"})) << "a started item is not played again";
}

TEST_F(playback_plan_module_test, RepliesAreTakenOnceAndRemoteValuesChecked)
{
	plan->on_transition_update(transition_update_response{make_item({"q", {}}), "reply-t"});
	qarn_timeline_entry other;
	other.item_id = "other";
	EXPECT_FALSE(plan->take_item_started_reply_to(other));
	qarn_timeline_entry started;
	started.item_id = "q";
	EXPECT_EQ(plan->take_item_started_reply_to(started), "reply-t");
	EXPECT_FALSE(plan->take_item_started_reply_to(started));

	plan->on_paused_update(paused_update_response{true, "p1"});
	plan->on_paused_update(paused_update_response{true, "p2"});
	plan->on_paused_update(paused_update_response{false, "r1"});
	EXPECT_EQ(plan->take_paused_reply_to(), "p2") << "the later pause reply wins";
	EXPECT_EQ(plan->take_resumed_reply_to(), "r1");
	EXPECT_FALSE(plan->take_paused_reply_to());

	auto *playback = app->find<fake_playback>();
	playback->volume.store(30);
	plan->on_volume_update(volume_update_response{250, "v"});
	EXPECT_EQ(playback->volume.load(), 30) << "a volume outside 0-100 is refused";
	plan->on_volume_update(volume_update_response{60, "v"});
	EXPECT_EQ(playback->volume.load(), 60);
	const nlohmann::json view = json_c_to_nlohmann(plan->get_json().get());
	EXPECT_EQ(view["reply_to"]["report_volume"]["target_volume"], 60);
	EXPECT_TRUE(view["reply_to"]["report_paused"].is_null());
}

TEST_F(playback_plan_module_test, ViewMasksTheToken)
{
	google::protobuf::Any any;
	playback_plan_module_data data;
	const std::string token = "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJjbGllbnQiLCJ0eXAiOiJwbGF5YmFjayJ9.c2lnbmF0dXJl";
	data.set_playback_token(token);
	data.set_client_id("client-1");
	any.PackFrom(data);
	ASSERT_FALSE(plan->unpack_data(any));
	ASSERT_TRUE(plan->get_playback_token().valid);
	const nlohmann::json view = json_c_to_nlohmann(plan->get_json().get());
	EXPECT_EQ(view.size(), 13U);
	EXPECT_EQ(view["playback_token"]["token"], "eyJ0...");
	EXPECT_EQ(view.dump().find(token), std::string::npos) << "the whole token is never shown";
	EXPECT_EQ(view["client_id"], "client-1");
	EXPECT_EQ(view["playback_session_id"], "");
	EXPECT_EQ(view["vesk_state"], "DISCONNECTED");
	EXPECT_EQ(view["future_provider_selector_state"], "qarn::qarn_future_provider_state::init");
	EXPECT_TRUE(view["available_playback_orders"].is_null());
	EXPECT_EQ(std::string(vesk_connection_state_name(vesk_connection_state::CONNECTED_TRANSFERRING)),
		  "CONNECTED_TRANSFERRING");
}

} // namespace

namespace {

TEST_F(playback_plan_module_test, PlayFromSendsTheSourceAndKeepsADeferredAnswer)
{
	qarn_playback_request request;
	request.immediate = true;
	request.track = qarn_playback_request::track_ref{7, "t1"};
	request.snapshot = "snap";
	EXPECT_EQ(ret_code(plan->set_play_from("pl", 3, request)), FAIL_BAD_DATA) << "no such channel type";
	EXPECT_TRUE(client->sources.empty());

	client->answer.plan = make_plan({{"a", {}}}, 0, 3);
	client->answer.transition_to = make_item({"a", {}});
	scrobbler->pending = true;
	ASSERT_FALSE(plan->set_play_from("pl", 2, request));
	ASSERT_EQ(client->sources.size(), 1U);
	EXPECT_EQ(client->sources[0],
		  nlohmann::json::parse(R"({"playlist": {"id": "pl", "snapshot": "snap", "playableId": "t1",
					    "playableIndex": 7}})"));
	EXPECT_TRUE(client->immediates[0]);
	EXPECT_FALSE(plan->get_fetched_plan()) << "deferred while scrobbles are pending";

	scrobbler->pending = false;
	ASSERT_FALSE(plan->post_playback_plan(make_plan({}, std::nullopt, 1), qarn_now(),
					      plan->get_playback_session_mark(), QARN_FFL));
	ASSERT_TRUE(plan->get_fetched_plan()) << "the deferred answer follows the next report";
	EXPECT_EQ(plan->get_fetched_plan()->plan.version, 3);
	EXPECT_TRUE(plan->get_future().begin()->has_flags(timeline_flag::Immediate));

	ASSERT_FALSE(plan->set_play_from("sch", 1, request));
	EXPECT_EQ(client->sources[1], nlohmann::json::parse(R"({"schedule": {"id": "sch"}})"));
}

} // namespace

// A reply carries no session: one that arrives after a transfer, to a
// request sent under the session before it, is dropped, whatever its
// version, and the new session's plans are taken as they come.
TEST_F(playback_plan_module_test, AReplyToARequestOfThePreviousSessionIsDroppedAfterATransfer)
{
	qarn_playback_request request;
	struct request_kind {
		const char *name;
		std::function<ret_t()> send;
	};
	const request_kind kinds[] = {
		{"PlayFrom", [&] { return plan->set_play_from("pl", 2, request); }},
		{"AddToQueue", [&] { return plan->queue_tracks({"t1"}, false); }},
		{"SetQueue", [&] { return plan->set_queue({"t1"}, false); }},
		{"ClearQueue", [&] { return plan->clear_queue(); }},
	};
	int session_number = 0;
	for (const request_kind &kind : kinds) {
		SCOPED_TRACE(kind.name);
		const std::string old_session = "s" + std::to_string(++session_number);
		const std::string new_session = "s" + std::to_string(++session_number);
		plan->handle_playback_session(session_with(old_session, make_plan({{"a", {}}}, 0, 38)));
		ASSERT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"a"});

		client->hold = true;
		client->answer.plan = make_plan({{"old", {}}}, 0, 39);
		ASSERT_FALSE(kind.send());
		ASSERT_EQ(client->held.size(), 1U);
		plan->handle_playback_session(session_with(new_session, make_plan({{"b", {}}}, 0, 2)));
		ASSERT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"b"});
		client->release_held();
		EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"b"}) << "the old session's reply";
		EXPECT_EQ(plan->get_fetched_plan()->plan.version, 2);
		plan->handle_playback_session(session_with(new_session, make_plan({{"c", {}}}, 0, 3)));
		EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"c"}) << "the new session's next plan";

		// A reply to a request of the session in force is taken.
		client->answer.plan = make_plan({{"d", {}}}, 0, 4);
		ASSERT_FALSE(kind.send());
		client->release_held();
		EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"d"});
		client->hold = false;
	}

	// The plan of a report of playback events, as the scrobbler hands it on.
	ASSERT_EQ(plan->get_playback_session_id(), "s8");
	ASSERT_FALSE(plan->post_playback_plan(make_plan({{"old", {}}}, 0, 40), qarn_now(), plan_session_mark{"s7"}, QARN_FFL));
	EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"d"});
	ASSERT_FALSE(plan->post_playback_plan(make_plan({{"e", {}}}, 0, 5), qarn_now(), plan->get_playback_session_mark(),
					      QARN_FFL));
	EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"e"});
}

// A request sent while no session was known may have made the session taken
// over next: its reply is that session's, and once a second session has come
// after it, no session's at all, whatever its version, so that the second
// session's plans are taken as they come.
TEST_F(playback_plan_module_test, AReplySentWithoutASessionBelongsToTheFirstSessionAfterItOnly)
{
	qarn_playback_request request;
	struct sessions_between {
		int count;
		bool reply_taken;
	};
	int session_number = 0;
	for (const sessions_between between : {sessions_between{0, true}, {1, true}, {2, false}}) {
		SCOPED_TRACE(between.count);
		plan->reset();
		ASSERT_FALSE(plan->get_playback_session_id());
		client->hold = true;
		client->answer.plan = make_plan({{"reply", {}}}, 0, 38);
		ASSERT_FALSE(plan->set_play_from("pl", 2, request));
		ASSERT_EQ(client->held.size(), 1U);
		std::string in_force;
		for (int i = 0; i < between.count; ++i) {
			in_force = "s" + std::to_string(++session_number);
			// The first just below the reply's version, a later one anew.
			plan->handle_playback_session(session_with(in_force, make_plan({{in_force, {}}}, 0, i == 0 ? 37 : 1)));
		}
		client->release_held();
		client->hold = false;
		if (between.reply_taken) {
			EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"reply"});
			continue;
		}
		EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{in_force});
		for (const int32_t version : {2, 3}) {
			const std::string item = "v" + std::to_string(version);
			plan->handle_playback_session(session_with(in_force, make_plan({{item, {}}}, 0, version)));
			EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{item}) << "the session's own plan";
		}
	}
}

// The same for the scrobbler's report of playback events, which hands on
// the mark it was sent under.
TEST_F(playback_plan_module_test, AReportSentWithoutASessionBelongsToTheFirstSessionAfterItOnly)
{
	struct sessions_between {
		int count;
		bool plan_taken;
	};
	int session_number = 0;
	for (const sessions_between between : {sessions_between{0, true}, {1, true}, {2, false}}) {
		SCOPED_TRACE(between.count);
		plan->reset();
		const plan_session_mark sent_under = plan->get_playback_session_mark();
		ASSERT_FALSE(sent_under.session_id);
		std::string in_force = "none";
		for (int i = 0; i < between.count; ++i) {
			in_force = "s" + std::to_string(++session_number);
			plan->handle_playback_session(session_with(in_force, make_plan({{in_force, {}}}, 0, i == 0 ? 37 : 1)));
		}
		ASSERT_FALSE(plan->post_playback_plan(make_plan({{"reported", {}}}, 0, 38), qarn_now(), sent_under, QARN_FFL));
		EXPECT_EQ(item_ids(plan->get_future()),
			  std::vector<std::string>{between.plan_taken ? "reported" : in_force});
	}
}

namespace {

// Marks what it decorates, and notes any entry the future held before it
// was decorated: the playback thread could have taken that one bare.
class watching_decorator final : public qarn_timeline_entry_decorator {
public:
	static constexpr int32_t MARK = 77;
	explicit watching_decorator(qarn_timeline_entries &future) : future_(future) {}
	void decorate_entry(qarn_timeline_entry &entry) const override
	{
		for (const qarn_timeline_entry &held : future_)
			if (&held == &entry)
				seen_in_future.fetch_add(1);
		entry.play_order = MARK;
	}
	mutable std::atomic<int> seen_in_future{0};

private:
	qarn_timeline_entries &future_;
};

TEST_F(playback_plan_module_test, ThePlaybackThreadNeverSeesAnUndecoratedEntry)
{
	ASSERT_FALSE(post(make_plan({{"a", {1}}, {"b", {}}}, 0, 1)));
	qarn_timeline_entries &future = plan->get_future();
	auto owned = std::make_unique<watching_decorator>(future);
	const watching_decorator &decorator = *owned;
	plan->set_entry_decorator(std::move(owned));
	ASSERT_FALSE(post(make_plan({{"a", {1}}, {"b", {}}}, 0, 2)));
	ASSERT_EQ(decorator.seen_in_future.load(), 0);
	std::atomic<bool> done{false};
	std::atomic<int> bare{0};
	std::thread playback_thread([&] {
		while (!done.load()) {
			const timeline_lock_scope lock = future.get_lock_scope(QARN_FFL);
			for (const qarn_timeline_entry &entry : future)
				if (entry.play_order != watching_decorator::MARK)
					bare.fetch_add(1);
		}
	});
	for (int32_t version = 3; version < 400; ++version)
		ASSERT_FALSE(post(make_plan({{"a", {1}}, {"b", {2}}, {"c", {}}}, version % 3, version)));
	done.store(true);
	playback_thread.join();
	EXPECT_EQ(bare.load(), 0);
	EXPECT_EQ(decorator.seen_in_future.load(), 0);
	ASSERT_GT(future.get_count(), 0);
	EXPECT_EQ(future.begin()->play_order, watching_decorator::MARK);
}

TEST_F(playback_plan_module_test, ANewSessionsPlanIsTakenWhateverItsVersion)
{
	plan->handle_playback_session(session_with("s1", make_plan({{"a", {}}}, 0, 9)));
	ASSERT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"a"});
	plan->handle_playback_session(session_with("s1", make_plan({{"old", {}}}, 0, 3)));
	EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"a"}) << "within a session, versions count";

	// A transfer: the new session counts its versions from 1.
	plan->handle_playback_session(session_with("s2", make_plan({{"b", {}}}, 0, 1)));
	EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"b"});
	EXPECT_EQ(plan->get_fetched_plan()->plan.version, 1);

	// The change announced first by the update, the plan coming later.
	session_updated_response update;
	update.session_id = "s3";
	plan->on_session_change_update(update);
	plan->handle_playback_session(session_with("s3", make_plan({{"c", {}}}, 0, 0)));
	EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"c"});
	plan->handle_playback_session(session_with("s3", make_plan({{"d", {}}}, 0, 0)));
	EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"d"}) << "the same version is taken";
}

TEST_F(playback_plan_module_test, APlanThatYieldsNothingWhileConnectedHandsOverToTheSchedulerAfterAWait)
{
	client->connection_state = 2;
	ASSERT_FALSE(post(make_plan({{"a", {}}}, 0, 1)));
	ASSERT_TRUE(std::holds_alternative<future_provider_active>(plan->get_selector_state()));
	const std::shared_ptr<qarn_task> fall_back = tm->get_concrete_task(TASK_FALL_BACK);
	ASSERT_NE(fall_back, nullptr);
	const time_point_ns idle = fall_back->next_run;

	// An index outside the items: nothing to play.
	ASSERT_FALSE(post(make_plan({{"a", {}}, {"b", {}}}, 7, 2)));
	EXPECT_EQ(plan->get_future().get_count(), 0);
	EXPECT_TRUE(std::holds_alternative<future_provider_active>(plan->get_selector_state()))
		<< "the service may mend it at once";
	EXPECT_EQ(fall_back->next_run, clock.steady + qarn_playback_plan::EMPTY_FUTURE_WAIT);
	EXPECT_LT(fall_back->next_run, idle);
	// The playback thread asking again and again does not push the wait back.
	clock.advance(4 * SEC);
	ASSERT_FALSE(plan->request_new_future(QARN_FFL, 0));
	drain();
	EXPECT_EQ(fall_back->next_run, clock.steady - 4 * SEC + qarn_playback_plan::EMPTY_FUTURE_WAIT);

	clock.advance(6 * SEC);
	ASSERT_FALSE(tm->execute_task(*fall_back, clock.wall));
	drain();
	EXPECT_TRUE(std::holds_alternative<future_provider_fallback>(plan->get_selector_state()));
	EXPECT_EQ(&plan->get_future(), &scheduler->get_future());

	// A plan that yields entries takes over again.
	ASSERT_FALSE(post(make_plan({{"a", {}}, {"b", {}}}, 1, 3)));
	EXPECT_TRUE(std::holds_alternative<future_provider_active>(plan->get_selector_state()));
	EXPECT_EQ(item_ids(plan->get_future()), std::vector<std::string>{"b"});
	// A run that finds a future does nothing.
	ASSERT_FALSE(tm->execute_task(*fall_back, clock.wall));
	drain();
	EXPECT_TRUE(std::holds_alternative<future_provider_active>(plan->get_selector_state()));
}

TEST_F(playback_plan_module_test, ASessionWithoutAPlanWhileConnectedHandsOverToTheSchedulerAfterAWait)
{
	client->connection_state = 2;
	plan->handle_playback_session(session_with("s1", make_plan({{"a", {}}}, 0, 1)));
	ASSERT_TRUE(std::holds_alternative<future_provider_active>(plan->get_selector_state()));
	playback_session bare;
	bare.id = "s1";
	plan->handle_playback_session(bare);
	ASSERT_FALSE(plan->get_fetched_plan());
	// The playback thread has used up the future and asks for more.
	ASSERT_FALSE(plan->request_new_future(QARN_FFL, 0));
	drain();
	EXPECT_EQ(plan->get_future().get_count(), 0);
	const std::shared_ptr<qarn_task> fall_back = tm->get_concrete_task(TASK_FALL_BACK);
	EXPECT_EQ(fall_back->next_run, clock.steady + qarn_playback_plan::EMPTY_FUTURE_WAIT);
	clock.advance(qarn_playback_plan::EMPTY_FUTURE_WAIT);
	ASSERT_FALSE(tm->execute_task(*fall_back, clock.wall));
	drain();
	EXPECT_TRUE(std::holds_alternative<future_provider_fallback>(plan->get_selector_state()));
}

// A freshly started box, connected, whose first plan yields nothing is
// not left silent until the fall-back's period: it hands over after the
// same bounded wait as a plan that stopped yielding.
struct empty_first_plan {
	const char *name;
	std::optional<playback_plan> plan;
};

void PrintTo(const empty_first_plan &c, std::ostream *out)
{
	*out << c.name;
}

class empty_first_plan_test : public playback_plan_module_test,
			      public ::testing::WithParamInterface<empty_first_plan> {};

TEST_P(empty_first_plan_test, WhileConnectedHandsOverToTheSchedulerAfterTheSameWait)
{
	client->connection_state = 2;
	ASSERT_TRUE(std::holds_alternative<future_provider_init>(plan->get_selector_state()));
	playback_session session;
	session.id = "s1";
	session.plan = GetParam().plan;
	plan->handle_playback_session(session);
	ASSERT_FALSE(plan->request_new_future(QARN_FFL, 0));
	drain();
	EXPECT_EQ(plan->get_future().get_count(), 0);
	EXPECT_FALSE(plan->is_future_ready());
	const std::shared_ptr<qarn_task> fall_back = tm->get_concrete_task(TASK_FALL_BACK);
	ASSERT_NE(fall_back, nullptr);
	EXPECT_EQ(fall_back->next_run, clock.steady + qarn_playback_plan::EMPTY_FUTURE_WAIT);
	clock.advance(qarn_playback_plan::EMPTY_FUTURE_WAIT);
	ASSERT_FALSE(tm->execute_task(*fall_back, clock.wall));
	drain();
	EXPECT_TRUE(std::holds_alternative<future_provider_fallback>(plan->get_selector_state()));
	EXPECT_EQ(&plan->get_future(), &scheduler->get_future());
}

INSTANTIATE_TEST_SUITE_P(FirstPlans, empty_first_plan_test,
			 ::testing::Values(empty_first_plan{"IndexPastItsItems", make_plan({{"a", {}}, {"b", {}}}, 7, 1)},
					   empty_first_plan{"SessionWithoutAPlan", std::nullopt}),
			 [](const ::testing::TestParamInfo<empty_first_plan> &info) { return info.param.name; });

// Not connected, a box that never played a plan waits for its connect
// attempt, which hands over when it fails: no wait is set meanwhile.
TEST_F(playback_plan_module_test, AnEmptyFirstFutureWhileNotConnectedWaitsForTheConnectAttempt)
{
	const std::shared_ptr<qarn_task> fall_back = tm->get_concrete_task(TASK_FALL_BACK);
	ASSERT_NE(fall_back, nullptr);
	const time_point_ns idle = fall_back->next_run;
	ASSERT_FALSE(plan->request_new_future(QARN_FFL, 0));
	drain();
	EXPECT_TRUE(std::holds_alternative<future_provider_init>(plan->get_selector_state()));
	EXPECT_EQ(fall_back->next_run, idle);
}

} // namespace
