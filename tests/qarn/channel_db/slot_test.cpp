/*
 * Exercises qarn_slot by itself, with no schedule channel around it: loading back-end JSON,
 * refusing bad or older data, deriving state and hashes, and going to the stored form and back. A
 * slot names its collections by id, while their tracks sit in a real registry, so tests that need
 * playable content register it there first. Several tests load the same slot twice, because a
 * second load must either carry play contexts over by collection id or, when refused, leave the
 * slot as it was.
 */
#include "qarn/channel_db/schedule_slot.h"

#include "qarn/channel_db/channel_peers.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/collection_db/collection_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"
#include "util/json.h"
#include "util/string.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace qarn;
using namespace qarn::test;

namespace {

// Supplies the registry and peers that each slot under test is built with; the slots themselves
// are local to the tests.
class Slot : public collection_fixture {
protected:
	qarn_module_table module_table() override
	{
		qarn_module_table table = collection_fixture::module_table();
		qarn_register(table, collection_db_module_descriptor);
		qarn_register(table, timezone_module_descriptor);
		return table;
	}
	// The lookups need the modules that module_table registers. Tests add collections through
	// registry, and slots see the same ones through peers.
	void prepare(qarn_application &a) override
	{
		collection_fixture::prepare(a);
		registry = a.find<qarn_collection_db_interface>();
		// What the channel store hands its slots.
		peers.collection_db = a.find<qarn_collection_db>();
		peers.timezone = a.find<qarn_timezone>();
	}

	// A registered collection with n tracks (n 0: loaded and empty).
	void loaded(const std::string &id, int n)
	{
		std::vector<std::string> ids;
		for (int i = 0; i < n; ++i)
			ids.push_back(id + "-t" + std::to_string(i));
		ASSERT_EQ(registry->add_collection(fetched(id, ids)), nullptr);
	}

	// Builds a valid slot for Mondays at 08:00; tests then remove or replace members to get the
	// case they want. A null updated_at leaves that member out.
	static json_ptr slot_json(const std::vector<std::string> &collections, const char *updated_at = "2026-01-01T10:00:00Z",
				  int64_t duration_ms = 3600000)
	{
		json_ptr view = json_make_object();
		json_add_cstr(view.get(), "rrule", "FREQ=WEEKLY;BYDAY=MO");
		json_add_cstr(view.get(), "start", "080000");
		// A 64-bit value, so the duration in milliseconds is not cut to 32 bits.
		json_object_object_add(view.get(), "duration", json_object_new_int64(duration_ms));
		if (updated_at)
			json_add_cstr(view.get(), "updatedAt", updated_at);
		json_ptr list(json_object_new_array());
		for (const std::string &id : collections)
			json_object_array_add(list.get(), json_object_new_string(id.c_str()));
		// The object takes ownership of the array, so list must release it or the array would be
		// freed twice.
		json_object_object_add(view.get(), "collections", list.release());
		return view;
	}

	// The slot is dated 2026-01-01T10:00:00Z, the time that later loads in the tests are compared
	// with.
	qarn_slot make_slot(const std::vector<std::string> &collections)
	{
		qarn_slot slot(peers, "slot-1");
		EXPECT_EQ(slot.load_json(slot_json(collections).get()), nullptr);
		return slot;
	}

	qarn_collection_db_interface *registry = nullptr;
	channel_peers peers;
};

} // namespace

TEST_F(Slot, ItsStateIsTheVerdictOfItsCollections)
{
	loaded("full", 3);
	loaded("empty", 0);
	struct state_case {
		std::vector<std::string> collections;
		channel_state expected;
	};
	// When nothing is usable, the last collection's verdict stands: {"empty", "absent"} gives
	// collection_not_loaded and the reverse order collection_empty. One collection with tracks
	// gives active_slot wherever it is in the list.
	const std::vector<state_case> cases{
		{{}, channel_state::active_slot_has_no_playable_content},
		{{"empty", "absent"}, channel_state::collection_not_loaded},
		{{"absent", "empty"}, channel_state::collection_empty},
		{{"absent", "full", "empty"}, channel_state::active_slot},
		{{"empty", "full"}, channel_state::active_slot},
	};
	for (const state_case &c : cases) {
		qarn_slot slot = make_slot(c.collections);
		EXPECT_EQ(slot.get_channel_state(), c.expected) << c.collections.size();
	}
	qarn_slot none = make_slot({});
	EXPECT_TRUE(none.get_usable_collections("ch").empty());
	EXPECT_EQ(none.find_play_ctx("ch", 0), nullptr);
	// This must hold whenever the test runs, even inside the Monday window, so the answer depends
	// on the empty list and not on the rule alone.
	EXPECT_FALSE(none.is_active_at(qarn_now()));
}

