/*
 * Exercises the channel store's lifecycle: creation, removal, purging, event forwarding, the
 * recent list, views, and saving and restoring. Most tests replace the store's channel factory
 * with one that builds scripted channels, whose results the test sets beforehand and whose calls
 * land in one shared journal, so order across channels can be checked. Queued events reach the
 * listener only through drain(), and the store's periodic work happens only when run_task() runs a
 * named task. Tests that need real channel behaviour install qarn_channel_new as the factory
 * instead. The recent list is also tested alone, with times chosen by hand.
 */
#include "qarn/channel_db/channel_db.h"

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/channel/playback_request.h"
#include "qarn/channel_db/channel_collection.h"
#include "qarn/cmd.h"
#include "tests/qarn/channel_db/channel_fixture.h"
#include "tests/support/log_search.h"
#include "util/json.h"

#include <limits>

namespace qarn::test {
namespace {

// A channel whose answers the test sets, keeping a journal of what the store
// asked of it.
class scripted_channel final : public qarn_channel_interface,
			       public std::enable_shared_from_this<scripted_channel> {
public:
	// The journal is borrowed, not owned, and must outlive each call that writes a note.
	scripted_channel(std::string id, qarn_channel_type type, std::vector<std::string> *journal)
		: id(std::move(id)), type(type), journal(journal)
	{
	}

	const std::string &get_id() const override { return id; }
	std::string get_name() const override { return id; }
	void reinit_play_contexts() override {}
	bool has_collection(const std::string &) const override { return false; }
	qarn_channel_type get_type() const override { return type; }
	std::string get_image_url() const override { return {}; }
	channel_state get_channel_state_now(time_point_ns) override { return channel_state::active_slot; }
	int32_t count_offline_tracks() override { return 0; }
	int32_t count_tracks() override { return 0; }
	void clear_content() override { note("clear_content"); }
	ret_t pack_data(google::protobuf::Any *) override { return {}; }
	ret_t unpack_data(const google::protobuf::Any &) override { return {}; }
	void doregister() override { note("doregister"); }
	void unregister() override { note("unregister"); }
	ret_t remove_downloads() override
	{
		note("remove_downloads");
		return remove_result;
	}
	bool is_fetching() override { return fetching; }
	// The note is written before the preset result is returned, so a channel that refuses an event
	// still shows up as having been asked.
	ret_t qarn_event_handler(qarn_application &, const qarn_event &event) override
	{
		note(std::string("event ") + event_name(event.type));
		return event_result;
	}
	int32_t count_active_slots(time_point_ns) override { return 1; }
	ret_t refresh() override { return {}; }
	// Writes no note, so tests see a touch only through last_accessed; journal sizes count the
	// other calls.
	void touch() override { last_accessed = qarn_now(); }
	time_point_ns get_last_accessed() const override { return last_accessed; }
	ret_t get_next_start_end_time(time_point_ns, channel_start_end *) override
	{
		return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
	}
	std::vector<std::shared_ptr<qarn_collection_interface>> get_collections(time_point_ns, int32_t) override
	{
		return held;
	}
	// shared_from_this() needs an existing shared_ptr owner, which is why the factory builds these
	// channels with make_shared.
	std::shared_ptr<qarn_channel_interface> get_shared() override { return shared_from_this(); }
	json_ptr get_json() override { return json_ptr(json_object_new_string(id.c_str())); }
	json_ptr get_summary_json() override { return get_json(); }
	std::string get_html(time_point_ns) override { return "<tr>" + id + "</tr>"; }
	bool has_no_update_tokens() const override { return !tokens; }
	// The flag means release, the opposite of the stored value: release == true leaves tokens
	// false, and has_no_update_tokens() then returns true.
	void set_update_tokens(bool release) override { tokens = !release; }
	void request_playback(const qarn_playback_request &) override {}

	std::string id;
	qarn_channel_type type;
	std::vector<std::string> *journal;
	time_point_ns last_accessed = 0;
	bool fetching = false;
	bool tokens = false;
	// A default ret_t converts to false, which means success, so a channel succeeds unless the
	// test sets a failure here or in event_result.
	ret_t remove_result;
	ret_t event_result;
	std::vector<std::shared_ptr<qarn_collection_interface>> held;

private:
	void note(const std::string &what) { journal->push_back(id + " " + what); }
};

class ChannelDb : public channel_fixture {
protected:
	void SetUp() override
	{
		channel_fixture::SetUp();
		// Has to follow the base SetUp(), which starts the application and sets store. The factory
		// belongs to that one store: restart() builds a new application, and the store found there
		// does not get this factory.
		store->set_channel_factory([this](const std::string &id, qarn_channel_type type) {
			std::shared_ptr<scripted_channel> made;
			if (type != qarn_channel_type::NONE)
				made = std::make_shared<scripted_channel>(id, type, &journal);
			// Recorded even when null, so an entry in made_channels means the factory was asked,
			// and an empty map means it never was.
			made_channels[id] = made;
			return made;
		});
	}

