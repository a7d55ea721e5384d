// The sequencing service over the real timeline module, with a playback
// module whose playing position the test sets, the test's tracks, and an
// album-image module whose reads the test completes. Timers run on held
// clocks that only the test moves.

#include "corvo-state/sequencing_service.h"
#include "qarn/interfaces/session_interface.h"
#include "tests/corvo-state/recording_context.h"
#include "tests/corvo-state/no_channels.h"
#include "tests/corvo-state/test_album_images.h"
#include "tests/qarn/fake_soundzone.h"
#include "tests/qarn/timeline/fake_sources.h"
#include "tests/qarn/timeline/timeline_fixture.h"
#include "proto-util/time_convert.h"
#include "util/clock_advance.h"
#include "util/file_ops.h"

#include <filesystem>
#include <fstream>

using namespace qarn;
using namespace qarn::test;
using namespace corvo_state;
using namespace corvo_state::test;

namespace {

// Drives the service directly through its request methods and on_event, and checks what the
// recorded contexts and the fakes collected. A test usually fills the timeline, sets the playing
// position, fires an event such as TRACK_STARTED, and then reads the window back with GetTimeline
// or counts the pushes of a subscription. Image callbacks stay in the fake until the test calls
// them, and delayed pushes need pass(), which moves the held clocks and then runs the loop.
// Play-from requests end in a list instead of starting playback.
struct play_from_call {
	std::string id;
	qarn_channel_type type = qarn_channel_type::NONE;
	qarn_playback_request request;
};

// The base fixture supplies the app, the timeline, the track database and the cache directory;
// this class adds the service over them and the helpers that move its inputs.
class sequencing_service_test : public timeline_fixture {
protected:
	void SetUp() override
	{
		// The clocks are held before the base sets up and released after it has torn down, so
		// nothing in between runs on moving time.
		hold_clocks();
		timeline_fixture::SetUp();
		track_db->store_full_records = true;
		make_service();
	}
	void TearDown() override
	{
		// The order matters: the subscription goes before the service that issued it, and the
		// service before the base fixture, whose timeline, track database and app it was given.
		subscription.reset();
		service.reset();
		timeline_fixture::TearDown();
		release_clocks();
	}
	void make_service(qarn_channel_store_interface *store = nullptr)
	{
		// The old service is destroyed before its successor exists, so two never work on the same
		// timeline and cache directory. Tests call this again to get a service that starts from
		// the state they have just arranged.
		service.reset();
		sequencing_service_peers peers;
		peers.timeline = &timeline->get_entries();
		// Read through a function when the service asks, so play_at() takes effect without making
		// the service again.
		peers.playing_pos = [this] { return fake(MODULE_PLAYBACK).current_play_pos; };
		peers.track_db = track_db;
		peers.queue_collection_id = [] { return std::string("queue-1"); };
		// Records the call and reports success; the time argument is dropped, so no test can check
		// it.
		peers.play_from = [this](const std::string &id, qarn_channel_type type,
					 const qarn_playback_request &request, time_point_ns) -> ret_t {
			play_from_calls.push_back({id, type, request});
			return {};
		};
		peers.soundzone = &zone;
		peers.session = app->find<qarn_session_interface>();
		// Without a store of its own a test gets the member that has no channels.
		peers.channels = store ? store : &channels;
		peers.album_images = &images;
		peers.cache_dir = [this] { return dir; };
		service = std::make_unique<sequencing_service>(app.get(), peers);
	}
	// Tracks t<pos> at the positions from 1000 on.
	void hold_tracks(int32_t count)
	{
		// Entries with an odd i carry the collection id that the queue_collection_id peer returns,
		// which is what marks them as coming from the queue: t1001 is from the queue, t1000 and
		// t1002 are not.
		for (int32_t i = 0; i < count; ++i) {
			const std::string id = "t" + std::to_string(1000 + i);
			track_db->add(id);
			qarn_timeline_entry e = radio_entry_of(id);
			if (i % 2 == 1)
				std::snprintf(e.collection_id, sizeof e.collection_id, "%s", "queue-1");
			append(e);
		}
	}
	// Changes only what the playback fake reports. To make a running service look again, tests
	// fire TRACK_STARTED afterwards.
	void play_at(int32_t pos) { fake(MODULE_PLAYBACK).current_play_pos = pos; }
	fake_behaviour &fake(int32_t id) { return world->behaviour[id]; }
	ret_t fire(t_event type, qarn_event_data data = {})
	{
		// Calls on_event directly rather than through the app, so its effects and its error are
		// there on return; nullptr means success.
		qarn_event event;
		event.type = type;
		event.time = qarn_now();
		event.data = std::move(data);
		return service->on_event(event);
	}
	// As the producers fire it: the one payload kind of the event type.
	template <t_event E>
	ret_t fire(event_payload_t<E> payload)
	{
		return service->on_event(make_event<E>(qarn_now(), QARN_FFL, std::move(payload)));
	}
	TimelineResponse timeline_now()
	{
		recorded<TimelineResponse> r;
		(void)service->GetTimeline({}, r.context);
		// The message after << is evaluated only when the expectation fails, so front() is never
		// called on an empty list.
		EXPECT_TRUE(r.channel->rejections.empty()) << r.channel->rejections.front();
		// After a rejection an empty response is returned, so the caller's size check fails
		// instead of last() being asked for something that was never recorded.
		return r.channel->responses.empty() ? TimelineResponse{} : r.channel->last<TimelineResponse>();
	}
	void follow(std::initializer_list<SequencingState> states)
	{
		// Assigning to the member drops the subscription held before. The stream goes on
		// collecting, so its responses add up over a test.
		SubscribeSequencingRequest request;
		for (SequencingState s : states)
			request.add_subs(s);
		subscription = service->SubscribeSequencing(std::move(request), stream.context);
	}
	// Includes the first answer to the subscription, so 1 means that nothing has been pushed
	// since.
	size_t pushed() const { return stream.channel->responses.size(); }
	// Moves the held clocks and runs what the loop then has to do.
	void pass(duration_ns d)
	{
		// The time passes in one jump, not gradually. Several short runs of the loop follow, so
		// that work queued during one of them can still run in the next.
		advance_clocks(d);
		for (int i = 0; i < 5; ++i)
			(void)app->get_loop().run_for(NS_PER_MS);
	}
	std::string path_of(const TimelineEntry &e) const
	{
		// Unset protobuf messages read as their defaults, so an entry without a track or an image
		// also gives "". Tests that need to tell the difference check has_sizes() or has_track()
		// as well.
		return e.track().album().display().image().sizes().corvo_file_path();
	}

