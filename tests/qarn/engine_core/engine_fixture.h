#pragma once

// The engine on the application loop with the real disk cache and the
// content service of the loopback back end serving sox-made tracks,
// reporting to a recording implementation of the engine callbacks.

#include "qarn/config.h"
#include "qarn/engine_core/kelvane_engine.h"
#include "qarn/interfaces/monitor_interface.h"
#include "qarn/request/request_tinyhttp.h"
#include "tests/qarn/diskcache/diskcache_fixture.h"
#include "tests/qarn/engine_decode/track_files.h"
#include "tests/qarn/fake_auth.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/socket_peers.h"
#include "util/thread_role.h"

#include <fstream>
#include <random>

namespace qarn::test {

struct track_notice {
	engine_callbacks::LocalPlaybackTrackNotification what;
	ret_code_t status = T_OK;
	std::string track_id;
	int32_t timeline_index = 0;
	int32_t position_ms = 0;
};

class recording_callbacks final : public engine_callbacks {
public:
	explicit recording_callbacks(qarn_diskcache_callbacks &cache_) : cache(cache_) {}

	void diskcache_write_cache(const track_entry &entry, int32_t block_size, int32_t total_size, int32_t offset,
				   const void *data, int32_t data_size, diskcache_io_completion completion) override
	{
		cache.diskcache_write_cache(entry, block_size, total_size, offset, data, data_size, std::move(completion));
	}
	void diskcache_read_cache(const track_entry &entry, int32_t block_size, int32_t offset, void *read_data,
				  int32_t data_size, diskcache_io_completion completion) override
	{
		cache.diskcache_read_cache(entry, block_size, offset, read_data, data_size, std::move(completion));
	}
	void diskcache_close(int32_t resource_id, diskcache_close_completion completion) override
	{
		cache.diskcache_close(resource_id, std::move(completion));
	}
	ret_t offline_update_token(const char *name, int32_t name_length, const char *value) override
	{
		tokens.push_back(std::string(name, static_cast<size_t>(name_length)) + "=" + value);
		return {};
	}
	ret_t playback_on_notify(PlaybackNotification notification, time_point_ns, qarn_ffl) override
	{
		notices.emplace_back(to_string(notification));
		return {};
	}
	ret_t playback_on_audio_data(time_point_ns, circ_buf_marked_pull_interface<short> &pull,
				     const qarn_sample_format *format, double *time_buffered_ms,
				     size_t *samples_consumed) override
	{
		if (pull.is_on_marker()) {
			markers.push_back(pcm.size());
			formats.push_back(*format);
		}
		const size_t n = std::min(pull.available(), take_at_most);
		const size_t at = pcm.size();
		pcm.resize(at + n);
		EXPECT_EQ(pull.pull(pcm.data() + at, n), n);
		*samples_consumed = n;
		*time_buffered_ms = buffered_ms;
		return {};
	}
	ret_t prefetch_on_done(const qarn_track_id &track_id, const prefetch_outcome &outcome) override
	{
		prefetches.emplace_back(track_id.c_str(), outcome);
		return {};
	}
	ret_t local_playback_on_track_notify(LocalPlaybackTrackNotification notification, const ret_t &status,
					     const qarn_track_id &track_id, int32_t timeline_index, int32_t position_ms,
					     time_point_ns) override
	{
		tracks.push_back({notification, ret_code(status), track_id.c_str(), timeline_index, position_ms});
		return {};
	}
	ret_t local_playback_on_notify_with_payload(LocalPlaybackPayloadNotification kind,
						    const local_playback_payload &payload, int32_t timeline_index,
						    time_point_ns) override
	{
		payloads.emplace_back(kind, payload, timeline_index);
		return {};
	}

	int count(LocalPlaybackTrackNotification what) const
	{
		return static_cast<int>(std::ranges::count_if(tracks, [&](const track_notice &n) { return n.what == what; }));
	}
	// The notifications of one track, by name without the common prefix.
	std::vector<std::string> of_track(const std::string &track_id) const
	{
		std::vector<std::string> out;
		for (const track_notice &n : tracks)
			if (n.track_id == track_id)
				out.emplace_back(std::string(to_string(n.what)).substr(std::string("kLocalPlayback").size()));
		return out;
	}

