// The whole player, online and then offline: tone tracks come from the
// loopback back end's content service; while the first one plays, the prefetch
// planner has the engine download the next ones into the encrypted cache.
// Then the service goes away and the device goes offline, and what the host
// hears shows that the prefetched tracks play whole and in order from the
// cache, and that the one that never reached the cache does not play.

#include "qarn/app.h"
#include "qarn/audio_interface.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/log/log_tags.h"
#include "qarn/registry/module_registry.h"
#include "qarn/session/session.h"
#include "qarn/track/track.h"
#include "qarn/track/track_flags.h"
#include "qarn/track_db/track_db_interface.h"
#include "tests/qarn/socket/backend_peer.h"
#include "tests/support/tone.h"
#include "tests/tools/render/render_files.h"
#include "tools/render/render_seed.h"
#include "tools/render/render_zone.h"
#include "tools/render/track_file.h"
#include "util/clock_advance.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

// The test programs are built as one unit: names of their own.
namespace qarn::test::offline_prefetch {
namespace {

constexpr int32_t RATE = 44100;
constexpr const char *SECRET = "offline-test-secret";
constexpr duration_ns TICK = 10 * NS_PER_MS;
constexpr const char *TOKEN = "offline-test-token";

struct tone_spec {
	std::string id;
	double freq;
	double seconds;
};

// The first track is long: while the player is held at its start, the
// planned starts of the next entries stay ahead of the clock (the planner
// passes over entries planned in the past). "stall" is the content
// service's track whose reply never ends, so its download still runs when
// the service goes.
const std::vector<tone_spec> TONES = {
	{"first", 440, 20},
	{"second", 660, 3},
	{"third", 990, 3},
	{"stall", 1320, 3},
};

// The host's audio device. Until it is opened it is full and plays nothing,
// so the player stays at the start of its first track. Once open it plays
// as fast as the machine runs: when its buffer is full the host's clock
// moves one playback tick on, as in the render host.
class held_device {
public:
	int32_t write(const int16_t *samples, uint32_t count, const qarn_sample_format &format, int32_t *buffered)
	{
		const std::lock_guard lock(mutex_);
		const auto channels = static_cast<uint64_t>(std::max(format.channels, 1));
		*buffered = static_cast<int32_t>((written_ - played_) * channels);
		if (!open_.load() || count == 0)
			return 0;
		channels_ = static_cast<int32_t>(channels);
		const uint64_t capacity = static_cast<uint64_t>(format.sample_rate) / 10;
		const uint64_t room = capacity - std::min(capacity, written_ - played_);
		if (room == 0) {
			played_ = std::min(written_, played_ + static_cast<uint64_t>(format.sample_rate) / 100);
			advance_clocks(TICK);
			*buffered = static_cast<int32_t>((written_ - played_) * channels);
			return 0;
		}
		const uint64_t frames = std::min<uint64_t>(count / channels, room);
		for (uint64_t i = 0; i < frames * channels; ++i)
			pcm_.push_back(samples[i]);
		written_ += frames;
		*buffered = static_cast<int32_t>((written_ - played_) * channels);
		return static_cast<int32_t>(frames * channels);
	}

	void open() { open_.store(true); }
	size_t frames()
	{
		const std::lock_guard lock(mutex_);
		return written_;
	}
	std::vector<int16_t> pcm()
	{
		const std::lock_guard lock(mutex_);
		return pcm_;
	}
	int32_t channels()
	{
		const std::lock_guard lock(mutex_);
		return channels_;
	}

private:
	std::atomic<bool> open_{false};
	std::mutex mutex_;
	std::vector<int16_t> pcm_;
	uint64_t written_ = 0;
	uint64_t played_ = 0;
	int32_t channels_ = 0;
};

class held_audio final : public qarn_audio_interface {
public:
	explicit held_audio(std::shared_ptr<held_device> device) : device_(std::move(device)) {}