	// The fakes are declared before the service that holds pointers to them, so they are destroyed
	// after it even if TearDown did not reset it.
	test_album_images images;
	fake_soundzone zone;
	no_channels channels;
	std::vector<play_from_call> play_from_calls;
	std::unique_ptr<sequencing_service> service;
	recorded<SubscribeSequencingResponse> stream;
	asyncapi2::lifetime subscription;
};

TEST_F(sequencing_service_test, WindowBoundsFollowThePlayingEntry)
{
	struct window_case {
		const char *name;
		int32_t held;
		int32_t playing;
		const char *first_id;
		int32_t size;
		int32_t current;
	};
	// With 40 entries held, at 1000 to 1039, the last 17 begin at 1023, and with nothing playing
	// the current index is 17, one past the last entry. Playing 1005 gives 1000 to 1013: five
	// before it, itself and eight upcoming, so 14 entries with the current one at index 5.
	const window_case cases[] = {
		{"nothing plays: the last 17", 40, -1, "1023", 17, 17},
		{"playing 1005 of 1000 to 1100", 101, 1005, "1000", 14, 5},
		{"an empty timeline", 0, -1, nullptr, 0, 0},
	};
	for (const window_case &c : cases) {
		SCOPED_TRACE(c.name);
		// The cases share one fixture, so the timeline is emptied and the service made anew;
		// otherwise entries and window of the case before would leak into this one.
		timeline->clear();
		hold_tracks(c.held);
		play_at(c.playing);
		make_service();
		const TimelineResponse r = timeline_now();
		// Must stop the test on a mismatch, because entries(0) below needs an entry to be there.
		ASSERT_EQ(r.entries_size(), c.size);
		EXPECT_EQ(r.current_index(), c.current);
		if (c.first_id) {
			EXPECT_EQ(r.entries(0).timeline_id(), c.first_id);
		}
	}
}

TEST_F(sequencing_service_test, EntriesCarryTrackQueueMarkAndEmptyImagePath)
{
	hold_tracks(3);
	play_at(1000);
	const TimelineResponse r = timeline_now();
	ASSERT_EQ(r.entries_size(), 3);
	EXPECT_EQ(r.entries(0).track().id(), "t1000");
	EXPECT_FALSE(r.entries(0).from_queue());
	EXPECT_TRUE(r.entries(1).from_queue());
	// The sizes message is present even while no image file exists, so a reader finds an empty
	// path rather than a missing message.
	EXPECT_TRUE(r.entries(0).track().album().display().image().has_sizes());
	EXPECT_EQ(path_of(r.entries(0)), "");
	// A track the database does not know gives an empty entry in its place.
	append(radio_entry_of("unknown"));
	ASSERT_EQ(fire(TRACK_STARTED), nullptr);
	const TimelineResponse after = timeline_now();
	ASSERT_EQ(after.entries_size(), 4);
	// The entry without a track still counts, which keeps the indexes, current_index among them,
	// in step with the timeline.
	EXPECT_FALSE(after.entries(3).has_track());
}

TEST_F(sequencing_service_test, ARecordIsReadAgainOnlyWhenItsEntryIsNewOrTheRecordMoved)
{
	hold_tracks(30);
	const auto set_title = [this](const std::string &id, const char *title) {
		qarn_track_full &full = track_db->fulls[id];
		std::snprintf(full.title, sizeof full.title, "%s", title);
	};
	for (int32_t i = 0; i < 30; ++i)
		set_title("t" + std::to_string(1000 + i), "First");
	play_at(1005);
	// A new service, so its first read sees the titles written above, which were put into the
	// database directly and announced by no event.
	make_service();
	const TimelineResponse before = timeline_now();
	ASSERT_EQ(before.entries_size(), 14);

	struct step {
		const char *what;
		int32_t playing;
		// A record written anew with another title: at another offset, or
		// synced and then compacted back to its own (offset 0).
		const char *rewritten;
		int32_t offset;
		int32_t reads;
	};
	// At 1005 the window ends at 1013, and each step on by one adds one entry to read. The two
	// rewritten records lie inside the window and cost a second read. At 1008 it ends at 1016, so
	// the jump to 1025 reads 1017 up to the last held entry, 1029: 13 reads.
	const step steps[] = {
		{"the window moves on by one", 1006, nullptr, 0, 1},
		{"the same window", 1006, nullptr, 0, 0},
		{"a record inside it written anew", 1007, "t1010", 8192, 2},
		{"a record synced anew at its own offset", 1008, "t1011", 0, 2},
		{"a jump beyond most of it", 1025, nullptr, 0, 13},
	};
	// Kept across the steps, so a title rewritten in one step must still be shown in the next,
	// where its record is not read again.
	std::set<std::string> rewritten;
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		if (s.rewritten) {
			qarn_track &record = track_db->tracks[s.rewritten];
			// Either change alone must be noticed: a moved offset, or a later sync time with the
			// offset left as it was.
			if (s.offset != 0)
				record.disk_offset = s.offset;
			else
				record.mark_synced(record.time_synced + NS_PER_SEC);
			set_title(s.rewritten, "Again");
			rewritten.insert(s.rewritten);
		}
		play_at(s.playing);
		// full_loads only counts up, so the step is measured as the difference around the event.
		const int32_t reads = track_db->full_loads;
		ASSERT_EQ(fire(TRACK_STARTED), nullptr);
		EXPECT_EQ(track_db->full_loads - reads, s.reads);
		// What the view shows is what reading every record gives.
		const TimelineResponse r = timeline_now();
		for (const TimelineEntry &e : r.entries()) {
			EXPECT_EQ(e.track().id(), "t" + e.timeline_id());
			EXPECT_EQ(e.track().title(), rewritten.count(e.track().id()) ? "Again" : "First");
			EXPECT_TRUE(e.track().album().display().image().has_sizes());
		}
	}
}

