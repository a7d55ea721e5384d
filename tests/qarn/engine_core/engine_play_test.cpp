#include "qarn/engine_core/device_secret.h"
#include "tests/qarn/engine_core/engine_fixture.h"
#include "tests/support/tone.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

using strings = std::vector<std::string>;

std::string file_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EnginePlayTest : public engine_fixture {};

// A stream of a track that the queue said was stored tells the mismatch with
// the stream's start; a stream of one that was not stored is its download.
TEST_F(EnginePlayTest, AStreamOfATrackQueuedAsStoredCarriesTheMismatch)
{
	start_engine();
	engine_queue_entry said_stored = entry("t440", 10);
	said_stored.stored = true;
	ASSERT_FALSE(engine->queue_track(said_stored));
	ASSERT_FALSE(engine->queue_track(entry("t880", 11)));
	ASSERT_TRUE(play_until_stopped(2));
	for (const auto &expected : {std::pair{"t440", FAIL_MISS_FILE}, std::pair{"t880", T_OK}}) {
		SCOPED_TRACE(expected.first);
		const auto started = std::ranges::find_if(calls->tracks, [&](const track_notice &t) {
			return t.track_id == expected.first && t.what == engine_callbacks::kLocalPlaybackHttpStreamStarted;
		});
		ASSERT_NE(started, calls->tracks.end());
		EXPECT_EQ(started->status, expected.second);
	}
}

TEST_F(EnginePlayTest, TracksPlayInOrderWithTheBoundaryAtTheirFirstSampleAndAreCachedEncrypted)
{
	start_engine();
	ASSERT_FALSE(engine->queue_track(entry("t440", 10, -9.0f)));
	ASSERT_FALSE(engine->queue_track(entry("t880", 11, -3.0f)));
	ASSERT_TRUE(play_until_stopped(2));

	const strings expected{"NotifyStartTrack", "HttpStreamStarted", "NotifyDidStartTrack", "NotifyStopTrack"};
	EXPECT_EQ(calls->of_track("t440"), expected);
	// The second is a transition from the first, which has stopped by then.
	strings moved_on = expected;
	moved_on.insert(moved_on.begin(), "TransitionStart");
	EXPECT_EQ(calls->of_track("t880"), moved_on);
	const auto transition = std::ranges::find(calls->tracks, engine_callbacks::kLocalPlaybackTransitionStart,
						  &track_notice::what);
	ASSERT_NE(transition, calls->tracks.end());
	EXPECT_EQ(transition->timeline_index, 11);
	EXPECT_EQ((transition - 1)->what, engine_callbacks::kLocalPlaybackNotifyStopTrack);
	EXPECT_EQ(calls->tracks.front().timeline_index, 10);
	EXPECT_EQ(calls->tracks.back().timeline_index, 11);
	EXPECT_NEAR(calls->tracks.back().position_ms, 1000, 1);
	ASSERT_TRUE(pump_until([&] { return calls->notices.back() == "kPlaybackNotifyBecameInactive"; }));
	EXPECT_EQ(calls->notices.front(), "kPlaybackNotifyQueueChanged");
	EXPECT_EQ(std::ranges::count(calls->notices, "kPlaybackNotifyBecameActive"), 1);
	EXPECT_EQ(std::ranges::count(calls->notices, "kPlaybackNotifyPlay"), 1);

	// Each track whole, the second starting exactly where the marker is.
	ASSERT_EQ(calls->pcm.size(), 2u * 2 * 44100);
	EXPECT_EQ(calls->markers, (std::vector<size_t>{0, 2 * 44100}));
	ASSERT_EQ(calls->formats.size(), 2u);
	EXPECT_EQ(calls->formats[0], (qarn_sample_format{2, 44100, gain_of(-9.0f), "t440", 0}));
	EXPECT_EQ(calls->formats[1], (qarn_sample_format{2, 44100, gain_of(-3.0f), "t880", 0}));
	for (const auto &[freq, first] : {std::pair{440.0, size_t{22050}}, std::pair{880.0, size_t{44100 + 22050}}}) {
		EXPECT_GT(tone_snr_db(calls->pcm, 2, 0, first, 4410, freq, 44100), 30.0) << freq;
		EXPECT_GT(tone_snr_db(calls->pcm, 2, 1, first, 4410, freq, 44100), 30.0) << freq;
	}
	ASSERT_EQ(calls->payloads.size(), 2u);
	EXPECT_EQ(std::get<1>(calls->payloads[0]).content_type, "ogg_vorbis");
	// The service's entity tag of each streamed track, for the track database.
	EXPECT_EQ(std::get<1>(calls->payloads[0]).track_id.view(), "t440");
	EXPECT_EQ(std::get<1>(calls->payloads[0]).etag, "\"t440-v1\"");
	EXPECT_EQ(std::get<1>(calls->payloads[1]).etag, "\"t880-v1\"");

	// The cache file holds none of the Ogg bytes in the clear and begins
	// its data with the readable header of an encrypted track.
	ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(cache_path("t880")); }));
	drain();
	const std::string stored = file_text(cache_path("t440"));
	const std::vector<uint8_t> &ogg = tone_bytes({"ogg", 440, 1, 44100, 2});
	EXPECT_GT(stored.size(), ogg.size() + CACHE_AUDIO_HEADER_SIZE - 1);
	EXPECT_EQ(stored.find("OggS"), std::string::npos);
	EXPECT_EQ(stored.find("vorbis"), std::string::npos);
	EXPECT_NE(stored.find("\xe1\xf0\xad\xde"), std::string::npos);

	// With the service gone, both play again from the cache, sample for
	// sample the same.
	const std::vector<int16_t> first = calls->pcm;
	stop_engine_and_app();
	start_engine(1);
	ASSERT_FALSE(engine->queue_track(entry("t440", 12, -9.0f)));
	ASSERT_FALSE(engine->queue_track(entry("t880", 13, -3.0f)));
	ASSERT_TRUE(play_until_stopped(2));
	EXPECT_EQ(calls->of_track("t440"), (strings{"NotifyStartTrack", "NotifyDidStartTrack", "NotifyStopTrack"}));
	EXPECT_TRUE(calls->pcm == first);
	EXPECT_EQ(calls->markers, (std::vector<size_t>{0, 2 * 44100}));
	// From the cache the service said nothing: the stored tag stays.
	for (const auto &[kind, payload, index] : calls->payloads)
		EXPECT_EQ(payload.etag, "") << index;
}