	ret_t flush() override { return {}; }
	int32_t write(const int16_t *samples, uint32_t count, const qarn_sample_format *format, int32_t *buffered,
		      bool) override
	{
		*buffered = 0;
		return format == nullptr ? 0 : device_->write(samples, count, *format, buffered);
	}
	void pause(bool) override {}
	void set_volume(int32_t) override {}
	std::vector<audio_output_description> get_available_audio_outputs() override { return {get_audio_output()}; }
	audio_output_description get_audio_output() override { return {"held", "held", "the test's device"}; }
	ret_t set_audio_output(const std::string &) override { return {}; }
	ret_t init_output(qarn_application *) override { return {}; }
	ret_t qarn_shutdown() override { return {}; }
	json_ptr status_json() override { return {}; }
	int32_t configure(const volume_change_fn &) override { return 0; }

private:
	std::shared_ptr<held_device> device_;
};

// A paired device with a token: the content service wants one.
class token_auth final : public qarn_module_instance, public qarn_auth_interface {
public:
	token_auth() : qarn_module_instance(MODULE_AUTH, "auth") {}

	std::optional<std::string> get_qarn_access_token() override { return TOKEN; }
	std::string get_device_id() override { return render::RENDER_DEVICE_ID; }
	ret_t set_qarn_server_time(time_point_ns) override { return {}; }
	bool is_paired() override { return true; }
};

const qarn_module_descriptor token_auth_descriptor{
	"auth", MODULE_AUTH, [](qarn_application *, std::unique_ptr<qarn_module_instance> &module) -> ret_t {
		module = std::make_unique<token_auth>();
		return {};
	}};

// One stretch of output in which one tone, or silence (an empty tone), is
// the loudest.
struct tone_run {
	std::string tone;
	size_t first = 0;
	size_t frames = 0;
};

constexpr size_t WINDOW = RATE / 50;

std::vector<tone_run> tone_runs(const std::vector<int16_t> &pcm)
{
	std::vector<tone_run> runs;
	const double floor = 0.05 * channel_rms(pcm, 2, 0, 0, pcm.size() / 2) + 100;
	for (size_t at = 0; at + WINDOW <= pcm.size() / 2; at += WINDOW) {
		std::string loudest;
		double best = floor;
		for (const tone_spec &t : TONES)
			if (const double level = tone_level(pcm, 2, 0, at, WINDOW, t.freq, RATE); level > best) {
				best = level;
				loudest = t.id;
			}
		if (runs.empty() || runs.back().tone != loudest)
			runs.push_back({loudest, at, 0});
		runs.back().frames += WINDOW;
	}
	return runs;
}

bool real_time_left(std::chrono::steady_clock::time_point give_up)
{
	return std::chrono::steady_clock::now() < give_up;
}

class OfflinePrefetch : public ::testing::Test {
protected:
	void SetUp() override
	{
		nlohmann::json tracks;
		for (const tone_spec &t : TONES) {
			const std::string ogg = make_tone_track(dir, {.name = t.id, .freq = t.freq, .seconds = t.seconds});
			render::track_file file;
			ASSERT_FALSE(render::read_track_file(ogg, file)) << ogg;
			files.push_back(file);
			tracks[t.id] = {{"audio", {{"file", ogg}}}};
		}
		backend = std::make_unique<backend_peer>(nlohmann::json{{"tokens", {TOKEN}}, {"tracks", tracks}});
		backend->script(
			{{"service", "content"}, {"path", "/v1/tracks/stall"}, {"stall_after", 4}, {"times", 0}});
	}

	void TearDown() override
	{
		if (app) {
			app->get_session()->request_quit("test over", QARN_FFL);
			while (app->loop_iteration(qarn_now(), TICK)) {
			}
			app->shutdown_modules();
		}
		app.reset();
		backend.reset();
	}