TEST_F(sequencing_service_test, ChangesReachSubscribersOnceAfterAQuietHalfSecond)
{
	hold_tracks(5);
	play_at(1000);
	follow({SEQUENCING_STATE_TIMELINE});
	ASSERT_EQ(pushed(), 1u);
	// The window the first answer carried is not pushed again.
	pass(NS_PER_SEC);
	ASSERT_EQ(pushed(), 1u);
	// The changes come at 0, 100 and 200 ms and each starts the wait of 500 ms again, so the push
	// is due at 700 ms. The clock stands at 300 ms after the loop, at 650 after the next pass and
	// at 800 after the one that follows. A wait counted from the first change would already have
	// ended at 500.
	for (int32_t pos : {1001, 1002, 1003}) {
		play_at(pos);
		ASSERT_EQ(fire(TRACK_STARTED), nullptr);
		pass(100 * NS_PER_MS);
	}
	EXPECT_EQ(pushed(), 1u);
	pass(350 * NS_PER_MS);
	EXPECT_EQ(pushed(), 1u) << "400 ms after the last change";
	pass(150 * NS_PER_MS);
	ASSERT_EQ(pushed(), 2u);
	const auto &last = stream.channel->last<SubscribeSequencingResponse>();
	// The window starts at 1000, so index 3 is position 1003: the one push carries the latest
	// state, not the steps on the way.
	EXPECT_EQ(last.timeline().current_index(), 3);
	// An event that changes nothing pushes nothing.
	ASSERT_EQ(fire(TRACK_STARTED), nullptr);
	pass(NS_PER_SEC);
	EXPECT_EQ(pushed(), 2u);
	// A cancelled subscription receives no more.
	subscription.reset();
	play_at(1004);
	ASSERT_EQ(fire(TRACK_STARTED), nullptr);
	pass(NS_PER_SEC);
	EXPECT_EQ(pushed(), 2u);
}

