#include "qarn/playback_event/playback_event_container.h"

#include "protos/module-data/module_data.pb.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace qarn;

namespace {

std::unique_ptr<qarn_playback_event> stop_event(time_point_ns time)
{
	return std::make_unique<qarn_playback_event_stop>(time, 5 * NS_PER_SEC,
							  static_cast<int32_t>(TransitionReason::SkippedByUser), "r1");
}

// One event of every kind, with values that are not the defaults.
qarn_playback_event_container every_kind()
{
	qarn_playback_event_container events;
	events.add(std::make_unique<qarn_playback_event_order>(3, 1'700'000'000'123'456'789, std::nullopt));
	events.add(std::make_unique<qarn_playback_event_volume>(40, 2, std::string()));
	events.add(std::make_unique<qarn_playback_event_start>(3, 1500 * NS_PER_MS, "reply"));
	events.add(std::make_unique<qarn_playback_event_pause>(4, true, -1'500'000, std::nullopt));
	events.add(stop_event(5));
	events.add(std::make_unique<qarn_playback_event_position>(6, 7 * NS_PER_SEC, 9 * NS_PER_SEC, std::nullopt));
	return events;
}

qarn_playback_event_container round_trip(const qarn_playback_event_container &events)
{
	google::protobuf::RepeatedPtrField<playback_event_data> stored;
	events.pack(stored);
	qarn_playback_event_container back;
	back.unpack(stored);
	return back;
}

void expect_same_events(const qarn_playback_event_container &a, const qarn_playback_event_container &b)
{
	ASSERT_EQ(a.events().size(), b.events().size());
	for (size_t i = 0; i < a.events().size(); ++i)
		EXPECT_TRUE(a.events()[i]->equals(*b.events()[i])) << i;
}

} // namespace

TEST(PlaybackEventContainer, AddNumbersEventsAndKeepsTheNewestHundred)
{
	qarn_playback_event_container events;
	// Reported events make room for new ones.
	for (int i = 0; i < 250; ++i) {
		events.add(stop_event(i));
		events.set_scrobble_status({i}, scrobble_status_t::Scrobbled);
	}
	ASSERT_EQ(events.events().size(), 100u);
	EXPECT_EQ(events.events().front()->id, 150);
	EXPECT_EQ(events.events().back()->id, 249);
	EXPECT_EQ(events.get_next_id(), 250);

	// A restored list is not bounded until the next add.
	google::protobuf::RepeatedPtrField<playback_event_data> stored;
	for (int i = 0; i < 150; ++i) {
		auto &stop = *stored.Add()->mutable_stop();
		stop.set_id(i);
	}
	qarn_playback_event_container restored;
	restored.unpack(stored);
	std::vector<int32_t> all(150);
	std::iota(all.begin(), all.end(), 0);
	restored.set_scrobble_status(all, scrobble_status_t::Scrobbled);
	EXPECT_EQ(restored.events().size(), 150u);
	restored.add(stop_event(0));
	EXPECT_EQ(restored.events().size(), 100u);
	EXPECT_EQ(restored.events().front()->id, 51);
	EXPECT_EQ(restored.events().back()->id, 150);
}

TEST(PlaybackEventContainer, UnpackContinuesAboveTheHighestStoredId)
{
	google::protobuf::RepeatedPtrField<playback_event_data> stored;
	stored.Add()->mutable_stop()->set_id(5);
	stored.Add()->mutable_start()->set_id(2);
	stored.Add(); // no kind: skipped with a record
	test::captured_log logs;
	qarn_playback_event_container events;
	events.unpack(stored);
	EXPECT_EQ(events.ids(), (std::vector<int32_t>{5, 2}));
	EXPECT_EQ(events.get_next_id(), 6);
	EXPECT_EQ(logs.texts(LOG_TIMELINE, log_severity::WARN),
		  std::vector<std::string>{"Unknown playback event type in unpack_data"});

	// Stored ids below the counter leave it; a damaged maximal id does not overflow.
	google::protobuf::RepeatedPtrField<playback_event_data> more;
	more.Add()->mutable_pause()->set_id(3);
	more.Add()->mutable_pause()->set_id(INT32_MAX);
	events.unpack(more);
	EXPECT_EQ(events.ids(), (std::vector<int32_t>{5, 2, 3, INT32_MAX}));
	EXPECT_EQ(events.get_next_id(), INT32_MAX);
}

