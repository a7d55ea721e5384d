/*
 * Drives a whole engine through its public calls and judges it by what its callbacks recorded.
 * Control calls such as play, skip and seek act on the engine, while pump_until keeps it running
 * until a condition holds, and the fixture's calls object collects samples, track starts, notices
 * and prefetch results. Sample counts are interleaved, so one second of 44100 Hz stereo is 88200
 * values. Some tests stop the engine and start it again on the same cache, to show that stored
 * tracks play without being fetched.
 */
#include "qarn/timeline/timeline_entry.h"
#include "tests/qarn/engine_core/engine_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/tone.h"
#include "util/json.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

using strings = std::vector<std::string>;
using n = engine_callbacks;

class EngineControlTest : public engine_fixture {};

TEST_F(EngineControlTest, StartChecksItsParametersAndNothingRunsBeforeIt)
{
	start([](qarn_config &config) { config.set_string(config_level::ARGUMENT, SECRET, "vendor_secret", nullptr); });
	// A second engine on the app's loop, not yet initialised, so its calls must be refused and not
	// touch state that init sets up.
	qarn_engine_kelvane bare(engine_peers{app.get(), cache, nullptr, {}}, app->get_loop(), {});
	EXPECT_EQ(ret_code(bare.pump(qarn_now())), FAIL_UNINITIALIZED);
	EXPECT_EQ(ret_code(bare.play()), FAIL_UNINITIALIZED);
	int32_t size = -1;
	EXPECT_EQ(ret_code(bare.queue_size(size)), FAIL_UNINITIALIZED);
	// The loop goes over pointers to members, so each pass changes one member of a fresh copy and
	// the refusal can only be due to that one. A refused init must leave the engine able to start,
	// as the later init with good parameters shows.
	for (auto missing : {&engine_start_params::soundzone_id, &engine_start_params::device_id,
			     &engine_start_params::iso_country}) {
		engine_start_params p = params();
		p.*missing = "";
		EXPECT_EQ(ret_code(bare.init(p, std::make_unique<recording_callbacks>(*cache), qarn_now())), FAIL_UNAVAILABLE);
	}
	auto owned = std::make_unique<recording_callbacks>(*cache);
	// Taken before the move, because the engine owns the callbacks from init on. The reference is
	// good only while the engine keeps them.
	recording_callbacks &seen = *owned;
	ASSERT_FALSE(bare.init(params(), std::move(owned), qarn_now()));
	EXPECT_FALSE(bare.pump(qarn_now()));
	EXPECT_EQ(bare.get_content_provider_id(), content_provider_id::KELVANE);

	// The offline token is the id of the cache key, never the key.
	ASSERT_FALSE(bare.request_offline_token("vantrel"));
	std::string key_id;
	// Worked out again from the same secret and device, so the token must match what the key
	// derivation gives on its own.
	ASSERT_FALSE(cache_key_id_for(SECRET, DEVICE, key_id));
	EXPECT_EQ(seen.tokens, strings{"TOKEN=" + key_id});
	bare.shutdown();
}