TEST_F(sequencing_service_test, APendingPushDiesWithTheService)
{
	hold_tracks(3);
	play_at(1000);
	follow({SEQUENCING_STATE_TIMELINE});
	play_at(1001);
	ASSERT_EQ(fire(TRACK_STARTED), nullptr);
	// Holds the channel for the check at the end, after the subscription and the service are gone.
	auto channel = stream.channel;
	subscription.reset();
	service.reset();
	// Moves the clock past the moment when the push would have been due. A timer that outlived the
	// service would run on a destroyed object here.
	pass(NS_PER_SEC);
	EXPECT_EQ(channel->responses.size(), 1u);
}

TEST_F(sequencing_service_test, CountsAreCheckedStoredAndNotifiedAtOnce)
{
	hold_tracks(30);
	play_at(1010);
	follow({SEQUENCING_STATE_NUM_UPCOMING, SEQUENCING_STATE_NUM_RECENT});
	ASSERT_EQ(pushed(), 1u);

	recorded<SetNumUpcomingResponse> zero;
	SetNumUpcomingRequest none;
	// The upcoming count has a minimum of 1, while the recent count may be 0, as set further down.
	none.set_num_upcoming(0);
	(void)service->SetNumUpcoming(std::move(none), zero.context);
	ASSERT_EQ(zero.channel->rejections.size(), 1u);
	EXPECT_NE(zero.channel->rejections[0].find("num_upcoming cannot be less than 1"), std::string::npos);

	recorded<SetNumUpcomingResponse> same;
	SetNumUpcomingRequest eight;
	// Eight is the count already in force, so the call succeeds but subscribers are told nothing.
	eight.set_num_upcoming(8);
	(void)service->SetNumUpcoming(std::move(eight), same.context);
	EXPECT_EQ(same.channel->responses.size(), 1u);
	EXPECT_EQ(pushed(), 1u);

	// Beyond the bounds either way the count stays; the lowest value would
	// otherwise carry the window's first position past the largest.
	for (int32_t n : {sequencing_service::MAX_COUNT + 1, -sequencing_service::MAX_COUNT - 1, INT32_MIN}) {
		recorded<SetNumRecentResponse> refused;
		SetNumRecentRequest out_of_bounds;
		out_of_bounds.set_num_recent(n);
		(void)service->SetNumRecent(std::move(out_of_bounds), refused.context);
		EXPECT_EQ(refused.channel->rejections.size(), 1u) << n;
	}
	recorded<SetNumUpcomingResponse> too_many;
	SetNumUpcomingRequest upcoming;
	upcoming.set_num_upcoming(sequencing_service::MAX_COUNT + 1);
	(void)service->SetNumUpcoming(std::move(upcoming), too_many.context);
	EXPECT_EQ(too_many.channel->rejections.size(), 1u);
	// None of the refused calls reached the subscriber.
	EXPECT_EQ(pushed(), 1u);

	recorded<SetNumRecentResponse> set;
	SetNumRecentRequest from_playing;
	from_playing.set_num_recent(0);
	(void)service->SetNumRecent(std::move(from_playing), set.context);
	ASSERT_EQ(set.channel->responses.size(), 1u);
	// No pass() stands before this check: a changed count is pushed within the call, unlike the
	// timeline, which waits for a quiet half second.
	ASSERT_EQ(pushed(), 2u);
	EXPECT_EQ(stream.channel->last<SubscribeSequencingResponse>().num_recent().num_recent(), 0);
	const TimelineResponse r = timeline_now();
	// With no recent entries the window begins at the playing one, so 1010 is at index 0. No event
	// was needed for the new count to take effect.
	EXPECT_EQ(r.current_index(), 0);
	EXPECT_EQ(r.entries(0).timeline_id(), "1010");

	recorded<NumRecentResponse> read;
	(void)service->GetNumRecent({}, read.context);
	EXPECT_EQ(read.channel->last<NumRecentResponse>().num_recent(), 0);
}