TEST_F(Slot, HashesNameChannelRuleSlotAndCollection)
{
	// The list has indexes 0 and 1, so 2 and -1 are the nearest values outside it. 77 is just a
	// seed passed through the hash.
	qarn_slot slot = make_slot({"a", "b"});
	// Only the index text is hashed outside the list.
	EXPECT_EQ(slot.get_collection_hash(77, 2), fnv1a_32_string(77, "2"));
	EXPECT_EQ(slot.get_collection_hash(77, -1), fnv1a_32_string(77, "-1"));
	// Inside the list the collection id is hashed first and the index text after it; swapping the
	// two would give another value.
	EXPECT_EQ(slot.get_collection_hash(77, 1), fnv1a_32_string(fnv1a_32_string(77, "b"), "1"));
	// The chain runs from channel id through rule to slot id, each result seeding the next.
	const uint32_t expected = fnv1a_32_string(slot.get_rrule().hash(fnv1a_32_cstr("ch")), "slot-1");
	EXPECT_EQ(slot.get_hash("ch"), expected);
	// A channel id is hashed up to a zero byte.
	EXPECT_EQ(slot.get_hash(std::string("ch\0xyz", 6)), expected);
	EXPECT_NE(slot.get_hash("ch2"), expected);
}

TEST_F(Slot, RefusesSlotsItCannotPlace)
{
	struct refused_case {
		const char *field;
		int64_t duration_ms;
		std::string message;
	};
	// The duration is cut to whole seconds before it is checked: 999 ms becomes 0 and counts as
	// none, while -5000 ms becomes -5, passes that check and is refused by the rule parser.
	const std::vector<refused_case> cases{
		{"rrule", 3600000, "Bad slot - no rrule"},
		{"start", 3600000, "Bad slot - no start"},
		{nullptr, 999, "Bad slot - no duration"},
		{nullptr, -5000, "Failed to parse rrule, code -3. rrule: 'FREQ=WEEKLY;BYDAY=MO' start: '080000' duration: '-5'"},
	};
	for (const refused_case &c : cases) {
		json_ptr data = slot_json({"a"}, "2026-01-01T10:00:00Z", c.duration_ms);
		if (c.field)
			json_object_object_del(data.get(), c.field);
		qarn_slot slot(peers, "s");
		const ret_t ret = slot.load_json(data.get());
		ASSERT_EQ(ret_code(ret), FAIL_BAD_DATA) << c.message;
		EXPECT_EQ(ret->get_message(), c.message);
		EXPECT_TRUE(slot.get_collection_ids().empty());

		// A slot already placed keeps its rule and collections.
		qarn_slot placed = make_slot({"A"});
		// A copy, so that the comparison after the load is not between the rule and itself.
		const qarn_rrule before = placed.get_rrule();
		// Dated a day later, so the refusal cannot come from the age check. The rule and the
		// collection differ too, which would expose a load applied in part.
		json_ptr later = slot_json({"B"}, "2026-01-02T10:00:00Z", c.duration_ms);
		json_object_object_del(later.get(), "rrule");
		json_add_cstr(later.get(), "rrule", "FREQ=DAILY");
		// Removed after the new rule is added; in the "rrule" case the other order would put the
		// member back.
		if (c.field)
			json_object_object_del(later.get(), c.field);
		ASSERT_EQ(ret_code(placed.load_json(later.get())), FAIL_BAD_DATA) << c.message;
		EXPECT_EQ(placed.get_rrule(), before) << c.message;
		EXPECT_EQ(placed.get_collection_ids(), std::vector<std::string>{"A"});
	}
}