TEST_F(EnginePlayTest, EachTrackTakesItsGainFromItsLoudnessAndTheSettingWhenItStarts)
{
	start_engine();
	qarn_config &config = app->get_config();
	const struct {
		const char *track;
		float integrated, peak;
		float target, headroom;
		bool respect_peak;
	} cases[] = {
		{"t440", -15.0f, -1.0f, -15.0f, 1.0f, false}, // at the target: unity
		{"t880", -9.0f, -1.0f, -15.0f, 1.0f, false},  // louder: turned down
		{"t440", -30.0f, -2.0f, -20.0f, 1.0f, false}, // quiet: turned up past the peak
		{"t880", -30.0f, -2.0f, -20.0f, 1.0f, true},  // the same, kept 1 dB below full scale
		{"t440", -30.0f, -12.0f, -20.0f, 1.0f, true}, // the peak leaves room: as asked
	};
	for (size_t i = 0; i < std::size(cases); ++i) {
		const auto &c = cases[i];
		SCOPED_TRACE(i);
		config.set_double(config_level::ARGUMENT, c.target, "loudness", "target_loudness", nullptr);
		config.set_double(config_level::ARGUMENT, c.headroom, "loudness", "headroom", nullptr);
		config.set_bool(config_level::ARGUMENT, c.respect_peak, "loudness", "should_respect_max_peak", nullptr);
		engine_queue_entry e = entry(c.track, static_cast<int32_t>(i));
		e.loudness = {c.integrated, c.peak};
		ASSERT_FALSE(engine->queue_track(e));
		ASSERT_TRUE(play_until_stopped(static_cast<int>(i) + 1));
		const float expected = loudness_params(c.target, c.headroom, c.respect_peak).gain_for(e.loudness);
		ASSERT_EQ(calls->formats.size(), i + 1);
		EXPECT_EQ(calls->formats[i].gain, expected);
		EXPECT_EQ(std::get<1>(calls->payloads.back()).gain, expected);
		// The cached header keeps the gain the track was written with.
		drain();
		if (i < 2) {
			// The audio header follows the cache's own file header.
			const std::string stored = file_text(cache_path(c.track));
			const size_t at = stored.find("\xe1\xf0\xad\xde");
			ASSERT_NE(at, std::string::npos);
			ASSERT_GE(stored.size(), at + CACHE_AUDIO_HEADER_SIZE);
			diskcache_header header;
			const ret_t parsed = parse_cache_audio_header(
				std::span(reinterpret_cast<const uint8_t *>(stored.data()) + at, CACHE_AUDIO_HEADER_SIZE), header);
			ASSERT_FALSE(parsed) << ret_to_string(parsed);
			EXPECT_EQ(header.gain, expected);
		}
	}
	EXPECT_NEAR(calls->formats[0].gain, 1.0f, 1e-6);
	EXPECT_NEAR(calls->formats[1].gain, 0.5f, 0.01);
	EXPECT_NEAR(calls->formats[3].gain, std::pow(10.0f, 1.0f / 20), 1e-5);
	EXPECT_GT(calls->formats[2].gain, calls->formats[3].gain);
	EXPECT_NEAR(calls->formats[4].gain, std::pow(10.0f, 10.0f / 20), 1e-4);
}