TEST_F(sequencing_service_test, AlbumImagesAreReadForThePlayingAndComingEntries)
{
	hold_tracks(4);
	play_at(1002);
	(void)timeline_now();
	// The two before the playing one never ask.
	std::vector<std::string> asked;
	// The fake keeps each read as the track id with its callback; nothing completes until the test
	// calls it.
	for (const auto &[id, callback] : images.reads)
		asked.push_back(id);
	EXPECT_EQ(asked, (std::vector<std::string>{"t1002", "t1003"}));

	// The read completes, as the module may, on another thread.
	std::thread([this] { images.reads[0].second(nullptr, content_type_t::IMAGE_JPEG, "JPEGDATA"); }).join();
	// Missing from the cache: the download is started instead.
	images.reads[1].second(qarn_make_ret(FAIL_IMAGE_FETCH, QARN_FFL, "not cached"), content_type_t::UNKNOWN, "");
	EXPECT_EQ(images.downloads, (std::vector<std::string>{"t1003"}));
	// The read completed on another thread, so the loop gets its turn before the file and its path
	// in the window are looked for.
	pass(NS_PER_MS);
	const std::string path = dir + "/tmp_cover_art_uri_t1002.jpg";
	std::string stored;
	ASSERT_EQ(read_file_to_string(path, stored), nullptr);
	EXPECT_EQ(stored, "JPEGDATA");
	const TimelineResponse r = timeline_now();
	EXPECT_EQ(path_of(r.entries(2)), path);

	// Once its track leaves the window, the file goes.
	SetNumRecentRequest none;
	// With recent entries allowed, t1002 would stay in the window as the one before 1003 and its
	// file would be kept.
	none.set_num_recent(0);
	recorded<SetNumRecentResponse> set;
	(void)service->SetNumRecent(std::move(none), set.context);
	play_at(1003);
	ASSERT_EQ(fire(TRACK_STARTED), nullptr);
	// The removal happens while the event is handled; the loop has not run in between.
	EXPECT_FALSE(std::filesystem::exists(path));
	// An image fetched for a track outside the window asks nothing.
	const size_t reads = images.reads.size();
	ASSERT_EQ(fire<ALBUM_IMAGE_FETCHED>({"t1000"}), nullptr);
	EXPECT_EQ(images.reads.size(), reads);
	// t1003 is the playing entry and its first read found nothing in the cache, so the news that
	// its image was fetched leads to a second read.
	ASSERT_EQ(fire<ALBUM_IMAGE_FETCHED>({"t1003"}), nullptr);
	EXPECT_EQ(images.reads.size(), reads + 1);
}

