// A large shop's zone in the collection registry, on the test's clock: the
// start of 3,000 collections costs work in proportion to them, and a change
// on every collection of 1,000 is fetched as one queue, a few at a time, at
// the rate the catalogue answers. The catalogue is a stand-in whose fetches
// stay open until the test answers them, so that what is in flight at each
// moment can be counted.

#include "qarn/collection_db/collection_db.h"

#include "qarn/event.h"
#include "qarn/util/promise.h"
#include "tests/qarn/collection_db/collection_db_fixture.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

constexpr size_t IN_FLIGHT = collection_fetch_queue::IN_FLIGHT;
// A paced run waits this long after the start of the last one.
constexpr duration_ns GAP_AFTER_START = qarn_task_manager_interface::PACED_GAP;

// The catalogue's fetches, held open: each answer gives the collection its
// header.
struct held_catalogue {
	struct open_fetch {
		std::shared_ptr<qarn_collection> collection;
		qarn_promise *step = nullptr;
	};
	std::deque<open_fetch> open;
	size_t most_open = 0;
	size_t begun = 0;
	std::map<std::string, int> fetches_of;
	std::vector<std::string> order;
	// The next fetches meet a full request queue.
	int refuse = 0;

	class fetcher final : public qarn_fetch_collection_interface {
	public:
		fetcher(held_catalogue &catalogue, std::shared_ptr<qarn_collection> collection)
			: catalogue_(catalogue), collection_(std::move(collection))
		{
		}
		ret_t start_collection_header_fetch(qarn_promise *promise, time_point_ns) override
		{
			if (catalogue_.refuse > 0) {
				--catalogue_.refuse;
				return QARN_RET(FAIL_REQUEST_QUEUE_FULL, "Maximum number of parallel requests met");
			}
			catalogue_.open.push_back({collection_, new qarn_promise_child(promise, QARN_FFL)});
			catalogue_.most_open = std::max(catalogue_.most_open, catalogue_.open.size());
			++catalogue_.begun;
			++catalogue_.fetches_of[collection_->get_id()];
			catalogue_.order.push_back(collection_->get_id());
			return {};
		}

	private:
		held_catalogue &catalogue_;
		std::shared_ptr<qarn_collection> collection_;
	};

	collection_fetcher_factory factory()
	{
		return [this](const collection_peers &, std::shared_ptr<qarn_collection> collection) {
			return std::make_shared<fetcher>(*this, std::move(collection));
		};
	}

	// Answers the fetches open now; those they let begin stay open.
	size_t answer_open()
	{
		std::deque<open_fetch> answering;
		answering.swap(open);
		for (open_fetch &f : answering) {
			const std::string &id = f.collection->get_id();
			EXPECT_FALSE(f.collection->load_json({{"id", id}, {"name", "Title " + id}, {"snapshot", "s"}}));
			f.step->resolve({});
		}
		return answering.size();
	}
};

class CollectionZone : public collection_db_fixture {
protected:
	void prepare(qarn_application &a) override
	{
		collection_db_fixture::prepare(a);
		a.add_event_listener("zone-test", [this](const qarn_event &e) {
			if (e.type == TASK_DONE && std::get<std::string>(e.data).rfind("collection::fetch::", 0) == 0)
				++fetch_runs;
			return ret_t{};
		});
	}
	void TearDown() override
	{
		tokens.clear();
		collection_db_fixture::TearDown();
	}

	// A zone of n collections, each with its user (as the channels' hold
	// them); every first user asks for its fetch at once.
	void add_zone(int n, const std::string &prefix = "zone-")
	{
		for (int i = 0; i < n; ++i) {
			auto c = make(prefix + std::to_string(i), catalogue.factory());
			ASSERT_FALSE(db->add_collection(c));
			tokens.push_back(c->acquire_update_token());
		}
	}

	// The catalogue answers round after round until nothing is open; each
	// round begins as many fetches as it answered while any wait. The
	// rounds.
	int answer_all()
	{
		int rounds = 0;
		for (;;) {
			drain();
			if (catalogue.open.empty() && db->get_fetch_queue().waiting() == 0)
				break;
			const size_t waiting = db->get_fetch_queue().waiting();
			const size_t answered = catalogue.answer_open();
			EXPECT_LE(answered, IN_FLIGHT);
			EXPECT_EQ(catalogue.open.size(), std::min(answered, waiting)) << "one begins as one ends";
			++rounds;
		}
		return rounds;
	}

	// Runs that fetch or wait their turn.
	size_t started() const { return catalogue.open.size() + db->get_fetch_queue().waiting(); }
	// Until n runs have started: thousands of timers on a loaded machine
	// may take more than the fixture's usual bound, which only a hang
	// should reach.
	bool until_started(size_t n)
	{
		return run_until([&] { return started() == n; }, 300 * NS_PER_SEC);
	}