	qarn_diskcache_callbacks &cache;
	size_t take_at_most = SIZE_MAX;
	// What the receiver says it holds after each delivery.
	double buffered_ms = 0.0;
	std::vector<std::string> tokens;
	std::vector<std::string> notices;
	std::vector<int16_t> pcm;
	// Values before each marker, and the format that came with it.
	std::vector<size_t> markers;
	std::vector<qarn_sample_format> formats;
	std::vector<std::pair<std::string, prefetch_outcome>> prefetches;
	std::vector<track_notice> tracks;
	std::vector<std::tuple<LocalPlaybackPayloadNotification, local_playback_payload, int32_t>> payloads;
};

class engine_fixture : public diskcache_fixture {
protected:
	static constexpr const char *SECRET = "vendor-secret-1";
	static constexpr const char *DEVICE = "dev-1";

	static constexpr const char *TOKEN = "tok-9";

	// The content service holds these tracks, each with the tag "<id>-v1";
	// "missing" it does not hold, "blocked" it may not give out. "m4a-" ids
	// come as audio/x-m4a, ".wav" ones as audio/pcm.
	static void SetUpTestSuite()
	{
		files = std::make_unique<scratch_dir>();
		nlohmann::json tracks = {{"blocked", {{"audio", {{"pattern", 100}}}, {"blocked", true}}}};
		{
			const auto put = [&](const std::string &name, const std::vector<uint8_t> &bytes) {
				const std::filesystem::path file = *files / name;
				std::ofstream(file, std::ios::binary)
					.write(reinterpret_cast<const char *>(bytes.data()),
					       static_cast<std::streamsize>(bytes.size()));
				tracks[name] = {{"audio", {{"file", file.string()}}}, {"etag", "\"" + name + "-v1\""}};
				if (name.starts_with("m4a-"))
					tracks[name]["mime"] = "audio/x-m4a";
				if (name.ends_with(".wav"))
					tracks[name]["mime"] = "audio/pcm";
				sizes[name] = bytes.size();
			};
			put("t440", tone_bytes({"ogg", 440, 1, 44100, 2}));
			put("t880", tone_bytes({"ogg", 880, 1, 44100, 2}));
			put("slow-t440", tone_bytes({"ogg", 440, 1, 44100, 2}));
			put("cut-t660", tone_bytes({"ogg", 660, 6, 44100, 2}));
			put("m4a-t440", tone_bytes({"ogg", 440, 1, 44100, 2}));
			put("t1000.wav", tone_bytes({"wav", 1000, 0.5, 48000, 1}));
			const std::vector<uint8_t> &long_ogg = tone_bytes({"ogg", 440, 10, 44100, 2});
			put("truncated", std::vector<uint8_t>(long_ogg.begin(), long_ogg.begin() + long_ogg.size() / 2));
			std::mt19937 random(3);
			std::vector<uint8_t> noise(100000);
			for (uint8_t &b : noise)
				b = static_cast<uint8_t>(random());
			put("random", noise);
			put("stall", tone_bytes({"ogg", 440, 1, 44100, 2}));
		}
		peer = new backend_peer(nlohmann::json{{"tokens", {TOKEN}}, {"tracks", tracks}});
	}

	static void TearDownTestSuite()
	{
		delete peer;
		peer = nullptr;
		files.reset();
	}

	// "slow-" tracks come in small pieces with pauses, "cut-" ones break off
	// half-way through their first reply, "stall" stops after its first
	// bytes.
	void SetUp() override
	{
		diskcache_fixture::SetUp();
		peer->reset();
		const auto on = [](const char *path, nlohmann::json rule) {
			rule.update({{"service", "content"}, {"path", path}});
			return rule;
		};
		peer->script({on("/v1/tracks/slow-t440", {{"chunk", 1024}, {"pause_ms", 10}, {"times", 0}}),
			      on("/v1/tracks/cut-t660", {{"method", "GET"}, {"cut_after", sizes["cut-t660"] / 2}}),
			      on("/v1/tracks/stall", {{"stall_after", 4}, {"times", 0}})});
		auth.token = TOKEN;
		context.auth = &auth;
	}

	void TearDown() override
	{
		engine.reset();
		diskcache_fixture::TearDown();
	}

	// Starts the application with the content service at content_port (0:
	// the test server) and an engine over it.
	void start_engine(int content_port = 0, const char *secret = SECRET)
	{
		const std::string url =
			content_port ? "https://localhost:" + std::to_string(content_port) : peer->url("content");
		start([&](qarn_config &config) {
			config.set_string(config_level::ARGUMENT, url, "content_host", nullptr);
			config.set_string(config_level::ARGUMENT, secret, "vendor_secret", nullptr);
		});
		new_engine();
	}

	// The engine lets go of its cache slots before the application goes.
	void stop_engine_and_app()
	{
		engine.reset();
		stop();
	}