TEST_F(sequencing_service_test, ImageFilesStayInTheCacheDirectoryAndGoAtShutdown)
{
	// Slashes in the id become underscores and the dots stay, so the id cannot add directories to
	// the path. An unknown content type adds no extension.
	EXPECT_EQ(make_album_image_file_name("/c", "../../etc/passwd", content_type_t::UNKNOWN),
		  "/c/tmp_cover_art_uri_.._.._etc_passwd");
	EXPECT_EQ(make_album_image_file_name("/c", "a", content_type_t::IMAGE_JPEG), "/c/tmp_cover_art_uri_a.jpg");
	// This service never wrote the file, so the clean-up at shutdown has to go by the name prefix,
	// not by a list of its own files.
	ASSERT_EQ(write_file_from_string(dir + "/tmp_cover_art_uri_x.jpg", "x"), nullptr);
	ASSERT_EQ(write_file_from_string(dir + "/keep_me", "x"), nullptr);
	ASSERT_EQ(fire(SHUTDOWN_INITIALIZED), nullptr);
	EXPECT_FALSE(std::filesystem::exists(dir + "/tmp_cover_art_uri_x.jpg"));
	EXPECT_TRUE(std::filesystem::exists(dir + "/keep_me"));
}

TEST_F(sequencing_service_test, DownloadImagesAnswersOnceWithEachPath)
{
	{
		recorded<DownloadImagesResponse> r;
		DownloadImagesRequest request;
		auto token = service->DownloadImages(std::move(request), r.context);
		// With no ids there is no image to wait for, so the answer comes within the call, with an
		// empty map.
		ASSERT_EQ(r.channel->responses.size(), 1u);
		EXPECT_TRUE(r.channel->last<DownloadImagesResponse>().image_uris().empty());
	}
	{
		recorded<DownloadImagesResponse> r;
		DownloadImagesRequest request;
		request.add_track_id("a");
		request.add_track_id("a");
		// The token must be held while the images are outstanding; dropping it cancels the
		// request, as the last block shows.
		auto token = service->DownloadImages(std::move(request), r.context);
		ASSERT_EQ(images.on_demand.size(), 2u);
		images.on_demand[0].second(nullptr, content_type_t::IMAGE_JPEG, "one");
		// The answer waits for both images, although they are for the same track.
		EXPECT_TRUE(r.channel->responses.empty());
		std::thread([this] { images.on_demand[1].second(nullptr, content_type_t::IMAGE_JPEG, "two"); }).join();
		// Answered by the thread that completed the last image, without a run of the loop.
		ASSERT_EQ(r.channel->responses.size(), 1u);
		const auto &uris = r.channel->last<DownloadImagesResponse>().image_uris();
		// The map is keyed by track id, so asking for "a" twice leaves one entry.
		ASSERT_EQ(uris.size(), 1u);
		EXPECT_EQ(uris.at("a"), dir + "/tmp_cover_art_uri_a.jpg");
		// Emptied so that index 0 is the next block's own callback.
		images.on_demand.clear();
	}
	{
		// An empty image is a failure of the call.
		recorded<DownloadImagesResponse> r;
		DownloadImagesRequest request;
		request.add_track_id("b");
		auto token = service->DownloadImages(std::move(request), r.context);
		images.on_demand[0].second(nullptr, content_type_t::IMAGE_JPEG, "");
		ASSERT_EQ(r.channel->rejections.size(), 1u);
		EXPECT_NE(r.channel->rejections[0].find("One or more image buffers are empty"), std::string::npos);
		images.on_demand.clear();
	}
	{
		// A caller that stopped waiting hears nothing.
		recorded<DownloadImagesResponse> r;
		DownloadImagesRequest request;
		request.add_track_id("c");
		auto token = service->DownloadImages(std::move(request), r.context);
		// The cancelled request's callback is still in the fake and is called below; it must find
		// that nobody waits and send neither an answer nor a rejection.
		token.reset();
		images.on_demand[0].second(nullptr, content_type_t::IMAGE_JPEG, "late");
		EXPECT_TRUE(r.channel->responses.empty());
		EXPECT_TRUE(r.channel->rejections.empty());
	}
}