TEST_F(EngineControlTest, QueueMetadataAndViewFollowThePlayingTrack)
{
	start_engine();
	// Built by hand where the other two come from entry(), to set the loudness and duration that
	// the gain and metadata checks below need.
	qarn_timeline_entry timeline(radio_entry);
	timeline.track_id = qarn_track_id("t440");
	timeline.content_provider = content_provider_id::KELVANE;
	timeline.bitrate = bitrate_t::HIGH;
	timeline.duration = NS_PER_SEC;
	timeline.loudness = {-12.0f, -1.0f};
	ASSERT_FALSE(engine->queue_entry(timeline, 40));
	ASSERT_FALSE(engine->queue_track(entry("t880", 41)));
	ASSERT_FALSE(engine->queue_track(entry("slow-t440", 42)));
	EXPECT_EQ(std::ranges::count(calls->notices, "kPlaybackNotifyQueueChanged"), 3);
	int32_t size = 0;
	ASSERT_FALSE(engine->queue_size(size));
	EXPECT_EQ(size, 3);

	// One track in: it plays, two wait.
	ASSERT_FALSE(engine->play());
	ASSERT_TRUE(pump_until([&] { return calls->count(n::kLocalPlaybackNotifyDidStartTrack) == 1; }));
	ASSERT_FALSE(engine->queue_size(size));
	// The playing track no longer counts as queued.
	EXPECT_EQ(size, 2);
	EXPECT_EQ(calls->formats.at(0).gain, gain_of(-12.0f));
	// The relative index counts from the playing track and the timeline index is the number given
	// when queueing. Relative and absolute agree here only because the first track is the one
	// playing.
	const struct {
		int32_t relative;
		const char *track;
		int32_t timeline, absolute;
	} at[] = {{0, "t440", 40, 0}, {1, "t880", 41, 1}, {2, "slow-t440", 42, 2}};
	for (const auto &c : at) {
		engine_metadata meta;
		ASSERT_FALSE(engine->get_metadata(meta, c.relative)) << c.relative;
		EXPECT_STREQ(meta.track_id, c.track);
		EXPECT_EQ(meta.timeline_index, c.timeline);
		EXPECT_EQ(meta.absolute_index, c.absolute);
		EXPECT_EQ(meta.relative_index, c.relative);
		EXPECT_EQ(meta.duration, NS_PER_SEC);
	}
	// Nothing has played before the first track, so -1 fails now, though it works after the skip
	// below. The last valid index is 2.
	for (int32_t missing : {-1, -2, 3}) {
		engine_metadata meta;
		EXPECT_EQ(ret_code(engine->get_metadata(meta, missing)), FAIL_BAD_INDEX) << missing;
	}
	const json_ptr view = engine->to_json();
	// json_to_string gives JSON text, so the expected strings carry their quotes.
	EXPECT_EQ(json_to_string(json_get_path(view.get(), {"state"})), "\"playing\"");
	EXPECT_EQ(json_to_string(json_get_path(view.get(), {"playing", "track_id"})), "\"t440\"");
	EXPECT_EQ(json_object_array_length(json_get_path(view.get(), {"queue"})), 2u);

	// Skipping ends the track where it is and flushes; the one before
	// becomes -1.
	ASSERT_FALSE(engine->skip(true));
	EXPECT_EQ(calls->notices.back(), "kPlaybackEventAudioCrossfadeFlush");
	EXPECT_EQ(calls->of_track("t440").back(), "NotifyStopTrack");
	// The track lasts 1000 ms, so a smaller position shows that it was cut and did not play out.
	EXPECT_LT(calls->tracks.back().position_ms, 1000);
	ASSERT_TRUE(pump_until([&] { return calls->count(n::kLocalPlaybackNotifyDidStartTrack) == 2; }));
	EXPECT_EQ(calls->of_track("t880").front(), "TransitionStart");
	engine_metadata previous;
	ASSERT_FALSE(engine->get_metadata(previous, -1));
	EXPECT_STREQ(previous.track_id, "t440");
	// Clearing drops what waits but not what plays: t880 still runs to its stop, the second one
	// counted, and slow-t440 gets no callback at all.
	ASSERT_FALSE(engine->queue_clear());
	ASSERT_FALSE(engine->queue_size(size));
	EXPECT_EQ(size, 0);
	ASSERT_TRUE(pump_until([&] { return calls->count(n::kLocalPlaybackNotifyStopTrack) == 2; }));
	EXPECT_EQ(calls->of_track("slow-t440"), strings{});
}