	// Returns what the factory recorded, not what the store answered. For an id already stored the
	// factory is not asked again and the earlier channel comes back. The name hides the inherited
	// make() that builds collections.
	std::shared_ptr<scripted_channel> make(const std::string &id,
					       qarn_channel_type type = qarn_channel_type::SCHEDULE)
	{
		store->get_or_create(id, type);
		return made_channels[id];
	}

	// Runs a registered command the way a caller would, with the id as its single argument. The
	// handler must answer before it returns, because the callback writes to a local by reference;
	// with no answer, the preset "no answer" failure is what the test sees.
	ret_t command(const char *name, const std::string &id)
	{
		qarn_cmd_def def;
		if (ret_t r = app->find<qarn_cmd_interface>()->get_def(name, def))
			return r;
		EXPECT_EQ(def.flags, CMD_ON_APP_THREAD);
		ret_t result = QARN_RET(FAIL, "no answer");
		def.handler({id}, [&result](const ret_t &r) { result = r; });
		return result;
	}

	std::vector<std::string> journal;
	// Holds a reference of its own, so a channel the store has dropped can still be inspected.
	std::map<std::string, std::shared_ptr<scripted_channel>> made_channels;
};

TEST_F(ChannelDb, CreatesRegistersAndTouchesANewChannelOnce)
{
	captured_log logs;
	EXPECT_EQ(store->get_or_create("", qarn_channel_type::SCHEDULE), nullptr);
	EXPECT_EQ(store->get_channel(""), nullptr);
	// An empty id is turned away before the factory is reached; otherwise the map would hold an
	// entry for "".
	EXPECT_TRUE(made_channels.empty());

	auto a = make("a");
	ASSERT_TRUE(a);
	EXPECT_EQ(journal, (std::vector<std::string>{"a doregister"}));
	EXPECT_GT(a->get_last_accessed(), 0);
	EXPECT_EQ(store->get_or_create("a", qarn_channel_type::SCHEDULE), a);
	// Still one entry: finding a stored channel does not register it a second time.
	EXPECT_EQ(journal.size(), 1u);

	// Another kind under a stored id: the stored channel, untouched.
	EXPECT_EQ(store->get_or_create("a", qarn_channel_type::COLLECTION), a);
	EXPECT_EQ(count_containing(logs, "Found channel not of same type as requested (1 != 2)"), 1u);
	EXPECT_EQ(journal.size(), 1u);
}

TEST_F(ChannelDb, OneChangeEventPerBurstOfChanges)
{
	make("a");
	make("b");
	// The factory makes nothing for no type, yet the store counts a change.
	EXPECT_EQ(store->get_or_create("c", qarn_channel_type::NONE), nullptr);
	EXPECT_FALSE(store->has_channel("c"));
	// Delivers whatever is queued, so the zero below shows that creating channels only marks a
	// change; the periodic task is what announces it, once for the whole burst.
	drain();
	EXPECT_EQ(count_events(LOCAL_PLAYLISTS_CHANGED), 0u);
	run_task("channel_db::offline_states");
	EXPECT_EQ(count_events(LOCAL_PLAYLISTS_CHANGED), 1u);
	// The next periodic run has nothing to tell.
	run_task("channel_db::offline_states");
	EXPECT_EQ(count_events(LOCAL_PLAYLISTS_CHANGED), 1u);
}

TEST_F(ChannelDb, RealFactoryRefusesAnUnknownType)
{
	captured_log logs;
	// Replaces the scripted factory, which returns null for NONE without logging, so that the real
	// one's refusal and message are tested.
	store->set_channel_factory([this](const std::string &id, qarn_channel_type type) {
		return qarn_channel_new(*store, id, type);
	});
	EXPECT_EQ(store->get_or_create("x", qarn_channel_type::NONE), nullptr);
	EXPECT_EQ(count_containing(logs, "Unknown channel type: 0"), 1u);
	EXPECT_FALSE(store->has_channel("x"));
}

TEST_F(ChannelDb, RemovesAChannelButNeverTheCurrentOne)
{
	auto a = make("a");
	auto b = make("b");
	b->remove_result = QARN_RET(FAIL_NOT_LOADED, "downloads stay");
	assign("a", qarn_channel_type::SCHEDULE);
	// Announces the change left over from creating the two channels. Without this run, the event
	// counted further down could come from creation rather than removal.
	run_task("channel_db::offline_states");
	events.clear();
	journal.clear();

	const ret_t current = store->remove_channel("a");
	EXPECT_EQ(ret_code(current), FAIL_UNSUPPORTED);
	EXPECT_EQ(current->get_message(), "unable to remove the current playing channel:a");
	EXPECT_TRUE(store->has_channel("a"));
	const ret_t missing = store->remove_channel("zz");
	EXPECT_EQ(ret_code(missing), FAIL);
	EXPECT_EQ(missing->get_message(), "nonexistent channel id:zz");

	// The downloads' failure is the answer; the channel goes all the same,
	// and the change is told at once.
	EXPECT_EQ(ret_code(command("remove_channel", "b")), FAIL_NOT_LOADED);
	EXPECT_FALSE(store->has_channel("b"));
	// Downloads go first, while the channel is still registered, and the failure there does not
	// stop the unregistering.
	EXPECT_EQ(journal, (std::vector<std::string>{"b remove_downloads", "b unregister"}));
	drain();
	EXPECT_EQ(count_events(LOCAL_PLAYLISTS_CHANGED), 1u);
	run_task("channel_db::offline_states");
	// The removal already sent its event, so the periodic run must not send another; the count
	// stays at 1.
	EXPECT_EQ(count_events(LOCAL_PLAYLISTS_CHANGED), 1u);
	EXPECT_FALSE(command("download_channel", "a"));
}

TEST_F(ChannelDb, GarbageCollectsChannelsUnusedPastThePurgeTime)
{
	constexpr int64_t timeout = 1000;
	app->get_config().set_int(config_level::RUNTIME, timeout, "channel_db_purge_timeout_secs", nullptr);
	const time_point_ns now = qarn_now();
	struct row {
		const char *id;
		duration_ns idle;
		bool fetching;
		bool kept;
	};
	// The limit is exclusive: idle for exactly 1000 s is kept, one nanosecond more is purged. The
	// fetching and current rows are idle for 10000 s, ten times the limit, so only their special
	// state can save them.
	const row rows[] = {
		{"at-limit", timeout * NS_PER_SEC, false, true},
		{"past-limit", timeout * NS_PER_SEC + 1, false, false},
		{"fetching", 10 * timeout * NS_PER_SEC, true, true},
		{"current", 10 * timeout * NS_PER_SEC, false, true},
		{"fresh", 0, false, true},
	};
	for (const row &r : rows) {
		auto c = make(r.id);
		// Set after make(), since creation touches the channel and would overwrite an older time.
		c->last_accessed = now - r.idle;
		c->fetching = r.fetching;
	}
	assign("current", qarn_channel_type::SCHEDULE);
	store->garbage_collect(now);
	for (const row &r : rows)
		EXPECT_EQ(store->has_channel(r.id), r.kept) << r.id;
}

// A missing or zero setting means the built-in 40 days, not "purge every
// channel on every run".
TEST_F(ChannelDb, GarbageCollectionWithoutAUsableSettingKeepsTheBuiltInTime)
{
	// The setting is part of each id, so every round gets new channels instead of finding one that
	// survived the round before.
	for (const int32_t setting : {0, -5}) {
		app->get_config().set_int(config_level::RUNTIME, setting, "channel_db_purge_timeout_secs", nullptr);
		const time_point_ns now = qarn_now();
		auto day_old = make("day-old-" + std::to_string(setting));
		day_old->last_accessed = now - 86400 * NS_PER_SEC;
		auto ancient = make("ancient-" + std::to_string(setting));
		// One second past the built-in time, while the other channel is idle for a single day.
		// Taken literally, a limit of 0 or -5 s would purge both.
		ancient->last_accessed = now - (qarn_channel_db::DEFAULT_PURGE_TIMEOUT_SECS + 1) * NS_PER_SEC;
		store->garbage_collect(now);
		EXPECT_TRUE(store->has_channel(day_old->id)) << setting;
		EXPECT_FALSE(store->has_channel(ancient->id)) << setting;
	}
}

// A purge time longer than nanoseconds can hold (a local level takes any
// number) keeps every channel rather than overflowing.
TEST_F(ChannelDb, APurgeTimeBeyondWhatNanosecondsHoldKeepsEveryChannel)
{
	// A signed 64-bit count of nanoseconds ends at about 9223372036.85 s, so 9223372037 is the
	// first whole second that no longer fits. The second value is the largest the setting can
	// hold.
	for (const int64_t setting : {int64_t{9223372037}, std::numeric_limits<int64_t>::max()}) {
		app->get_config().set_int64(config_level::RUNTIME, setting, "channel_db_purge_timeout_secs", nullptr);
		const time_point_ns now = qarn_now();
		auto ancient = make("ancient-" + std::to_string(setting));
		// Old enough to be purged under the built-in time, so its survival shows that an oversized
		// setting is not treated like a missing one.
		ancient->last_accessed = now - (qarn_channel_db::DEFAULT_PURGE_TIMEOUT_SECS + 1) * NS_PER_SEC;
		store->garbage_collect(now);
		EXPECT_TRUE(store->has_channel(ancient->id)) << setting;
	}
}

TEST_F(ChannelDb, TheCurrentChannelTakesTheUpdateTokensFromTheOthers)
{
	auto a = make("a");
	auto b = make("b");
	b->tokens = true;
	// Only changes the zone's fields; the store acts on them when the event fired next is
	// delivered.
	assign("a", qarn_channel_type::SCHEDULE);
	ASSERT_FALSE(app->fire_event_no_data(UPDATE_SOUNDZONE, qarn_now(), QARN_FFL));
	drain();
	EXPECT_TRUE(a->tokens);
	EXPECT_FALSE(b->tokens);

	// A channel the zone names that the store does not hold yet is made.
	assign("new", qarn_channel_type::COLLECTION);
	ASSERT_FALSE(app->fire_event_no_data(PLAYBACK_SOURCE_CHANGED, qarn_now(), QARN_FFL));
	drain();
	// Indexing the map inserts a null entry if the factory was never asked, so this check must
	// come before the dereference.
	ASSERT_TRUE(made_channels["new"]);
	EXPECT_TRUE(made_channels["new"]->tokens);
	EXPECT_FALSE(a->tokens);
}

TEST_F(ChannelDb, ForwardsChannelEventsUntilOneFails)
{
	auto a = make("a");
	auto b = make("b");
	auto c = make("c");
	// The second of three channels refuses: the first two are asked in id order, and c never hears
	// of the event.
	b->event_result = QARN_RET(FAIL, "refused");
	journal.clear();
	qarn_event event;
	event.type = PAIRING_COMPLETE;
	EXPECT_EQ(ret_code(store->qarn_event_handler(app.get(), event)), FAIL);
	EXPECT_EQ(journal, (std::vector<std::string>{"a event PAIRING_COMPLETE", "b event PAIRING_COMPLETE"}));
	journal.clear();
	event.type = TRACK_BLOCKED;
	// This event type is not passed on to channels. Had it been, b's preset refusal would have
	// come back as a failure.
	EXPECT_FALSE(store->qarn_event_handler(app.get(), event));
	EXPECT_TRUE(journal.empty());
}

TEST_F(ChannelDb, RecentChannelsKeepTheNewestSixteen)
{
	for (int i = 0; i < 17; ++i)
		store->set_recent_channel("ch" + std::to_string(i), qarn_channel_type::SCHEDULE);
	drain();
	// Each update sends its own event, unlike the store's channel changes, which are gathered into
	// one.
	EXPECT_EQ(count_events(RECENT_CHANNEL_UPDATED), 17u);
	auto ids = store->get_recent_channel_ids();
	ASSERT_EQ(ids.size(), 16u);
	EXPECT_EQ(ids.front(), "ch16");
	// Seventeen went in, ch0 to ch16, and the oldest, ch0, fell out.
	EXPECT_EQ(ids.back(), "ch1");

	// An id already listed moves to the front and takes the new type; the list stays at 16 and
	// nothing is dropped.
	store->set_recent_channel("ch5", qarn_channel_type::COLLECTION);
	ids = store->get_recent_channel_ids();
	EXPECT_EQ(ids.size(), 16u);
	EXPECT_EQ(ids.front(), "ch5");
	EXPECT_EQ(store->get_recent_channels().records().front().type, qarn_channel_type::COLLECTION);

	// The ch5 update has an event of its own, which must be delivered before the list is cleared
	// or it would be counted below.
	drain();
	events.clear();
	store->set_recent_channel("", qarn_channel_type::SCHEDULE);
	store->set_recent_channel("x", qarn_channel_type::NONE);
	drain();
	EXPECT_EQ(count_events(RECENT_CHANNEL_UPDATED), 0u);
	EXPECT_EQ(store->get_recent_channel_ids().front(), "ch5");
}

// Records played at the same instant are distinct channels: both stay, in a
// fixed order, and the order stays sorted whatever comes after.
TEST(RecentChannels, EqualTimesKeepEveryChannel)
{
	qarn_recent_channels recent;
	ASSERT_FALSE(recent.update_recent_channel("b", qarn_channel_type::SCHEDULE, 100));
	ASSERT_FALSE(recent.update_recent_channel("a", qarn_channel_type::SCHEDULE, 100));
	ASSERT_FALSE(recent.update_recent_channel("c", qarn_channel_type::COLLECTION, 100));
	ASSERT_FALSE(recent.update_recent_channel("d", qarn_channel_type::COLLECTION, 50));
	ASSERT_FALSE(recent.update_recent_channel("e", qarn_channel_type::COLLECTION, 200));
	recent.restore("f", qarn_channel_type::SCHEDULE, 100);
	// Restoring an id already held changes nothing: had 999 been taken, "a" would lead the order
	// ahead of "e" at 200.
	recent.restore("a", qarn_channel_type::SCHEDULE, 999);
	std::vector<std::string> order;
	recent.for_each([&](const auto &r) {
		order.push_back(r.channel_id);
		return true;
	});
	// Newest first, and equal times go by id: "b" was added before "a" at 100, yet "a" comes
	// first.
	EXPECT_EQ(order, (std::vector<std::string>{"e", "a", "b", "c", "f", "d"}));

	order.clear();
	recent.for_each([&](const auto &r) {
		order.push_back(r.channel_id);
		// Returning false ends the walk: true after the first record, false after the second, so
		// the others are not visited.
		return order.size() < 2;
	});
	EXPECT_EQ(order.size(), 2u);
	EXPECT_EQ(ret_code(recent.update_recent_channel("", qarn_channel_type::SCHEDULE, 1)), FAIL);
}

TEST_F(ChannelDb, ViewsWithoutACurrentChannel)
{
	EXPECT_EQ(store->get_current_channel_html(), "NO CHANNEL");
	json_ptr view = store->get_json();
	EXPECT_STREQ(json_get_cstr(view.get(), "current_channel"), "No current channel");
	// The -1 default tells a missing field from a real count of zero.
	EXPECT_EQ(json_get_int(view.get(), "num_channels", -1), 0);

	make("a");
	assign("a", qarn_channel_type::SCHEDULE);
	EXPECT_EQ(store->get_current_channel_html(), "<tr>a</tr>");
	EXPECT_EQ(json_get_int(store->get_json().get(), "num_channels", -1), 1);
	EXPECT_EQ(store->get_channel_json("missing"), nullptr);

	store->set_recent_channel("a", qarn_channel_type::SCHEDULE);
	json_ptr recent = store->get_recently_played_channels_json();
	json_object *list = json_get_object(recent.get(), "channels");
	ASSERT_TRUE(json_is_array(list));
	ASSERT_EQ(json_object_array_length(list), 1u);
	EXPECT_STREQ(json_get_cstr(json_object_array_get_idx(list, 0), "type"), "schedule");
	// As Unix time, 1e9 seconds falls in 2001, so the bound rules out both the default of 0 and a
	// time counted from startup.
	EXPECT_GT(json_get_double(json_object_array_get_idx(list, 0), "last_played_s", 0), 1e9);
}

TEST_F(ChannelDb, ListsEachCollectionOnceAcrossChannels)
{
	auto shared = collections->get_or_create("shared");
	auto own = collections->get_or_create("own");
	auto a = make("a");
	auto b = make("b");
	a->held = {shared};
	b->held = {shared, own};
	// The channels hold three references between them, but "shared" is listed once.
	EXPECT_EQ(store->get_collections(0, qarn_channel_db::ALL_CHANNELS).size(), 2u);
	// Without the flag only the zone's channel counts.
	EXPECT_TRUE(store->get_collections(0, 0).empty());
	assign("a", qarn_channel_type::SCHEDULE);
	EXPECT_EQ(store->get_collections(0, 0).size(), 1u);
	EXPECT_EQ(store->get_channels_using_collection(*shared).size(), 2u);
	EXPECT_EQ(store->get_channels_using_collection(*own).size(), 1u);
}

TEST_F(ChannelDb, ClearingUnregistersThenEmpties)
{
	make("a");
	make("b");
	journal.clear();
	store->clear_channels();
	// Each channel is unregistered and emptied before the next one is handled, rather than in two
	// passes over the store.
	EXPECT_EQ(journal, (std::vector<std::string>{"a unregister", "a clear_content", "b unregister",
						     "b clear_content"}));
	EXPECT_FALSE(store->has_channel("a"));
}

// Through the session file: the same ids, kinds, recent list and channel
// state come back, the channels registered again.
TEST_F(ChannelDb, ARestartRestoresChannelsAndRecentList)
{
	// The scripted channel packs no state and is not a qarn_channel_collection, so this test needs
	// real channels on both sides of the restart.
	store->set_channel_factory(
		[this](const std::string &id, qarn_channel_type type) { return qarn_channel_new(*store, id, type); });
	auto c = std::dynamic_pointer_cast<qarn_channel_collection>(
		store->get_or_create("playlist", qarn_channel_type::COLLECTION));
	ASSERT_TRUE(c);
	qarn_playback_request request;
	request.track = qarn_playback_request::track_ref{4, ""};
	c->request_playback(request);
	auto pl = collections->get_or_create("playlist");
	c->reinit_play_contexts();
	const qarn_play_context before = c->get_play_context();
	const time_point_ns accessed = c->get_last_accessed();
	store->set_recent_channel("playlist", qarn_channel_type::COLLECTION);
	store->set_recent_channel("other", qarn_channel_type::SCHEDULE);
	// Everything compared later is copied out first, because restart() destroys this application
	// and points store and collections at the new one's modules.
	const auto recent_before = store->get_recent_channel_ids();

	restart();
	ASSERT_TRUE(store->has_channel("playlist"));
	auto back = std::dynamic_pointer_cast<qarn_channel_collection>(store->get_channel("playlist"));
	ASSERT_TRUE(back);
	EXPECT_EQ(back->get_play_context().position, before.position);
	EXPECT_EQ(back->get_play_context().rand_seed, before.rand_seed);
	EXPECT_EQ(back->get_play_context().change_id, before.change_id);
	EXPECT_EQ(back->get_last_accessed(), accessed);
	// A pending request is not kept across a restart.
	EXPECT_FALSE(back->get_pending_request());
	EXPECT_EQ(store->get_recent_channel_ids(), recent_before);
	// "other" was set last, so it leads the restored list with its own type.
	EXPECT_EQ(store->get_recent_channels().records().front().type, qarn_channel_type::SCHEDULE);
}

TEST_F(ChannelDb, UnpackSkipsEntriesWithoutAKindAndRefusesForeignData)
{
	channel_db_module_data data;
	auto *odd = data.add_channels();
	odd->set_id("odd");
	odd->set_type(PLAYBACK_SOURCE_TYPE_UNKNOWN);
	auto *good = data.add_channels();
	good->set_id("good");
	good->set_type(PLAYBACK_SOURCE_TYPE_PLAYLIST);
	ASSERT_FALSE(qarn_pack_from(*good->mutable_data(), collection_channel_data()));
	google::protobuf::Any any;
	ASSERT_FALSE(qarn_pack_from(any, data));
	// An entry of unknown type is passed over without failing the restore, and the entry after it
	// is still read.
	ASSERT_FALSE(store->unpack_data(any));
	EXPECT_FALSE(store->has_channel("odd"));
	EXPECT_TRUE(store->has_channel("good"));

	// A channel whose own data is of the wrong kind ends the restore there.
	auto *bad = data.add_channels();
	bad->set_id("zbad");
	bad->set_type(PLAYBACK_SOURCE_TYPE_PLAYLIST);
	ASSERT_FALSE(qarn_pack_from(*bad->mutable_data(), schedule_channel_data()));
	// The Any holds serialized bytes, not a view of data, so the added entry is seen only after
	// packing again.
	ASSERT_FALSE(qarn_pack_from(any, data));
	EXPECT_EQ(store->unpack_data(any)->get_message(), "failed to unpack data");
	EXPECT_FALSE(store->has_channel("zbad"));

	google::protobuf::Any foreign;
	ASSERT_FALSE(qarn_pack_from(foreign, collection_data()));
	EXPECT_EQ(store->unpack_data(foreign)->get_message(), "failed to unpack data");
	// A payload of the wrong message type is refused without disturbing the channels already
	// stored.
	EXPECT_TRUE(store->has_channel("good"));
}

} // namespace
} // namespace qarn::test