TEST_F(EnginePlayTest, DownloadCutHalfWayResumesAfterTheCachedBlocks)
{
	const std::vector<uint8_t> &ogg = tone_bytes({"ogg", 660, 6, 44100, 2});
	const decoded whole = decode_bytes(content_type_t::OGG_VORBIS, ogg);
	ASSERT_FALSE(whole.result);

	start_engine();
	ASSERT_FALSE(engine->queue_track(entry("cut-t660", 1)));
	ASSERT_FALSE(engine->queue_track(entry("t440", 2)));
	ASSERT_TRUE(play_until_stopped(2));
	// The half that came plays, then the track fails as a download and
	// the next one plays.
	EXPECT_EQ(calls->of_track("cut-t660"), (strings{"NotifyStartTrack", "HttpStreamStarted", "NotifyDidStartTrack",
							  "HttpFailed", "NotifyStopTrack"}));
	EXPECT_GT(calls->markers.at(1), whole.pcm.size() / 8);
	EXPECT_LT(calls->markers.at(1), whole.pcm.size());
	EXPECT_EQ(calls->pcm.size() - calls->markers.at(1), 2u * 44100);

	stop_engine_and_app();
	start_engine();
	ASSERT_FALSE(engine->queue_track(entry("cut-t660", 3)));
	ASSERT_TRUE(play_until_stopped(1));
	EXPECT_EQ(calls->count(engine_callbacks::kLocalPlaybackHttpFailed), 0);
	EXPECT_TRUE(calls->pcm == whole.pcm);
	const std::vector<int> asked = requests_of("cut-t660");
	ASSERT_EQ(asked.size(), 2u);
	EXPECT_EQ(asked[0], 0);
	EXPECT_GT(asked[1], 0);
	EXPECT_EQ(asked[1] % 4096, 0);
	EXPECT_LE(static_cast<size_t>(asked[1]), ogg.size() / 2);
}