TEST_F(sequencing_service_test, AssignSourceBuildsThePlayFromRequest)
{
	struct source_case {
		const char *name;
		int32_t type;
		std::optional<int32_t> index;
		std::optional<std::string> track;
		std::optional<std::string> snapshot;
		const char *rejection;
		bool has_track;
		bool has_snapshot;
	};
	// The index decides whether a track is passed on: index 3 alone is enough and leaves the track
	// id empty, while a track id without an index, or with the index -2, passes none. An empty
	// snapshot counts as no snapshot.
	const source_case cases[] = {
		{"index without track id", PLAYBACK_SOURCE_TYPE_PLAYLIST, 3, {}, {}, nullptr, true, false},
		{"track id without index", PLAYBACK_SOURCE_TYPE_SCHEDULE, {}, "x", {}, nullptr, false, false},
		{"negative index", PLAYBACK_SOURCE_TYPE_PLAYLIST, -2, "x", "", nullptr, false, false},
		{"snapshot", PLAYBACK_SOURCE_TYPE_PLAYLIST, {}, {}, "snap", nullptr, false, true},
		{"unknown type", 0, {}, {}, {}, "playback source type unknown", false, false},
	};
	for (const source_case &c : cases) {
		SCOPED_TRACE(c.name);
		// The calls pile up over the cases, and the checks below expect exactly one from this
		// case, or none after a rejection.
		play_from_calls.clear();
		AssignSourceRequest request;
		request.set_source_id("src");
		request.set_source_type(static_cast<qarn::PlaybackSourceType>(c.type));
		// Optional fields are set only when the case gives them, so that an absent field and an
		// empty one are tested as different things.
		if (c.index)
			request.set_source_track_index(*c.index);
		if (c.track)
			request.set_track_id(*c.track);
		if (c.snapshot)
			request.set_source_snapshot(*c.snapshot);
		recorded<AssignSourceResponse> r;
		(void)service->AssignSource(std::move(request), r.context);
		if (c.rejection) {
			ASSERT_EQ(r.channel->rejections.size(), 1u);
			EXPECT_EQ(r.channel->rejections[0], c.rejection);
			EXPECT_TRUE(play_from_calls.empty());
			continue;
		}
		ASSERT_EQ(play_from_calls.size(), 1u);
		const play_from_call &call = play_from_calls[0];
		EXPECT_EQ(call.type, c.type == PLAYBACK_SOURCE_TYPE_SCHEDULE ? qarn_channel_type::SCHEDULE
									       : qarn_channel_type::COLLECTION);
		EXPECT_EQ(call.request.track.has_value(), c.has_track);
		if (c.has_track) {
			EXPECT_EQ(call.request.track->track_index, 3);
			EXPECT_EQ(call.request.track->track_id, "");
		}
		EXPECT_EQ(call.request.snapshot.has_value(), c.has_snapshot);
	}
	recorded<AssignSourceResponse> r;
	(void)service->AssignSource({}, r.context);
	// Neither an id nor a type is set here, and the id is the one reported. at() throws if no
	// rejection was recorded, where [] would read past the end.
	EXPECT_EQ(r.channel->rejections.at(0), "playback source id not set");
}

TEST_F(sequencing_service_test, MissingModulesAreNamedInTheRejection)
{
	// Destroyed first, because make_unique would otherwise build the new service while the old one
	// still exists.
	service.reset();
	// With no peer set, each request must check for what it needs and reject with a text that
	// names it, instead of using a null pointer or calling an empty function.
	service = std::make_unique<sequencing_service>(app.get(), sequencing_service_peers{});
	recorded<TimelineResponse> timeline_call;
	(void)service->GetTimeline({}, timeline_call.context);
	ASSERT_EQ(timeline_call.channel->rejections.size(), 1u);
	EXPECT_NE(timeline_call.channel->rejections[0].find("unable to get modules"), std::string::npos);
	recorded<QueueResponse> queue_call;
	(void)service->AddToQueue({}, queue_call.context);
	ASSERT_EQ(queue_call.channel->rejections.size(), 1u);
	EXPECT_NE(queue_call.channel->rejections[0].find("unable to get queue_track module"), std::string::npos);
	recorded<DownloadImagesResponse> images_call;
	(void)service->DownloadImages({}, images_call.context);
	ASSERT_EQ(images_call.channel->rejections.size(), 1u);
	EXPECT_NE(images_call.channel->rejections[0].find("unable to get fetch_album_image module"), std::string::npos);
}

} // namespace