TEST_F(EngineControlTest, PauseResumeSeekAndStopReportThePosition)
{
	start_engine();
	ASSERT_FALSE(engine->queue_track(entry("t440", 7)));
	ASSERT_FALSE(engine->queue_track(entry("t880", 8)));
	ASSERT_FALSE(engine->play());
	ASSERT_TRUE(pump_until([&] { return engine->position_s() > 0.3; }));

	// Paused, nothing more is handed out.
	ASSERT_FALSE(engine->pause());
	// Taken after the pause, so the 20 pumps below must add no samples and leave the position
	// exactly as it was.
	const size_t held = calls->pcm.size();
	const double at = engine->position_s();
	for (int i = 0; i < 20; ++i)
		ASSERT_FALSE(engine->pump(qarn_now()));
	EXPECT_EQ(calls->pcm.size(), held);
	EXPECT_EQ(engine->position_s(), at);
	EXPECT_EQ(calls->tracks.back().what, n::kLocalPlaybackNotifyPauseTrack);
	// The callback reports whole milliseconds, cut and not rounded.
	EXPECT_EQ(calls->tracks.back().position_ms, static_cast<int32_t>(at * 1000));
	EXPECT_EQ(calls->notices.back(), "kPlaybackNotifyPause");
	ASSERT_FALSE(engine->play());
	EXPECT_EQ(calls->tracks.back().what, n::kLocalPlaybackNotifyResumeTrack);

	// A seek goes on from the asked sample of the same tone.
	EXPECT_EQ(ret_code(engine->seek_ms(5000)), FAIL_PARAM);
	ASSERT_FALSE(engine->seek_ms(800));
	EXPECT_NEAR(engine->position_s(), 0.8, 1e-9);
	const auto &[kind, payload, index] = calls->payloads.back();
	EXPECT_EQ(kind, kLocalPlaybackNotifyPositionChanged);
	EXPECT_EQ(payload.to_position, 800 * NS_PER_MS);
	// 7 is the timeline index given to entry(), not a place in the queue.
	EXPECT_EQ(index, 7);
	const size_t from = calls->pcm.size();
	ASSERT_TRUE(pump_until([&] { return calls->markers.size() == 2; }));
	// The second marker is where t880 starts. From 800 ms, 44100 - 35280 = 8820 frames of t440 are
	// left, which is 17640 values in stereo; one more or fewer would mean that the seek missed its
	// sample.
	EXPECT_EQ(calls->markers.back() - from, 2u * (44100 - 44100 * 8 / 10));
	// Half of from turns a count of stereo values into a frame. 2205 frames are 50 ms of the tone.
	EXPECT_GT(tone_snr_db(calls->pcm, 2, 0, from / 2, 2205, 440.0, 44100), 30.0);

	ASSERT_FALSE(engine->stop());
	EXPECT_EQ(calls->of_track("t880").back(), "NotifyStopTrack");
	EXPECT_EQ(calls->notices.back(), "kCorvoPlaybackNotifyStop");
	// Measured after the stop, so the pumps that follow show that nothing is still handed out.
	const size_t stopped = calls->pcm.size();
	for (int i = 0; i < 5; ++i)
		ASSERT_FALSE(engine->pump(qarn_now()));
	EXPECT_EQ(calls->pcm.size(), stopped);
}

TEST_F(EngineControlTest, SlowNetworkUnderrunsCleanlyAndAReceiverThatTakesLittleGetsEverySample)
{
	start_engine();
	// The receiver takes small pieces, so the engine must keep what was not taken and offer it
	// again; losing or repeating any would change the total below.
	calls->take_at_most = 300;
	captured_log log;
	ASSERT_FALSE(engine->queue_track(entry("slow-t440", 1)));
	ASSERT_FALSE(engine->queue_track(entry("t880", 2)));
	ASSERT_TRUE(play_until_stopped(2));
	// Waiting for bytes is told once per wait, not once per tick.
	const strings waits = log.texts(LOG_ENGINE, log_severity::NOTICE);
	const auto slow_waits = std::ranges::count_if(
		waits, [](const std::string &text) { return text.find("ran empty in track 'slow-t440'") != std::string::npos; });
	// At least one wait proves that the slow track did run empty, and the upper bound would be
	// passed if each tick wrote a record.
	EXPECT_GE(slow_waits, 1);
	EXPECT_LE(slow_waits, 20);
	// Two tracks of one second in stereo give 176400 values, and the second starts at 88200, so
	// the waits put in no silence.
	ASSERT_EQ(calls->pcm.size(), 2u * 2 * 44100);
	EXPECT_EQ(calls->markers, (std::vector<size_t>{0, 2 * 44100}));
	EXPECT_GT(tone_snr_db(calls->pcm, 2, 0, 20000, 4410, 440.0, 44100), 30.0);
}

