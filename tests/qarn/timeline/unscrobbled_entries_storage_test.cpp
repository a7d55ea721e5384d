#include "qarn/timeline/unscrobbled_entries_storage.h"

#include "proto-util/delimited.h"
#include "protos/module-data/module_data.pb.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/log_search.h"
#include "tests/support/protoc_decode.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace qarn;
using namespace qarn::test;
using enum timeline_flag;
namespace fs = std::filesystem;

namespace {

class UnscrobbledStore : public timeline_fixture {
protected:
	unscrobbled_entries_storage &store() { return timeline->get_unscrobbled_storage(); }

	// Hands the entries over as the timeline's window does, then lets the
	// append complete.
	void persist(std::vector<qarn_timeline_entry> entries)
	{
		{
			const timeline_lock_scope scope = entries_lock();
			store().persist_unscrobbled_entries(std::move(entries));
		}
		drain();
	}

	timeline_lock_scope entries_lock() { return entries().get_lock_scope(QARN_FFL); }

	static std::vector<qarn_timeline_entry> pending(int first, int count)
	{
		std::vector<qarn_timeline_entry> out;
		for (int i = first; i < first + count; ++i)
			out.push_back(radio_entry_of("t" + std::to_string(i), Started | Stopped | ScrobblePending));
		return out;
	}

	// The ids of the window after a read.
	std::vector<std::string> read()
	{
		const timeline_lock_scope scope = entries_lock();
		EXPECT_EQ(store().read_unscrobbled_entries(), nullptr);
		std::vector<std::string> ids;
		store().get_entries().for_each(
			[&ids](const qarn_timeline_entry &e) { ids.emplace_back(e.track_id.view()); });
		return ids;
	}

	// Marks every stored entry reported, so the next read takes new ones.
	void report_all()
	{
		store().get_entries().for_each([](qarn_timeline_entry &e) { e.clear_flags(ScrobblePending); });
	}

	std::string write_file() const { return state_file(unscrobbled_entries_storage::WRITE_FILE); }
	std::string read_file() const { return state_file(unscrobbled_entries_storage::READ_FILE); }
};

std::vector<std::string> ids(int first, int count)
{
	std::vector<std::string> out;
	for (int i = first; i < first + count; ++i)
		out.push_back("t" + std::to_string(i));
	return out;
}

} // namespace

TEST_F(UnscrobbledStore, OnlyPendingEntriesAreStoredAndComeBackWhole)
{
	persist({radio_entry_of("done", Started | Stopped)});
	EXPECT_FALSE(fs::exists(write_file()));

	std::vector<qarn_timeline_entry> batch = pending(0, 3);
	batch[1].playback_events.add(std::make_unique<qarn_playback_event_stop>(5, 6, 3, "r"));
	batch.insert(batch.begin() + 1, radio_entry_of("done", Started | Stopped));
	persist(batch);
	ASSERT_TRUE(fs::exists(write_file()));

	EXPECT_EQ(read(), ids(0, 3));
	// The write file became the read file, and was used up and removed.
	EXPECT_FALSE(fs::exists(write_file()));
	EXPECT_FALSE(fs::exists(read_file()));
	const qarn_timeline_entries &window = store().get_entries();
	const qarn_timeline_entry &second = *window.get(window.get_first_play_pos() + 1);
	EXPECT_EQ(second.get_flags(), Started | Stopped | ScrobblePending);
	EXPECT_EQ(*qarn_timeline_entry_data_radio_accessor::get_radio_data(second), "scrobble-t1");
	ASSERT_EQ(second.playback_events.events().size(), 1u);
	EXPECT_TRUE(second.playback_events.events()[0]->equals(*batch[2].playback_events.events()[0]));

	// Entries that wait to be reported do not stop the read while the
	// window has room; reported ones go.
	persist(pending(3, 1));
	EXPECT_EQ(read(), ids(0, 4));
	report_all();
	persist(pending(4, 1));
	EXPECT_EQ(read(), ids(4, 1));
}