TEST_F(sequencing_service_test, TheScheduleStateFollowsTheZonesChannel)
{
	fake_channel_store store;
	const std::map<std::string, qarn_track> no_tracks;
	auto channel = std::make_shared<fake_channel>("ch", std::make_shared<fake_collection>("c"), &no_tracks);
	// The zone names the channel by its id and the store hands it out under the same id, which is
	// how the service gets to it.
	store.channels["ch"] = channel;
	zone.channel_id = "ch";
	zone.channel_type = 1;
	make_service(&store);
	// The clocks are held, so the times computed from this value can be compared exactly.
	const time_point_ns now = qarn_now();
	constexpr duration_ns MIN = 60 * NS_PER_SEC;

	struct schedule_case {
		const char *name;
		qarn_channel_type type;
		std::optional<channel_start_end> next;
		bool active;
		bool has_slot;
		bool slot_active;
		time_point_ns beginning;
		time_point_ns end;
	};
	// The channel gives its next start and its next end. If the end comes first, as with start in
	// 60 and end in 10 minutes, a slot is running: it is active, has that end, and its beginning
	// is left unset. With start in 60 and end in 180 the slot lies ahead and has both. A start of
	// 0 or no answer gives no slot, yet the schedule stays active, since that follows the
	// channel's type; a collection is inactive whatever its times.
	const schedule_case cases[] = {
		{"a slot runs now", qarn_channel_type::SCHEDULE, channel_start_end{now + 60 * MIN, now + 10 * MIN}, true,
		 true, true, 0, now + 10 * MIN},
		{"the next slot ahead", qarn_channel_type::SCHEDULE, channel_start_end{now + 60 * MIN, now + 180 * MIN},
		 true, true, false, now + 60 * MIN, now + 180 * MIN},
		{"no next start", qarn_channel_type::SCHEDULE, channel_start_end{0, 0}, true, false, false, 0, 0},
		{"no answer from the channel", qarn_channel_type::SCHEDULE, std::nullopt, true, false, false, 0, 0},
		{"a collection", qarn_channel_type::COLLECTION, channel_start_end{now + 60 * MIN, now + 10 * MIN}, false,
		 false, false, 0, 0},
	};
	for (const schedule_case &c : cases) {
		SCOPED_TRACE(c.name);
		channel->type = c.type;
		channel->next_start_end = c.next;
		// The channel's fields were changed behind the service's back; this event makes it read
		// them again.
		ASSERT_EQ(fire<L_UPDATE_CHANNEL>({"ch"}), nullptr);
		// A new subscription for each case: its first answer carries the state at once, so no
		// clock has to move.
		recorded<SubscribeSequencingResponse> view;
		SubscribeSequencingRequest request;
		request.add_subs(SEQUENCING_STATE_SCHEDULE);
		auto token = service->SubscribeSequencing(std::move(request), view.context);
		ASSERT_EQ(view.channel->responses.size(), 1u);
		const Schedule &s = view.channel->last<SubscribeSequencingResponse>().schedule();
		EXPECT_EQ(s.active(), c.active);
		ASSERT_EQ(s.has_slot(), c.has_slot);
		if (!c.has_slot)
			continue;
		EXPECT_EQ(s.slot().active(), c.slot_active);
		// The beginning is 0 in the table for the running slot, and there the field must be
		// absent, not a timestamp of zero.
		EXPECT_EQ(s.slot().has_beginning(), c.beginning != 0);
		if (c.beginning != 0) {
			EXPECT_EQ(from_timestamp(s.slot().beginning()), c.beginning);
		}
		EXPECT_EQ(from_timestamp(s.slot().end()), c.end);
	}
}