TEST_F(EngineControlTest, TheEngineKeepsOnlyAsFarAheadOfTheEarAsTheReceiverMayHold)
{
	// A receiver holding a minute is far beyond any crossfade and margin:
	// the engine hands it one piece and then waits for it to play.
	start_engine();
	calls->buffered_ms = 60000.0;
	ASSERT_FALSE(engine->queue_track(entry("t440", 1)));
	ASSERT_FALSE(engine->queue_track(entry("t880", 2)));
	ASSERT_FALSE(engine->play());
	ASSERT_TRUE(pump_until([&] { return !calls->pcm.empty(); }));
	const size_t first = calls->pcm.size();
	// Less than the one-second track, so the engine stopped handing out before the track's end.
	EXPECT_LT(first, 2u * 44100);
	// Here the wait is meant to run out: for 200 ms no further sample may arrive.
	ASSERT_FALSE(pump_until([&] { return calls->pcm.size() > first; }, 200 * NS_PER_MS));
	EXPECT_EQ(calls->count(n::kLocalPlaybackNotifyStopTrack), 0);

	// A flush empties the receiver, so the next track comes at once.
	ASSERT_FALSE(engine->skip(false));
	ASSERT_TRUE(pump_until([&] { return calls->markers.size() == 2; }));
	EXPECT_GT(calls->pcm.size(), first);

	// A receiver that plays its minute out gets the rest.
	calls->buffered_ms = 0.0;
	ASSERT_FALSE(engine->skip(false));
	// The first skip ended t440, so the second stop counted is that of t880.
	ASSERT_TRUE(pump_until([&] { return calls->count(n::kLocalPlaybackNotifyStopTrack) == 2; }));
}

TEST_F(EngineControlTest, PrefetchCachesAWholeTrackAndReportsEachOutcome)
{
	start_engine();
	ASSERT_FALSE(engine->request_prefetch(entry("t880", 1)));
	// One prefetch runs at a time. The second is refused at once and leaves no entry, as the
	// single result below shows.
	EXPECT_EQ(ret_code(engine->request_prefetch(entry("t440", 2))), FAIL_BUSY);
	ASSERT_TRUE(pump_until([&] { return calls->prefetches.size() == 1; }));
	EXPECT_EQ(calls->prefetches[0].first, "t880");
	// The result converts to false on success; the failing cases below compare its code.
	EXPECT_FALSE(calls->prefetches[0].second.result);
	EXPECT_EQ(calls->prefetches[0].second.total_size, static_cast<int64_t>(tone_bytes({"ogg", 880, 1, 44100, 2}).size()));
	EXPECT_EQ(calls->prefetches[0].second.etag, "\"t880-v1\"");
	EXPECT_TRUE(std::filesystem::exists(cache_path("t880")));

	for (const auto &[track, code] : {std::pair{"missing", FAIL_NOT_FOUND},
					  std::pair{"blocked", T_FAIL_UNAVAILABLE_LEGAL_REASONS},
					  std::pair{"m4a-t440", T_FAIL_DECODER_BLACKLISTED}}) {
		ASSERT_FALSE(engine->request_prefetch(entry(track, 1)));
		// Reading back() is allowed because the first prefetch has already left an entry. Waiting
		// for the track's name keeps that older result from being taken for the new one.
		ASSERT_TRUE(pump_until([&, track = track] { return calls->prefetches.back().first == track; }));
		EXPECT_EQ(ret_code(calls->prefetches.back().second.result), code) << track;
		// A failed prefetch reports -1 as its size, which cannot be mistaken for a real length.
		EXPECT_EQ(calls->prefetches.back().second.total_size, -1);
		EXPECT_EQ(calls->prefetches.back().second.etag, "") << track;
	}
	ASSERT_FALSE(engine->request_prefetch(entry("stall", 1)));
	// No pump comes between this and the checks, so shutdown itself must report the prefetch still
	// under way.
	engine->shutdown();
	EXPECT_EQ(calls->prefetches.back().first, "stall");
	EXPECT_EQ(ret_code(calls->prefetches.back().second.result), FAIL_SHUTTING_DOWN);

	// The prefetched track plays from the cache without the network.
	stop_engine_and_app();
	start_engine(1);
	ASSERT_FALSE(engine->queue_track(entry("t880", 1)));
	ASSERT_TRUE(play_until_stopped(1));
	EXPECT_EQ(calls->of_track("t880"), (strings{"NotifyStartTrack", "NotifyDidStartTrack", "NotifyStopTrack"}));
	EXPECT_EQ(calls->pcm.size(), 2u * 44100);
}