// Entries that cannot be reported now leave a full window for the end of
// the write file, and only then: with room, or with nothing behind them,
// they stay.
TEST_F(UnscrobbledStore, EntriesThatCannotBeReportedNowGoBehindTheOthersOnlyFromAFullWindow)
{
	const auto requeue = [&] {
		const timeline_lock_scope scope = entries_lock();
		const int32_t moved = timeline->requeue_unscrobbled_entries([](const qarn_timeline_entry &e) {
			return e.track_id.view() == "t0" || e.track_id.view() == "t1";
		});
		drain();
		return moved;
	};
	persist(pending(0, 19));
	EXPECT_EQ(read(), ids(0, 19));
	persist(pending(19, 3));
	EXPECT_EQ(requeue(), 0) << "the window has room";
	EXPECT_EQ(read(), ids(0, 20));
	EXPECT_EQ(requeue(), 2);
	EXPECT_EQ(read(), ids(2, 20)) << "the records behind them came in";
	EXPECT_EQ(requeue(), 0) << "they left the window";
	report_all();
	EXPECT_TRUE(read().empty()) << "the end of the read file";
	EXPECT_EQ(read(), ids(0, 2)) << "their turn comes after the others";
	EXPECT_EQ(store().get_entries().get(store().get_entries().get_first_play_pos())->get_flags(),
		  Started | Stopped | ScrobblePending);
}

TEST_F(UnscrobbledStore, ReadsTwentyAtATimeAndContinuesAfterARestart)
{
	persist(pending(0, 45));
	EXPECT_EQ(read(), ids(0, 20));
	const int32_t after_twenty = store().get_bytes_read_from_file();
	EXPECT_GT(after_twenty, 0);
	EXPECT_LT(after_twenty, static_cast<int32_t>(fs::file_size(read_file())));

	// Entries dropped meanwhile go to a new write file, read after the old one.
	persist(pending(100, 2));
	EXPECT_TRUE(fs::exists(write_file()));

	// The window and the read position survive a restart with the session.
	ASSERT_EQ(app->save(nullptr), nullptr);
	stop_app();
	start_app();
	EXPECT_EQ(store().get_bytes_read_from_file(), after_twenty);
	EXPECT_EQ(store().get_entries().get_count(), 20);

	report_all();
	EXPECT_EQ(read(), ids(20, 20));
	report_all();
	EXPECT_EQ(read(), ids(40, 5));
	EXPECT_FALSE(fs::exists(read_file()));
	report_all();
	EXPECT_EQ(read(), ids(100, 2));
}

TEST_F(UnscrobbledStore, InFlightFlagsOfAStoredEntryDoNotHoldTheWindow)
{
	std::vector<qarn_timeline_entry> batch = pending(0, 2);
	batch[0].set_flags(Scrobbling | Pending);
	persist(batch);
	EXPECT_EQ(read(), ids(0, 2));
	const qarn_timeline_entries &window = store().get_entries();
	EXPECT_FALSE(window.get(window.get_first_play_pos())->has_any_flags(Scrobbling | Pending));

	// Refused for good, even with a report marked in flight, is purged.
	store().get_entries().for_each([](qarn_timeline_entry &e) { e.set_flags(ScrobbledFail | Scrobbling); });
	persist(pending(2, 1));
	EXPECT_EQ(read(), ids(2, 1));
}