// A file the pipe cannot read is downloaded again over it with a new
// nonce; when that download is cut, none of the old file's blocks may count
// as stored under the new header.
TEST_F(EnginePlayTest, ACutDownloadOverAnUnreadableFileLeavesOnlyItsOwnBlocksStored)
{
	const std::vector<uint8_t> &ogg = tone_bytes({"ogg", 660, 6, 44100, 2});
	const decoded whole = decode_bytes(content_type_t::OGG_VORBIS, ogg);
	ASSERT_FALSE(whole.result);

	start_engine();
	put_unreadable_file("cut-t660");
	ASSERT_FALSE(engine->queue_track(entry("cut-t660", 1)));
	ASSERT_TRUE(play_until_stopped(1));
	EXPECT_EQ(calls->count(engine_callbacks::kLocalPlaybackHttpFailed), 1);

	// The next play takes the stored half and downloads the rest.
	stop_engine_and_app();
	start_engine();
	ASSERT_FALSE(engine->queue_track(entry("cut-t660", 2)));
	ASSERT_TRUE(play_until_stopped(1));
	EXPECT_EQ(calls->count(engine_callbacks::kLocalPlaybackHttpFailed), 0);
	EXPECT_TRUE(calls->pcm == whole.pcm);
	const std::vector<int> asked = requests_of("cut-t660");
	ASSERT_EQ(asked.size(), 2u);
	EXPECT_EQ(asked[0], 0);
	EXPECT_GT(asked[1], 0);
	EXPECT_LE(static_cast<size_t>(asked[1]), ogg.size() / 2);
}

// A cached start keeps the entity tag of its download: a download of
// another file of the same size is not joined to it.
TEST_F(EnginePlayTest, ACachedStartOfAnotherFileIsDroppedEvenOfTheSameSize)
{
	start_engine();
	ASSERT_FALSE(engine->queue_track(entry("t440", 1)));
	ASSERT_TRUE(play_until_stopped(1));
	stop_engine_and_app();
	// The stored header now names an older file of the same size.
	std::string stored = file_text(cache_path("t440"));
	const size_t at = stored.find("\xe1\xf0\xad\xde");
	ASSERT_NE(at, std::string::npos);
	diskcache_header header;
	ASSERT_FALSE(parse_cache_audio_header(
		std::span(reinterpret_cast<const uint8_t *>(stored.data()) + at, CACHE_AUDIO_HEADER_SIZE), header));
	EXPECT_EQ(header.etag, "\"t440-v1\"");
	header.etag = "\"t440-v0\"";
	cache_audio_header_bytes bytes;
	ASSERT_FALSE(serialize_cache_audio_header(header, bytes));
	// Only the header stays stored: the pipe resumes at the payload's start.
	start_engine();
	track_entry cached = entry_of("t440", 2);
	std::string key_id;
	ASSERT_FALSE(cache_key_id_for(SECRET, DEVICE, key_id));
	cached.resource_key = {resource_type::AUDIO_DATA, content_provider_id::KELVANE, bitrate_t::HIGH, key_id};
	ASSERT_FALSE(cache->register_resource(2, &app->get_loop()));
	const auto size = static_cast<int32_t>(sizes.at("t440") + CACHE_AUDIO_HEADER_SIZE);
	std::filesystem::remove(cache_path("t440"));
	ASSERT_FALSE(write(cached, size, 0, bytes.data(), static_cast<int32_t>(bytes.size())).result);
	ASSERT_FALSE(close(2));
	ASSERT_FALSE(cache->unregister_resource(2));
	ASSERT_FALSE(engine->queue_track(entry("t440", 2)));
	ASSERT_TRUE(play_until_stopped(1));
	EXPECT_EQ(calls->count(engine_callbacks::kLocalPlaybackHttpFailed), 0);
	EXPECT_EQ(calls->pcm.size(), 2u * 44100);
	stop_engine_and_app();
	// The service's file replaced the start: its own tag is stored.
	stored = file_text(cache_path("t440"));
	EXPECT_NE(stored.find(std::string("\"t440-v1\"")), std::string::npos);
	EXPECT_EQ(stored.find(std::string("\"t440-v0\"")), std::string::npos);
}