	void new_engine()
	{
		engine.reset();
		engine = std::make_unique<qarn_engine_kelvane>(engine_peers{app.get(), cache, app->find<qarn_monitor_interface>(), context}, app->get_loop(), [this](request_ptr request) {
			return std::make_shared<request_tinyhttp>(context, app->get_loop(), std::move(request));
		});
		auto owned = std::make_unique<recording_callbacks>(*cache);
		calls = owned.get();
		ASSERT_FALSE(engine->init(params(), std::move(owned), qarn_now()));
	}

	static engine_start_params params()
	{
		engine_start_params p;
		p.content_provider = p.zone_content_provider = 6;
		p.soundzone_id = "zone-1";
		p.device_id = DEVICE;
		p.iso_country = "FI";
		return p;
	}

	// integrated: the track's loudness in LUFS; at the built-in target of
	// -15 LUFS the track plays at unity gain.
	static engine_queue_entry entry(const std::string &track_id, int32_t index, float integrated = -15.0f)
	{
		engine_queue_entry e;
		e.track_id = qarn_track_id(track_id);
		e.content_provider = content_provider_id::KELVANE;
		e.bitrate = bitrate_t::HIGH;
		e.duration = NS_PER_SEC;
		e.loudness = {integrated, -1.0f};
		e.timeline_index = index;
		return e;
	}

	// The gain of a track of that loudness under the built-in setting.
	static float gain_of(float integrated) { return loudness_params{}.gain_for({integrated, -1.0f}); }

	// Pumps as the playback thread does, until done or the bound.
	bool pump_until(const std::function<bool()> &done, duration_ns bound = 20 * NS_PER_SEC)
	{
		const time_point_ns give_up = steady_now() + bound;
		while (!done() && steady_now() < give_up) {
			EXPECT_FALSE(engine->pump(qarn_now()));
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
		}
		return done();
	}

	bool play_until_stopped(int tracks)
	{
		EXPECT_FALSE(engine->play());
		return pump_until([&] { return calls->count(engine_callbacks::kLocalPlaybackNotifyStopTrack) >= tracks; });
	}

	// The cache file of a track played or prefetched by the engine; salt is
	// the device id, which does not salt the device's own secret.
	std::string cache_path(const std::string &track_id, const char *secret = SECRET,
			       std::string_view salt = DEVICE) const
	{
		std::string key_id;
		EXPECT_FALSE(cache_key_id_for(secret, salt, key_id));
		const qarn_track_full_resource_key key{resource_type::AUDIO_DATA, content_provider_id::KELVANE,
						       bitrate_t::HIGH, key_id};
		return diskcache_name(qarn_track_id(track_id), key, 0, "PART0000").path(cache_dir);
	}

	// A complete cache file where the track's belongs, of the size its
	// download will have, whose every byte (its audio header too) is 0x33:
	// a file no pipe can read, with every block marked stored.
	void put_unreadable_file(const std::string &track_id)
	{
		std::string key_id;
		ASSERT_FALSE(cache_key_id_for(SECRET, DEVICE, key_id));
		track_entry stale = entry_of(track_id, 2);
		stale.resource_key = {resource_type::AUDIO_DATA, content_provider_id::KELVANE, bitrate_t::HIGH, key_id};
		ASSERT_FALSE(cache->register_resource(2, &app->get_loop()));
		const auto size = static_cast<int32_t>(sizes.at(track_id) + CACHE_AUDIO_HEADER_SIZE);
		const std::vector<uint8_t> bytes(static_cast<size_t>(size), 0x33);
		ASSERT_FALSE(write(stale, size, 0, bytes.data(), size).result);
		ASSERT_FALSE(close(2));
		ASSERT_FALSE(cache->unregister_resource(2));
		ASSERT_EQ(cache_path(track_id), path_of(stale));
	}

	// The downloads of a track the service saw in this test: the first byte
	// each asked for.
	static std::vector<int> requests_of(const std::string &track_id)
	{
		std::vector<int> out;
		for (const backend_request &r : peer->requests("content"))
			if (r.method == "GET" && r.path == "/v1/tracks/" + track_id) {
				const std::string range = r.header("range");
				out.push_back(range.starts_with("bytes=") ? std::stoi(range.substr(6)) : 0);
			}
		return out;
	}

	static backend_peer *peer;
	static inline std::unique_ptr<scratch_dir> files;
	static inline std::map<std::string, size_t> sizes;
	fake_auth auth;
	request_context context;
	std::unique_ptr<qarn_engine_kelvane> engine;
	recording_callbacks *calls = nullptr;
	// The test thread drives the engine, as the playback thread does.
	const thread_role_scope playback_role{thread_role::PLAYBACK};
};

inline backend_peer *engine_fixture::peer = nullptr;

} // namespace qarn::test