TEST_F(UnscrobbledStore, AFullFileLosesEntriesVisibly)
{
	persist(pending(0, 2));
	const auto full_size = static_cast<int32_t>(fs::file_size(write_file()));
	// A cap whose byte limit lies just below the file.
	store().setup(app.get(), app->get_session(), (full_size - 1) / 184);
	test::captured_log logs;
	persist(pending(2, 3));
	EXPECT_EQ(static_cast<int32_t>(fs::file_size(write_file())), full_size);
	EXPECT_EQ(store().get_lost_count(), 3);
	EXPECT_EQ(count_containing(logs, "Unscrobbled entries file is too large, skip write, entries lost: 3, since "
					 "start: 3"),
		  1u);
	EXPECT_EQ(json_get_int64(timeline->get_json().get(), "unscrobbled_entries_lost", 0), 3);

	// At the limit itself one more append still goes in.
	store().setup(app.get(), app->get_session(), full_size / 184 + 1);
	persist(pending(5, 1));
	EXPECT_GT(static_cast<int32_t>(fs::file_size(write_file())), full_size);
}

TEST_F(UnscrobbledStore, AnAppendInFlightKeepsTheWriteFileInPlace)
{
	persist(pending(0, 1));
	{
		const timeline_lock_scope scope = entries_lock();
		store().persist_unscrobbled_entries(pending(1, 1));
		EXPECT_TRUE(store().is_append_in_flight());
		const ret_t ret = store().read_unscrobbled_entries();
		ASSERT_NE(ret, nullptr);
		EXPECT_EQ(ret->get_code(), FAIL_OPEN_FILE);
	}
	EXPECT_FALSE(fs::exists(read_file()));
	drain();
	EXPECT_EQ(read(), ids(0, 2));
}

TEST_F(UnscrobbledStore, ACutLastRecordEndsTheFile)
{
	persist(pending(0, 3));
	// Cut inside the last record: the reader takes the whole ones.
	const auto size = fs::file_size(write_file());
	fs::resize_file(write_file(), size - 5);
	test::captured_log logs;
	EXPECT_EQ(read(), ids(0, 2));
	EXPECT_EQ(count_containing(logs, "Dropped a record cut short"), 1u);
	report_all();
	EXPECT_TRUE(read().empty());
	EXPECT_FALSE(fs::exists(read_file()));
}

TEST_F(UnscrobbledStore, AnEntryDroppedWhileItsReportIsOutIsStoredToBeReportedAgain)
{
	std::vector<qarn_timeline_entry> batch = pending(0, 3);
	batch[0].set_flags(Scrobbling);
	batch[0].clear_flags(ScrobblePending);
	// Refused for good, with its report marked in flight: not stored.
	batch[1].set_flags(Scrobbling | ScrobbledFail);
	persist(batch);
	EXPECT_EQ(read(), (std::vector<std::string>{"t0", "t2"}));
	const qarn_timeline_entry &first = *store().get_entries().get(store().get_entries().get_first_play_pos());
	EXPECT_EQ(first.get_flags() & (Scrobbling | ScrobblePending), ScrobblePending);
	EXPECT_EQ(*qarn_timeline_entry_data_radio_accessor::get_radio_data(first), "scrobble-t0");
}

TEST_F(UnscrobbledStore, AppendsFromTwoThreadsStayWholeRecords)
{
	constexpr int per_thread = 40;
	const auto writer = [this](int first) {
		for (int i = first; i < first + per_thread; ++i) {
			const timeline_lock_scope scope = entries_lock();
			store().persist_unscrobbled_entries(pending(i, 1));
		}
	};
	std::thread other(writer, 1000);
	writer(0);
	other.join();
	drain();
	std::set<std::string> seen;
	for (int batch = 0; batch < 2 * per_thread / unscrobbled_entries_storage::WINDOW_SIZE + 1; ++batch) {
		for (const std::string &id : read())
			EXPECT_TRUE(seen.insert(id).second) << id;
		report_all();
	}
	EXPECT_EQ(seen.size(), 2u * per_thread);
	EXPECT_FALSE(fs::exists(read_file()));
}