TEST_F(EngineControlTest, PrefetchCutHalfWayResumesAfterTheStoredBlocksAndAWholeTrackIsNotFetchedAgain)
{
	const std::vector<uint8_t> &ogg = tone_bytes({"ogg", 660, 6, 44100, 2});
	// Decoding the full file directly gives the samples that the joined cache file has to
	// reproduce.
	const decoded whole = decode_bytes(content_type_t::OGG_VORBIS, ogg);
	ASSERT_FALSE(whole.result);
	start_engine();
	ASSERT_FALSE(engine->request_prefetch(entry("cut-t660", 1)));
	ASSERT_TRUE(pump_until([&] { return calls->prefetches.size() == 1; }));
	// True means an error here: the first download breaks off.
	EXPECT_TRUE(calls->prefetches[0].second.result);

	ASSERT_FALSE(engine->request_prefetch(entry("cut-t660", 1)));
	ASSERT_TRUE(pump_until([&] { return calls->prefetches.size() == 2; }));
	EXPECT_FALSE(calls->prefetches[1].second.result);
	EXPECT_EQ(calls->prefetches[1].second.total_size, static_cast<int64_t>(ogg.size()));
	// The recorded values are the offsets at which each request started. Only whole 4096-byte
	// blocks count as stored, so had 10000 bytes arrived, the next request could start at 8192 at
	// the latest.
	const std::vector<int> asked = requests_of("cut-t660");
	ASSERT_EQ(asked.size(), 2u);
	EXPECT_EQ(asked[0], 0);
	EXPECT_GT(asked[1], 0);
	EXPECT_EQ(asked[1] % 4096, 0);
	EXPECT_LE(static_cast<size_t>(asked[1]), ogg.size() / 2);

	// Whole now: a third prefetch asks the service nothing.
	ASSERT_FALSE(engine->request_prefetch(entry("cut-t660", 1)));
	ASSERT_TRUE(pump_until([&] { return calls->prefetches.size() == 3; }));
	EXPECT_FALSE(calls->prefetches[2].second.result);
	EXPECT_EQ(calls->prefetches[2].second.total_size, static_cast<int64_t>(ogg.size()));
	// Still two requests, so the third prefetch was answered from the cache, with the size known
	// from there.
	EXPECT_EQ(requests_of("cut-t660").size(), 2u);

	// The joined file plays, without the network, as the whole track.
	stop_engine_and_app();
	start_engine(1);
	ASSERT_FALSE(engine->queue_track(entry("cut-t660", 2)));
	ASSERT_TRUE(play_until_stopped(1));
	EXPECT_EQ(calls->of_track("cut-t660"), (strings{"NotifyStartTrack", "NotifyDidStartTrack", "NotifyStopTrack"}));
	// Equality sample for sample would fail if the second part were joined at the wrong offset.
	EXPECT_TRUE(calls->pcm == whole.pcm);
}

TEST_F(EngineControlTest, APrefetchCutOverAnUnreadableFileLeavesOnlyItsOwnBlocksStored)
{
	const std::vector<uint8_t> &ogg = tone_bytes({"ogg", 660, 6, 44100, 2});
	const decoded whole = decode_bytes(content_type_t::OGG_VORBIS, ogg);
	ASSERT_FALSE(whole.result);
	start_engine();
	// Has to be in place before the prefetch, so that the download meets a file it cannot use.
	put_unreadable_file("cut-t660");
	ASSERT_FALSE(engine->request_prefetch(entry("cut-t660", 1)));
	ASSERT_TRUE(pump_until([&] { return calls->prefetches.size() == 1; }));
	EXPECT_TRUE(calls->prefetches[0].second.result);

	// The next prefetch resumes after the blocks of the new download.
	ASSERT_FALSE(engine->request_prefetch(entry("cut-t660", 1)));
	ASSERT_TRUE(pump_until([&] { return calls->prefetches.size() == 2; }));
	EXPECT_FALSE(calls->prefetches[1].second.result);
	const std::vector<int> asked = requests_of("cut-t660");
	ASSERT_EQ(asked.size(), 2u);
	// The first request starts at 0, so nothing of the old file was counted as stored. The second
	// starts later, after blocks that the cut download wrote itself.
	EXPECT_EQ(asked[0], 0);
	EXPECT_GT(asked[1], 0);

	stop_engine_and_app();
	start_engine(1);
	ASSERT_FALSE(engine->queue_track(entry("cut-t660", 2)));
	ASSERT_TRUE(play_until_stopped(1));
	// A block left over from the unreadable file and taken as stored would show up as different
	// samples.
	EXPECT_TRUE(calls->pcm == whole.pcm);
}

} // namespace
} // namespace qarn::test