	bool all_fetched(const std::string &prefix, int n)
	{
		for (int i = 0; i < n; ++i) {
			auto c = db->get_collection(prefix + std::to_string(i));
			if (!c || !c->has_valid_header())
				return false;
		}
		return true;
	}

	held_catalogue catalogue;
	std::vector<std::shared_ptr<collection_update_token>> tokens;
	int fetch_runs = 0;
};

TEST_F(CollectionZone, AStartOfThreeThousandCollectionsCostsWorkInProportionToThem)
{
	constexpr int N = 3000;
	add_zone(N);
	ASSERT_TRUE(until_started(static_cast<size_t>(N)));
	// Each collection added is told to the collection it names alone.
	EXPECT_EQ(db->get_events_handed(), static_cast<uint64_t>(N));
	EXPECT_LE(catalogue.open.size(), IN_FLIGHT);
	const int rounds = answer_all();
	EXPECT_TRUE(all_fetched("zone-", N));
	EXPECT_EQ(catalogue.begun, static_cast<size_t>(N)) << "each collection fetched once";
	EXPECT_EQ(fetch_runs, N) << "each fetch task ran once";
	EXPECT_EQ(catalogue.most_open, IN_FLIGHT);
	EXPECT_EQ(rounds, (N + static_cast<int>(IN_FLIGHT) - 1) / static_cast<int>(IN_FLIGHT));
	EXPECT_EQ(db->get_events_handed(), static_cast<uint64_t>(N)) << "no event went to every collection";
}

// A bulk edit in the back office: a change pushed on every collection's
// channel, then the same again a minute later.
TEST_F(CollectionZone, AChangeOnEveryCollectionIsFetchedAsOneQueueAtTheRateTheCatalogueAnswers)
{
	constexpr int N = 1000;
	add_zone(N);
	ASSERT_TRUE(until_started(static_cast<size_t>(N)));
	answer_all();
	ASSERT_TRUE(all_fetched("zone-", N));
	const size_t after_start = catalogue.begun;
	for (int change = 0; change < 2; ++change) {
		SCOPED_TRACE(change);
		clock.advance(60 * SEC);
		catalogue.most_open = 0;
		catalogue.order.clear();
		for (int i = 0; i < N; ++i)
			ASSERT_FALSE(db->get_collection("zone-" + std::to_string(i))->request_header_poll(0));
		// Every run falls due at once; a few fetch, the rest wait their turn.
		ASSERT_TRUE(until_started(static_cast<size_t>(N)));
		EXPECT_EQ(catalogue.open.size(), IN_FLIGHT);
		EXPECT_EQ(db->get_fetch_queue().waiting(), static_cast<size_t>(N) - IN_FLIGHT);

		// A collection a channel starts to use now goes before them.
		auto fresh = make("fresh-" + std::to_string(change), catalogue.factory());
		ASSERT_FALSE(db->add_collection(fresh));
		tokens.push_back(fresh->acquire_update_token());
		ASSERT_TRUE(until_started(static_cast<size_t>(N) + 1));
		catalogue.answer_open();
		drain();
		ASSERT_FALSE(catalogue.order.empty());
		EXPECT_EQ(catalogue.order[IN_FLIGHT], fresh->get_id());

		const int rounds = answer_all();
		EXPECT_EQ(catalogue.most_open, IN_FLIGHT);
		EXPECT_GE(rounds, N / static_cast<int>(IN_FLIGHT) - 1);
		EXPECT_EQ(catalogue.begun, after_start + static_cast<size_t>((change + 1) * (N + 1)));
	}
	for (int i = 0; i < N; ++i)
		EXPECT_EQ(catalogue.fetches_of["zone-" + std::to_string(i)], 3) << i;

	// The same change twice while the fetches of the first wait: one fetch
	// each after both, and one more for those already under way.
	clock.advance(60 * SEC);
	for (int repeat = 0; repeat < 2; ++repeat) {
		for (int i = 0; i < N; ++i)
			ASSERT_FALSE(db->get_collection("zone-" + std::to_string(i))->request_header_poll(0));
		ASSERT_TRUE(until_started(static_cast<size_t>(N)));
	}
	std::vector<std::string> under_way;
	for (const auto &f : catalogue.open)
		under_way.push_back(f.collection->get_id());
	ASSERT_EQ(under_way.size(), IN_FLIGHT);
	clock.advance(GAP_AFTER_START);
	EXPECT_TRUE(run_until([&] {
		catalogue.answer_open();
		return catalogue.begun == after_start + static_cast<size_t>(2 * (N + 1) + N) + IN_FLIGHT;
	}));
	answer_all();
	for (int i = 0; i < N; ++i) {
		const std::string id = "zone-" + std::to_string(i);
		const bool was_under_way = std::find(under_way.begin(), under_way.end(), id) != under_way.end();
		EXPECT_EQ(catalogue.fetches_of[id], was_under_way ? 5 : 4) << id;
	}
}