// What a stop at that moment leaves: the session file as it is now.
TEST_F(UnscrobbledStore, AStopAtAnyPointNeitherSkipsNorLosesRecords)
{
	persist(pending(0, 25));
	const auto killed_here = [this] { return read_text(app->get_session()->get_state_file_path("session_proto")); };
	const auto restart_from = [this](const std::string &session) {
		stop_app();
		write_text(dir + "/qarn_session_proto.ss", session);
		start_app();
	};

	// Stopped right after the write file became the read file and the first
	// records were taken: they are taken again, none is skipped.
	EXPECT_EQ(read(), ids(0, 20));
	restart_from(killed_here());
	EXPECT_EQ(read(), ids(0, 20));
	report_all();

	// Stopped right after the last records were taken and the used-up file
	// deleted: they are in the window.
	EXPECT_EQ(read(), ids(20, 5));
	EXPECT_FALSE(fs::exists(read_file()));
	restart_from(killed_here());
	EXPECT_EQ(store().get_entries().get_count(), 5);
	report_all();
	persist(pending(30, 2));
	EXPECT_EQ(read(), ids(30, 2));
}

TEST_F(UnscrobbledStore, TheFileIsDelimitedTimelineEntryRecordsThatProtocDecodes)
{
	std::vector<qarn_timeline_entry> batch = pending(0, 3);
	batch[1].playback_events.add(std::make_unique<qarn_playback_event_stop>(5, 6, 3, "r"));
	persist(batch);
	const std::vector<std::string> records = test::split_delimited_records(read_text(write_file()));
	ASSERT_EQ(records.size(), 3u);
	for (int i = 0; i < 3; ++i) {
		SCOPED_TRACE(i);
		const std::string text = test::protoc_decode("qarn.timeline_entry_data", records[i]);
		EXPECT_NE(text.find("id: \"t" + std::to_string(i) + "\""), std::string::npos) << text;
		EXPECT_NE(text.find("scrobble_id: \"scrobble-t" + std::to_string(i) + "\""), std::string::npos) << text;
		EXPECT_EQ(text.find("playback_events") != std::string::npos, i == 1) << text;
	}
}

TEST_F(UnscrobbledStore, AStoredOffsetInsideARecordResumesAtTheNextOne)
{
	persist(pending(0, 3));
	EXPECT_EQ(read(), ids(0, 3));
	report_all();
	persist(pending(3, 3));
	// Read from the middle of the first record, as a session file that does
	// not match the records would have it.
	const timeline_lock_scope scope = entries_lock();
	store().purge_reported();
	ASSERT_EQ(store().get_entries().get_count(), 0);
	fs::rename(write_file(), read_file());
	store().set_bytes_read_from_file(3);
	test::captured_log logs;
	ASSERT_EQ(store().read_unscrobbled_entries(), nullptr);
	std::vector<std::string> got;
	store().get_entries().for_each([&got](const qarn_timeline_entry &e) { got.emplace_back(e.track_id.view()); });
	EXPECT_EQ(got, ids(4, 2));
	EXPECT_EQ(count_containing(logs, "resuming at the next one"), 1u);
}

// A write file over its cap still takes the entries moved from the window:
// the cap bounds what comes from the timeline, and these were stored
// before. None is lost, and the records behind them come into the window.
TEST_F(UnscrobbledStore, EntriesMoveBehindTheOthersWhileTheWriteFileIsOverItsCap)
{
	const auto requeue_all = [&] {
		const timeline_lock_scope scope = entries_lock();
		const int32_t moved = timeline->requeue_unscrobbled_entries([](const qarn_timeline_entry &) { return true; });
		drain();
		return moved;
	};
	persist(pending(0, 25));
	EXPECT_EQ(read(), ids(0, 20));
	persist(pending(25, 1));
	store().setup(app.get(), app->get_session(), 0);
	EXPECT_EQ(requeue_all(), 20);
	EXPECT_EQ(store().get_lost_count(), 0);
	EXPECT_EQ(read(), ids(20, 5));
	report_all();
	std::vector<std::string> behind = ids(25, 1);
	const std::vector<std::string> moved = ids(0, 19);
	behind.insert(behind.end(), moved.begin(), moved.end());
	EXPECT_EQ(read(), behind);
}