TEST_F(Slot, TheDurationIsReadWholeOrRefused)
{
	struct duration_case {
		const char *text;      // the duration member as the back end sent it
		int32_t seconds;       // the rule's duration when it is placed
		const char *refusal;   // the start of the refusal otherwise
	};
	// 4294968296 is 2^32 + 1000, so a 32-bit read would yield 1 second instead of 4294968.
	// 3000000000 seconds exceed a 32-bit count. Values beyond 64 bits stop at the limit, and
	// 9223372036854775807 ms gives the 9223372036854775 s in the message. Members that are not
	// numbers count as zero.
	const duration_case cases[] = {
		{"3600000", 3600, nullptr},
		{"3600000.9", 3600, nullptr},
		// Past 32 bits of milliseconds, still seconds a rule holds.
		{"4294968296", 4294968, nullptr},
		{"3000000000000", 0, "Bad slot - duration of 3000000000 s is out of range"},
		{"-3000000000000", 0, "Bad slot - duration of -3000000000 s is out of range"},
		{"1e308", 0, "Bad slot - duration of 9223372036854775 s is out of range"},
		{"-1e308", 0, "Bad slot - duration of -9223372036854775 s is out of range"},
		{"9223372036854775808", 0, "Bad slot - duration of 9223372036854775 s is out of range"},
		{"null", 0, "Bad slot - no duration"},
		{"\"abc\"", 0, "Bad slot - no duration"},
		{"[]", 0, "Bad slot - no duration"},
		{"{}", 0, "Bad slot - no duration"},
	};
	for (const duration_case &c : cases) {
		// The text is spliced in unquoted so that the parser settles its type; the integer helper
		// could not express 1e308, null or an array.
		const json_ptr data = json_parse_string(
			std::string(R"({"rrule":"FREQ=WEEKLY;BYDAY=MO","start":"080000","updatedAt":"2026-01-01T10:00:00Z",)"
				    R"("collections":["a"],"duration":)") +
			c.text + "}");
		ASSERT_TRUE(data) << c.text;
		qarn_slot slot(peers, "s");
		const ret_t ret = slot.load_json(data.get());
		if (c.refusal == nullptr) {
			ASSERT_EQ(ret, nullptr) << c.text << ": " << ret_to_string(ret);
			EXPECT_EQ(slot.get_rrule().duration, c.seconds) << c.text;
			continue;
		}
		ASSERT_EQ(ret_code(ret), FAIL_BAD_DATA) << c.text;
		EXPECT_EQ(ret->get_message(), c.refusal) << c.text;
	}
}

TEST_F(Slot, NullCollectionsNameNothing)
{
	json_ptr data = slot_json({"A"});
	// The list belongs to data, so entries appended here are part of what the slot loads.
	json_object *list = json_get_object(data.get(), "collections");
	json_object_array_add(list, nullptr);
	json_object_array_add(list, json_object_new_string("B"));
	qarn_slot slot(peers, "s");
	ASSERT_EQ(slot.load_json(data.get()), nullptr);
	EXPECT_EQ(slot.get_collection_ids(), (std::vector<std::string>{"A", "B"}));
	// Indexes are counted after the null is dropped: B, third in the array, has index 1.
	EXPECT_NE(slot.get_play_ctx(1), nullptr);
	EXPECT_EQ(slot.get_play_ctx(2), nullptr);
}