// A track's cache state changes many times while the box prefetches: each
// change goes to the collections whose lists are in memory, not to every
// collection of the zone.
TEST_F(CollectionZone, ATracksCacheChangeGoesToTheLoadedCollectionsAlone)
{
	constexpr int N = 3000;
	add_zone(N);
	ASSERT_TRUE(until_started(static_cast<size_t>(N)));
	answer_all();
	auto holding = fetched("holding", {"t-1", "t-2"});
	auto other = fetched("other", {"t-3"});
	ASSERT_FALSE(db->add_collection(holding));
	ASSERT_FALSE(db->add_collection(other));
	drain();
	ASSERT_FALSE(holding->recompute_playability(clock.wall));
	ASSERT_FALSE(other->recompute_playability(clock.wall));
	EXPECT_EQ(db->get_loaded().size(), 2u);

	const uint64_t before = db->get_events_handed();
	constexpr int CHANGES = 500;
	for (int i = 0; i < CHANGES; ++i)
		ASSERT_FALSE(app->fire_event_synchronously(
			qarn_event{TRACK_CACHE_STATUS_UPDATED, clock.wall, QARN_FFL, std::string("t-2")}));
	EXPECT_EQ(db->get_events_handed() - before, 2u * CHANGES);
	EXPECT_TRUE(holding->is_recompute_due(clock.wall));
	EXPECT_FALSE(other->is_recompute_due(clock.wall));

	// Unloaded, a list is no longer asked; loaded again, it is.
	ASSERT_FALSE(holding->unload_data(QARN_FFL));
	EXPECT_EQ(db->get_loaded().size(), 1u);
	ASSERT_FALSE(holding->load_data(false, QARN_FFL));
	EXPECT_EQ(db->get_loaded().size(), 2u);
	db->clear();
	EXPECT_EQ(db->get_loaded().size(), 0u);
}

// The catalogue's requests share the request queue with the rest of the
// player: when it is full, the fetch it refused holds the others until it
// frees a slot, rather than each being refused in turn at once.
TEST_F(CollectionZone, AFetchTheFullRequestQueueRefusedHoldsTheRestUntilASlotIsFreed)
{
	constexpr size_t N = 40;
	add_zone(static_cast<int>(N));
	ASSERT_TRUE(until_started(N));
	catalogue.refuse = 1;
	catalogue.answer_open();
	drain();
	EXPECT_TRUE(db->get_fetch_queue().held_for_room());
	EXPECT_EQ(catalogue.open.size(), 0u);
	EXPECT_EQ(db->get_fetch_queue().waiting(), N - IN_FLIGHT - 1);

	ASSERT_FALSE(app->fire_event_synchronously(
		qarn_event{REQUEST_QUEUE_RELEASE, clock.wall, QARN_FFL, int32_t{1}}));
	EXPECT_FALSE(db->get_fetch_queue().held_for_room());
	EXPECT_EQ(catalogue.open.size(), IN_FLIGHT);
	// The refused one's task is woken by the freed slot and fetches too.
	EXPECT_TRUE(run_until([&] {
		catalogue.answer_open();
		return all_fetched("zone-", static_cast<int>(N));
	}));
	EXPECT_EQ(catalogue.begun, N) << "each fetched once";
}

// The quit and a clear end the runs that wait: nothing holds the task
// manager or the collections.
TEST_F(CollectionZone, WaitingFetchesEndWithAClear)
{
	add_zone(40);
	ASSERT_TRUE(until_started(40u));
	ASSERT_EQ(db->get_fetch_queue().waiting(), 40 - IN_FLIGHT);
	std::weak_ptr<qarn_collection> waiting = db->get_collection("zone-39");
	db->clear();
	drain();
	EXPECT_EQ(db->get_fetch_queue().waiting(), 0u);
	EXPECT_EQ(fetch_runs, static_cast<int>(40 - IN_FLIGHT)) << "the waiting runs ended";
	catalogue.answer_open();
	drain();
	EXPECT_EQ(db->get_fetch_queue().in_flight(), 0u);
	tokens.clear();
	EXPECT_TRUE(waiting.expired()) << "no run holds a cleared collection";
	EXPECT_TRUE(tm->is_finished());
}

} // namespace
} // namespace qarn::test