	void start_player()
	{
		qarn_application_setup setup;
		register_modules(setup.modules);
		qarn_unregister(setup.modules, render::render_zone_descriptor);
		qarn_register(setup.modules, render::render_zone_descriptor);
		qarn_unregister(setup.modules, token_auth_descriptor);
		qarn_register(setup.modules, token_auth_descriptor);
		setup.audio_api_factory = [device = device](qarn_application *) -> std::unique_ptr<qarn_audio_interface> {
			return std::make_unique<held_audio>(device);
		};
		setup.runtime_info = {"offline-prefetch-test", ""};
		app = new_application(setup);
		qarn_config &config = app->get_config();
		config.set_string(config_level::ARGUMENT, (dir.path / "cache").string(), "diskcache_dir", nullptr);
		config.set_string(config_level::ARGUMENT, SECRET, "vendor_secret", nullptr);
		config.set_int(config_level::ARGUMENT, 0, "shutdown_wait_time_ms", nullptr);
		config.set_bool(config_level::ARGUMENT, true, "fresh_session", nullptr);
		config.set_string(config_level::ARGUMENT, backend->url("content"), "content_host", nullptr);
		config.set_bool(config_level::RUNTIME, false, "crossfade", nullptr);
		// Requests to the services this test leaves out fail; the online
		// estimate is the test's to set, not theirs.
		config.set_double(config_level::ARGUMENT, 1e9, "online_filter_change_threshold", nullptr);
		config.set_int(config_level::ARGUMENT, INT32_MAX, "online_filter_repeating_change_threshold", nullptr);
		// The held device plays nothing for a while on purpose: that is no
		// stuck output to restart the engine for.
		config.set_int(config_level::RUNTIME, 0, "reinit_time_limit", nullptr);
		for (const auto &[tag, name] : log_tags().entries)
			config.set_string(config_level::RUNTIME, "no_severity", "logfilter", "console", name.c_str(), nullptr);
		app->add_event_listener("offline-test", [this](const qarn_event &event) {
			record(event);
			return ret_t{};
		});
		ASSERT_FALSE(app->start());
		// The device is online, as the health monitor would find it.
		app->find<qarn_session>()->set_online_state(qarn_session::ONLINE, QARN_FFL);
		bool set_up = false;
		ret_t set_up_result;
		ASSERT_FALSE(app->post(
			[&]() -> ret_t {
				set_up_result = set_up_player();
				set_up = true;
				return set_up_result;
			},
			QARN_FFL));
		ASSERT_TRUE(run_until([&] { return set_up; }));
		ASSERT_FALSE(set_up_result) << ret_to_string(set_up_result);
	}

	// Application loop: the tracks in the track database, one collection of
	// them in order, and the zone that plays it.
	ret_t set_up_player()
	{
		auto *track_db = app->find<qarn_track_db_interface>();
		auto *collections = app->find<qarn_collection_db_interface>();
		if (track_db == nullptr || collections == nullptr)
			return QARN_RET(FAIL_MODULE, "No track database or collections");
		if (ret_t r = render::seed_render_tracks(*app, *track_db, files))
			return r;
		if (ret_t r = render::seed_render_collection(*collections, files, {"offline", "offline", false}))
			return r;
		auto *zone = app->find<render::render_zone>();
		if (zone == nullptr)
			return QARN_RET(FAIL_MODULE, "No zone");
		zone->go_live();
		ret_t fired;
		for (t_event type : {LOCATION_UPDATED, PLAYBACK_SOURCE_CHANGED})
			fired = ret_chain_move(std::move(fired),
					       app->fire_event_synchronously(qarn_event{type, qarn_now(), QARN_FFL, {}}));
		return fired;
	}

	void record(const qarn_event &event)
	{
		switch (event.type) {
		case L_PREFETCH_DID_COMPLETE:
			prefetched.push_back(event.get_data<qarn_event_track>().track_id);
			break;
		case L_PREFETCH_DID_FAIL:
			prefetch_failed.push_back(event.get_data<qarn_event_prefetch_failed>().track_id);
			break;
		case TRACK_STARTED:
			started.push_back(event.get_data<qarn_event_track_started>().track_id);
			break;
		case PLAYBACK_FAILED_TRACK:
			failed.push_back(event.get_data<qarn_event_failed_track>().track_id + " " +
					 event.get_data<qarn_event_failed_track>().failed_reason);
			break;
		default:
			break;
		}
	}

	// Runs the application loop until done says so, within a bound of real
	// time (the host's clock runs ahead of it). The bound is generous: on
	// two cores the test command gives this program the processor only
	// when the real-time players' tests leave it, and their first minutes
	// have held the downloads here back for more than 90 s.
	template <typename Done>
	bool run_until(Done done, std::chrono::seconds bound = std::chrono::seconds(300))
	{
		const auto give_up = std::chrono::steady_clock::now() + bound;
		while (!done() && real_time_left(give_up))
			app->loop_iteration(qarn_now(), TICK);
		return done();
	}

	bool has(const std::vector<std::string> &ids, const std::string &id) const
	{
		return std::ranges::find(ids, id) != ids.end();
	}