TEST_F(EnginePlayTest, FaultsFailTheirTrackWithAClearResultAndTheNextOnePlays)
{
	start_engine();
	engine->set_stream_timeout(NS_PER_SEC);
	using n = engine_callbacks;
	const struct {
		const char *track;
		engine_callbacks::LocalPlaybackTrackNotification failure;
		ret_code_t status;
	} cases[] = {
		{"truncated", n::kLocalPlaybackDecoderFailed, FAIL_DECODER_READ},
		{"random", n::kLocalPlaybackDecoderOpenFailed, FAIL_DECODER_OPEN},
		{"m4a-t440", n::kLocalPlaybackDecoderOpenFailed, T_FAIL_DECODER_BLACKLISTED},
		{"missing", n::kLocalPlaybackHttpFailed, FAIL_NOT_FOUND},
		{"blocked", n::kLocalPlaybackHttpFailed, T_FAIL_UNAVAILABLE_LEGAL_REASONS},
		{"stall", n::kLocalPlaybackHttpFailed, FAIL_TIMEOUT},
	};
	int32_t index = 0;
	for (const auto &c : cases)
		ASSERT_FALSE(engine->queue_track(entry(c.track, index++)));
	ASSERT_FALSE(engine->queue_track(entry("t440", index++)));
	ASSERT_TRUE(play_until_stopped(static_cast<int>(std::size(cases)) + 1));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.track);
		const auto failed = std::ranges::find_if(calls->tracks, [&](const track_notice &t) {
			return t.track_id == c.track && t.what != n::kLocalPlaybackNotifyStartTrack &&
			       t.what != n::kLocalPlaybackHttpStreamStarted && t.what != n::kLocalPlaybackNotifyDidStartTrack &&
			       t.what != n::kLocalPlaybackTransitionStart;
		});
		ASSERT_NE(failed, calls->tracks.end());
		EXPECT_EQ(failed->what, c.failure) << to_string(failed->what);
		EXPECT_EQ(failed->status, c.status);
		ASSERT_NE(failed + 1, calls->tracks.end());
		EXPECT_EQ((failed + 1)->what, n::kLocalPlaybackNotifyStopTrack);
	}
	EXPECT_EQ(calls->of_track("t440").back(), "NotifyStopTrack");
	EXPECT_EQ(calls->pcm.size() - calls->markers.back(), 2u * 44100);

	// The fault operation fails the next step of its kind once.
	const size_t before = calls->tracks.size();
	engine->fault(engine_fault::STREAM);
	engine->fault(engine_fault::DECODER_OPEN);
	engine->fault(engine_fault::READ);
	for (int32_t i = 0; i < 4; ++i)
		ASSERT_FALSE(engine->queue_track(entry("t880", 100 + i)));
	ASSERT_TRUE(pump_until([&] { return calls->count(n::kLocalPlaybackNotifyStopTrack) >= 11; }));
	std::vector<n::LocalPlaybackTrackNotification> failures;
	for (size_t i = before; i < calls->tracks.size(); ++i)
		if (calls->tracks[i].status != T_OK)
			failures.push_back(calls->tracks[i].what);
	EXPECT_EQ(failures, (std::vector<n::LocalPlaybackTrackNotification>{n::kLocalPlaybackHttpFailed,
									     n::kLocalPlaybackDecoderOpenFailed,
									     n::kLocalPlaybackDecoderFailed}));
}