TEST(PlaybackEventContainer, StoredFormKeepsEveryKindAndItsNumbering)
{
	const qarn_playback_event_container events = every_kind();
	qarn_playback_event_container back = round_trip(events);
	EXPECT_EQ(back.get_next_id(), events.get_next_id());
	ASSERT_EQ(back.events().size(), 6u);
	for (size_t i = 0; i < 6; ++i) {
		// The stored form keeps only non-empty reply texts.
		if (i == 1) {
			EXPECT_FALSE(events.events()[i]->equals(*back.events()[i]));
			EXPECT_FALSE(back.events()[i]->reply_to.has_value());
			continue;
		}
		EXPECT_TRUE(events.events()[i]->equals(*back.events()[i])) << i;
	}

	// Values without a stored counterpart come back as the stored default.
	qarn_playback_event_container odd;
	odd.add(std::make_unique<qarn_playback_event_order>(1, 0, std::nullopt));
	odd.add(std::make_unique<qarn_playback_event_stop>(0, 0, 9, std::nullopt));
	odd.events()[0]->scrobble_status = scrobble_status_t::Reporting;
	const qarn_playback_event_container odd_back = round_trip(odd);
	EXPECT_EQ(static_cast<const qarn_playback_event_order &>(*odd_back.events()[0]).order, -1);
	EXPECT_EQ(odd_back.events()[0]->scrobble_status, scrobble_status_t::Pending);
	EXPECT_EQ(static_cast<const qarn_playback_event_stop &>(*odd_back.events()[1]).reason,
		  static_cast<int32_t>(TransitionReason::Unknown));

	// An empty container comes back with its counter at 0.
	qarn_playback_event_container emptied;
	emptied.add(stop_event(1));
	emptied = qarn_playback_event_container{};
	EXPECT_EQ(round_trip(emptied).get_next_id(), 0);
}

TEST(PlaybackEventContainer, CopiesArePrivateAndPendingSelectsByStatus)
{
	qarn_playback_event_container events = every_kind();
	qarn_playback_event_container copy = events;
	expect_same_events(events, copy);
	EXPECT_EQ(copy.get_next_id(), events.get_next_id());

	copy.set_scrobble_status({1, 7}, scrobble_status_t::Scrobbled);
	EXPECT_EQ(copy.events()[1]->scrobble_status, scrobble_status_t::Scrobbled);
	EXPECT_EQ(events.events()[1]->scrobble_status, scrobble_status_t::Pending);
	for (size_t i : {0u, 2u, 3u, 4u, 5u})
		EXPECT_EQ(copy.events()[i]->scrobble_status, scrobble_status_t::Pending);

	copy.set_scrobble_status({2}, scrobble_status_t::Reporting);
	const qarn_playback_event_container pending = copy.pending_events();
	EXPECT_EQ(pending.ids(), (std::vector<int32_t>{0, 3, 4, 5}));
	EXPECT_EQ(pending.get_next_id(), 0);

	// Kinds never compare equal to each other, even with equal base fields.
	const qarn_playback_event_start start(1, 2, std::nullopt);
	const qarn_playback_event_pause pause(1, false, 2, std::nullopt);
	EXPECT_FALSE(start.equals(pause));
	EXPECT_TRUE(start.equals(*start.clone()));
}

// Room comes first from events whose report is over, sent or refused (a
// refused event is never sent again); only a list of events all still to be
// reported gives up its oldest, counted as an overflow. Nothing grows
// beyond the bound.
TEST(PlaybackEventContainer, EventsWhoseReportIsOverMakeRoomFirst)
{
	struct status_case {
		scrobble_status_t status;
		bool over;
	};
	for (const status_case c : {status_case{scrobble_status_t::Pending, false}, {scrobble_status_t::Reporting, false},
				    {scrobble_status_t::Failed, true}, {scrobble_status_t::Scrobbled, true}}) {
		SCOPED_TRACE(static_cast<int>(c.status));
		qarn_playback_event_container events;
		for (int i = 0; i < 100; ++i)
			events.add(stop_event(i));
		std::vector<int32_t> all(100);
		std::iota(all.begin(), all.end(), 0);
		events.set_scrobble_status(all, c.status);
		events.add(stop_event(100));
		EXPECT_EQ(events.events().back()->id, 100) << "the newest always stays";
		EXPECT_EQ(events.events().size(), 100u);
		EXPECT_EQ(events.events().front()->id, 1);
		EXPECT_EQ(events.get_overflow_count(), c.over ? 0u : 1u);
	}
	// Mixed: the oldest finished ones go first, the pending ones before
	// them stay.
	for (const scrobble_status_t over : {scrobble_status_t::Scrobbled, scrobble_status_t::Failed}) {
		SCOPED_TRACE(static_cast<int>(over));
		qarn_playback_event_container mixed;
		for (int i = 0; i < 100; ++i)
			mixed.add(stop_event(i));
		mixed.set_scrobble_status({50, 70}, over);
		mixed.add(stop_event(100));
		mixed.add(stop_event(101));
		std::vector<int32_t> ids = mixed.ids();
		EXPECT_EQ(ids.size(), 100u);
		EXPECT_EQ(ids.front(), 0);
		EXPECT_EQ(std::count(ids.begin(), ids.end(), 50) + std::count(ids.begin(), ids.end(), 70), 0);
		EXPECT_EQ(mixed.get_overflow_count(), 0u);
		// Then, with nothing finished left, the oldest pending one.
		mixed.add(stop_event(102));
		ids = mixed.ids();
		EXPECT_EQ(ids.size(), 100u);
		EXPECT_EQ(ids.front(), 1);
		EXPECT_EQ(mixed.get_overflow_count(), 1u);
	}
}