TEST_F(Slot, PlayContextsFollowTheirCollectionsById)
{
	qarn_slot slot = make_slot({"A", "B"});
	// A reference into the slot; the copy a_before below keeps the values to compare with once
	// later loads rearrange the contexts.
	qarn_play_context &a = *slot.get_play_ctx(0);
	a.position = 7;
	// A fresh context has change_id -1, as C's shows below. This call moves it to 0 and keeps the
	// position, which makes A's context distinguishable from a new one.
	a.reinit_with(-1, ONDEMAND_PLAY_FROM_ANY);
	EXPECT_EQ(a.position, 7);
	EXPECT_EQ(a.change_id, 0);
	const qarn_play_context a_before = a;
	const int32_t b_seed = slot.get_play_ctx(1)->rand_seed;

	// The same data again changes nothing.
	ASSERT_EQ(slot.load_json(slot_json({"A", "B"}).get()), nullptr);
	EXPECT_EQ(slot.get_play_ctx(0)->rand_seed, a_before.rand_seed);
	EXPECT_EQ(slot.get_play_ctx(1)->rand_seed, b_seed);

	// C comes first: A keeps its pass at its new index, C starts afresh.
	ASSERT_EQ(slot.load_json(slot_json({"C", "A"}).get()), nullptr);
	ASSERT_NE(slot.get_play_ctx(1), nullptr);
	EXPECT_EQ(slot.get_play_ctx(1)->position, 7);
	EXPECT_EQ(slot.get_play_ctx(1)->rand_seed, a_before.rand_seed);
	EXPECT_EQ(slot.get_play_ctx(1)->change_id, 0);
	EXPECT_EQ(slot.get_play_ctx(0)->position, 0);
	EXPECT_EQ(slot.get_play_ctx(0)->change_id, -1);
	schedule_channel_data_slot_data stored;
	slot.pack_data(stored);
	// Despite the field's name these are indexes into the collection list, and they are stored
	// although neither collection has tracks here. B's context is gone, leaving two.
	EXPECT_EQ(std::vector<int32_t>(stored.usable_collection_ids().begin(), stored.usable_collection_ids().end()),
		  (std::vector<int32_t>{0, 1}));
	EXPECT_EQ(stored.play_contexts_size(), 2);
	// The test never adds C itself; loading the slot made it known to the registry.
	EXPECT_TRUE(registry->has_collection("C"));

	captured_log logs;
	EXPECT_EQ(slot.get_play_ctx(2), nullptr);
	EXPECT_EQ(count_containing(logs, "tried to get non-existant scheduler play_context: 2/2"), 1u);
}

TEST_F(Slot, OlderDataIsRefusedAndChangesNothing)
{
	qarn_slot slot = make_slot({"A"});
	// One second before the slot's own time, which is the 1.0s in the message.
	json_ptr older = slot_json({"B"}, "2026-01-01T09:59:59Z");
	json_object_object_del(older.get(), "rrule");
	json_add_cstr(older.get(), "rrule", "FREQ=DAILY");
	const qarn_rrule before = slot.get_rrule();
	const ret_t ret = slot.load_json(older.get());
	ASSERT_EQ(ret_code(ret), FAIL);
	// Finding the text at position 0 is a prefix test; the rest of the message is left open.
	EXPECT_EQ(ret->get_message().rfind("Old data loading slot 1.0s ", 0), 0u) << ret->get_message();
	EXPECT_EQ(slot.get_rrule(), before);
	EXPECT_EQ(slot.get_collection_ids(), std::vector<std::string>{"A"});
	// The same time is accepted.
	EXPECT_EQ(slot.load_json(slot_json({"B"}).get()), nullptr);
}

TEST_F(Slot, StoredFormRoundTrips)
{
	qarn_slot slot = make_slot({"A", "B"});
	slot.get_play_ctx(1)->position = 4;
	schedule_channel_data_slot_data data;
	slot.pack_data(data);
	// The cast forces 7 into the enum field, and unpacking must turn it into ONDEMAND_NONE rather
	// than carry it along.
	data.mutable_play_contexts(0)->set_ondemand(static_cast<OndemandTrackType>(7));

	// Built under another id to show that the id comes from the stored data.
	qarn_slot restored(peers, "other");
	ASSERT_FALSE(restored.unpack_data(data));
	EXPECT_EQ(restored.get_id(), "slot-1");
	EXPECT_EQ(restored.get_rrule(), slot.get_rrule());
	EXPECT_EQ(restored.get_collection_ids(), slot.get_collection_ids());
	EXPECT_EQ(restored.get_updated_at(), slot.get_updated_at());
	EXPECT_EQ(restored.get_play_ctx(0)->ondemand, ONDEMAND_NONE);
	EXPECT_EQ(restored.get_play_ctx(1)->position, 4);
	EXPECT_EQ(restored.get_play_ctx(1)->rand_seed, slot.get_play_ctx(1)->rand_seed);
	EXPECT_EQ(restored.get_hash("ch"), slot.get_hash("ch"));

	// Stored data short of contexts still gives every collection one.
	data.mutable_play_contexts()->RemoveLast();
	qarn_slot short_of_contexts(peers, "other");
	ASSERT_FALSE(short_of_contexts.unpack_data(data));
	ASSERT_NE(short_of_contexts.get_play_ctx(1), nullptr);
	EXPECT_EQ(short_of_contexts.get_play_ctx(1)->position, 0);
}