TEST_F(EnginePlayTest, UnreadableCacheFilesAreDownloadedAgainAndAFullDiskStillPlays)
{
	start_engine();
	// A file of another key id where this track's file belongs: it is
	// absent to this engine, never decrypted into noise.
	track_entry stale = entry_of("t440", 0);
	std::string key_id;
	ASSERT_FALSE(cache_key_id_for(SECRET, DEVICE, key_id));
	stale.resource_key = {resource_type::AUDIO_DATA, content_provider_id::KELVANE, bitrate_t::HIGH, key_id};
	ASSERT_FALSE(cache->register_resource(2, &app->get_loop()));
	stale.resource_id = 2;
	diskcache_header header;
	header.encrypted = true;
	header.content_type = content_type_t::OGG_VORBIS;
	header.payload_size = 4096;
	header.key_id = "kother";
	header.track_id = "t440";
	std::vector<uint8_t> bytes(2 * 4096, 0x33);
	cache_audio_header_bytes head;
	ASSERT_FALSE(serialize_cache_audio_header(header, head));
	std::copy(head.begin(), head.end(), bytes.begin());
	ASSERT_FALSE(write(stale, 2 * 4096, 0, bytes.data(), 2 * 4096).result);
	ASSERT_FALSE(close(2));
	ASSERT_EQ(cache_path("t440"), path_of(stale));

	// And a disk too full to write to.
	disk.info = {0, 1000 * DISKCACHE_MB, 0};
	ASSERT_FALSE(cache->update_disk_info(true));

	ASSERT_FALSE(engine->queue_track(entry("t440", 1)));
	ASSERT_FALSE(engine->queue_track(entry("t880", 2)));
	ASSERT_TRUE(play_until_stopped(2));
	EXPECT_EQ(calls->of_track("t440"),
		  (strings{"NotifyStartTrack", "HttpStreamStarted", "NotifyDidStartTrack", "NotifyStopTrack"}));
	ASSERT_EQ(calls->pcm.size(), 2u * 2 * 44100);
	EXPECT_GT(tone_snr_db(calls->pcm, 2, 0, 22050, 4410, 440.0, 44100), 30.0);
	EXPECT_FALSE(std::filesystem::exists(cache_path("t880")));
}

TEST_F(EnginePlayTest, WithoutAVendorSecretTheDevicesOwnSecretKeysTheCache)
{
	start_engine(0, "");
	std::string secret;
	ASSERT_FALSE(load_device_secret(cache_dir, secret));
	std::string key_id;
	ASSERT_FALSE(cache_key_id_for(secret, "", key_id));
	ASSERT_FALSE(engine->request_offline_token("vantrel"));
	EXPECT_EQ(calls->tokens, strings{"TOKEN=" + key_id});
	ASSERT_FALSE(engine->request_prefetch(entry("t880", 1)));
	ASSERT_FALSE(engine->queue_track(entry("t440", 1)));
	ASSERT_TRUE(play_until_stopped(1));
	ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(cache_path("t880", secret.c_str(), "")); }));
	drain();
	const std::string stored = file_text(cache_path("t440", secret.c_str(), ""));
	ASSERT_GT(stored.size(), CACHE_AUDIO_HEADER_SIZE);
	EXPECT_EQ(stored.find("OggS"), std::string::npos);
}

TEST_F(EnginePlayTest, WithoutAnyKeyTracksStreamAndNothingIsCachedInTheClear)
{
	// A directory where the secret's file belongs: no secret can be kept.
	std::filesystem::create_directory(cache_dir + "/" + DEVICE_SECRET_FILE_NAME);
	start_engine(0, "");
	ASSERT_FALSE(engine->request_offline_token("vantrel"));
	EXPECT_TRUE(calls->tokens.empty());
	EXPECT_EQ(ret_code(engine->request_prefetch(entry("t880", 1))), FAIL_UNAVAILABLE);
	ASSERT_FALSE(engine->queue_track(entry("t440", 1)));
	ASSERT_TRUE(play_until_stopped(1));
	EXPECT_EQ(calls->pcm.size(), 2u * 44100);
	drain();
	for (const auto &file : std::filesystem::recursive_directory_iterator(cache_dir))
		if (file.is_regular_file()) {
			EXPECT_EQ(file_text(file.path().string()).find("OggS"), std::string::npos) << file.path();
		}
}

TEST_F(EnginePlayTest, PcmTracksPlayWithTheirOwnFormat)
{
	start_engine();
	ASSERT_FALSE(engine->queue_track(entry("t1000.wav", 1)));
	ASSERT_TRUE(play_until_stopped(1));
	ASSERT_EQ(calls->formats.size(), 1u);
	EXPECT_EQ(calls->formats[0].channels, 1);
	EXPECT_EQ(calls->formats[0].sample_rate, 48000);
	ASSERT_EQ(calls->pcm.size(), 24000u);
	EXPECT_GT(tone_snr_db(calls->pcm, 1, 0, 12000, 4800, 1000.0, 48000), 60.0);
}

} // namespace
} // namespace qarn::test