	// The files of the cache that hold audio in the clear. The state files
	// ("qarn_*.ss") hold no audio, only its metadata (a codec's name).
	std::vector<std::string> clear_files() const
	{
		std::vector<std::string> out;
		for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path / "cache")) {
			if (!entry.is_regular_file() || entry.path().filename().string().starts_with("qarn_"))
				continue;
			const std::string bytes = read_text(entry.path());
			if (bytes.find("OggS") != std::string::npos || bytes.find("vorbis") != std::string::npos)
				out.push_back(entry.path().string());
		}
		return out;
	}

	bool offline_flag(const std::string &id)
	{
		qarn_track *track = nullptr;
		auto *track_db = app->find<qarn_track_db_interface>();
		return track_db != nullptr && !track_db->get(qarn_track_id(id), &track) && track != nullptr &&
		       (track->flags & track_flag::OFFLINE) != 0;
	}

	// The downloads of a track that the content service received.
	std::vector<backend_request> asked_for(const std::string &id) const
	{
		std::vector<backend_request> out;
		for (backend_request &r : backend->requests("content"))
			if (r.method == "GET" && r.path == "/v1/tracks/" + id)
				out.push_back(std::move(r));
		return out;
	}

	render_dir dir;
	std::unique_ptr<backend_peer> backend;
	std::vector<render::track_file> files;
	std::shared_ptr<held_device> device = std::make_shared<held_device>();
	std::unique_ptr<qarn_application> app;
	std::vector<std::string> prefetched;
	std::vector<std::string> prefetch_failed;
	std::vector<std::string> started;
	// Track id and reason of each failed entry.
	std::vector<std::string> failed;
};

TEST_F(OfflinePrefetch, PrefetchedTracksPlayFromTheCacheOnceTheServiceIsGone)
{
	start_player();
	// Held at the start of the first track, the player downloads the next
	// ones; the download after them hangs in the service.
	ASSERT_TRUE(run_until([&] {
		return has(prefetched, "second") && has(prefetched, "third") &&
		       !asked_for("stall").empty();
	}));
	EXPECT_EQ(prefetched, (std::vector<std::string>{"second", "third"}));
	EXPECT_TRUE(offline_flag("second"));
	EXPECT_TRUE(offline_flag("third"));
	EXPECT_FALSE(offline_flag("stall"));
	EXPECT_EQ(clear_files(), std::vector<std::string>{}) << "audio in the clear in the cache";
	// Each track was asked for once: the prefetched ones never streamed.
	for (const tone_spec &t : TONES)
		EXPECT_EQ(asked_for(t.id).size(), 1u) << t.id;

	backend.reset();
	app->find<qarn_session>()->set_online_state(qarn_session::OFFLINE, QARN_FFL);
	device->open();
	// On to a second of the first track's next round.
	const double total = TONES[0].seconds + TONES[1].seconds + TONES[2].seconds + 1;
	ASSERT_TRUE(run_until([&] { return device->frames() >= static_cast<size_t>(total * RATE); }))
		<< device->frames();

	// The download that never finished failed, and its track plays
	// nothing: queued in the engine before the service went, it fails in
	// its turn as its stream finds no service; planned offline, it would
	// be passed over.
	EXPECT_EQ(prefetch_failed, std::vector<std::string>{"stall"});
	EXPECT_TRUE(failed.empty() || failed == std::vector<std::string>{"stall HttpFailed"})
		<< testing::PrintToString(failed);
	EXPECT_EQ(started, (std::vector<std::string>{"first", "second", "third", "first"}));

	// What the host heard, in 20 ms windows: each tone whole, in order,
	// from the first frame, and nothing of the failed track. The first
	// track, cached as it streamed, begins its next round from the cache.
	ASSERT_EQ(device->channels(), 2);
	const std::vector<tone_run> runs = tone_runs(device->pcm());
	ASSERT_GE(runs.size(), 4u);
	const tone_spec *expected[] = {&TONES[0], &TONES[1], &TONES[2], &TONES[0]};
	size_t at = 0;
	for (size_t i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(runs[i].tone, expected[i]->id);
		EXPECT_NEAR(static_cast<double>(runs[i].first), static_cast<double>(at), WINDOW);
		// The last run goes on past the end of what was taken.
		if (i < 3) {
			EXPECT_NEAR(static_cast<double>(runs[i].frames), expected[i]->seconds * RATE, WINDOW);
		}
		at += static_cast<size_t>(expected[i]->seconds * RATE);
	}
}

} // namespace
} // namespace qarn::test::offline_prefetch