TEST_F(Slot, CollectionIdsThatAreNotUtf8AreKeptAsTheSessionFileStoresThem)
{
	// The invalid byte becomes "?" when the slot is loaded, not when it is packed, so the ids are
	// equal before and after storing.
	qarn_slot slot = make_slot({"pl-\xff", "ok"});
	EXPECT_EQ(slot.get_collection_ids(), (std::vector<std::string>{"pl-?", "ok"}));
	schedule_channel_data_slot_data data;
	slot.pack_data(data);
	qarn_slot restored(peers, "other");
	ASSERT_FALSE(restored.unpack_data(data));
	EXPECT_EQ(restored.get_collection_ids(), slot.get_collection_ids());
}

TEST_F(Slot, DamagedStoredFieldsAreRefusedOrReadAsNever)
{
	qarn_slot slot = make_slot({"A"});
	schedule_channel_data_slot_data good;
	slot.pack_data(good);

	// An update time 64-bit nanoseconds cannot hold reads as never, and the
	// status view shows it without overflowing.
	for (const double at : {1e300, -1e300, 9.3e9, std::numeric_limits<double>::infinity(),
				std::numeric_limits<double>::quiet_NaN()}) {
		schedule_channel_data_slot_data data = good;
		data.set_slot_updated_at(at);
		qarn_slot restored(peers, "other");
		ASSERT_FALSE(restored.unpack_data(data)) << at;
		EXPECT_EQ(restored.get_updated_at(), 0.0) << at;
		EXPECT_NE(restored.get_json(), nullptr);
		// The back end's slot of any time replaces it.
		EXPECT_FALSE(restored.load_json(slot_json({"B"}).get())) << at;
	}

	// A start no clock shows refuses the slot and leaves it as it was.
	schedule_channel_data_slot_data data = good;
	data.mutable_rrule()->set_start_minute(75);
	qarn_slot restored(peers, "other");
	EXPECT_EQ(ret_code(restored.unpack_data(data)), FAIL_BAD_DATA);
	// The id is unchanged, so the start is checked before anything is taken over from the data.
	EXPECT_EQ(restored.get_id(), "other");
}

TEST_F(Slot, UsableCollectionsCarryTheirRewindContexts)
{
	loaded("full", 3);
	loaded("empty", 0);
	qarn_slot slot = make_slot({"empty", "full"});
	// Moves change_id from the fresh -1 to the 0 expected below.
	slot.get_play_ctx(1)->reinit();
	const std::vector<qarn_collection_pick_context> usable = slot.get_usable_collections("ch");
	// "empty" is left out, but "full" keeps its index 1 from the slot's list: its context and hash
	// are those of 1, not of its place in this result.
	ASSERT_EQ(usable.size(), 1u);
	EXPECT_EQ(usable[0].collection->get_id(), "full");
	// The same object, not a copy, so a pick that advances the context advances the slot's own.
	EXPECT_EQ(usable[0].play_context, slot.get_play_ctx(1));
	const uint32_t slot_hash = slot.get_hash("ch");
	EXPECT_EQ(usable[0].collection_hash, slot.get_collection_hash(slot_hash, 1));
	EXPECT_EQ(usable[0].slot_hash, slot_hash);
	EXPECT_EQ(usable[0].change_id, 0);
	EXPECT_EQ(usable[0].position, 0);
	// The hash leads back to its context only under the channel id it was made with.
	EXPECT_EQ(slot.find_play_ctx("ch", usable[0].collection_hash), slot.get_play_ctx(1));
	EXPECT_EQ(slot.find_play_ctx("other", usable[0].collection_hash), nullptr);

	// Update tokens keep the collections current while held.
	slot.set_update_tokens(false);
	EXPECT_FALSE(slot.has_no_update_tokens());
	EXPECT_FALSE(registry->get_collection("full")->has_no_update_tokens());
	slot.set_update_tokens(true);
	EXPECT_TRUE(slot.has_no_update_tokens());
	EXPECT_TRUE(registry->get_collection("full")->has_no_update_tokens());
}
