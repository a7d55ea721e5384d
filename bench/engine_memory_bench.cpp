// The heap the whole engine holds while it plays a 180 s track from the
// cache: its queue, stream buffer, pipe, decoder and PCM block, measured with
// mallinfo2 from before the engine is made to its peak while playing (the
// figure the box's memory budget is checked against). The track is a
// sox-made tone written into the real disk cache, encrypted, by the engine's
// own cache writer; the receiver takes the PCM at once.

#include "bench/scratch_app.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/engine_core/cache_track_writer.h"
#include "qarn/engine_core/kelvane_engine.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"

#include "bench/sweep_track.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <unistd.h>

namespace {

using namespace qarn;

// The same secret is given to the application as vendor_secret and to the cipher in store_track,
// and DEVICE goes to both that cipher and the engine's start parameters. Change either in one
// place alone and the stored track no longer belongs to the engine that is to play it.
constexpr const char *SECRET = "bench-secret";
constexpr const char *DEVICE = "bench-device";
constexpr const char *TRACK = "bench:track:180";

const std::vector<uint8_t> &track()
{
	return sweep_track_180s();
}

// Hands the cache traffic to the disk cache and takes every sample.
class sink_callbacks final : public engine_callbacks {
public:
	explicit sink_callbacks(qarn_diskcache_callbacks &cache) : cache_(cache) {}

	void diskcache_write_cache(const track_entry &entry, int32_t block_size, int32_t total_size, int32_t offset,
				   const void *data, int32_t data_size, diskcache_io_completion completion) override
	{
		cache_.diskcache_write_cache(entry, block_size, total_size, offset, data, data_size, std::move(completion));
	}
	void diskcache_read_cache(const track_entry &entry, int32_t block_size, int32_t offset, void *read_data,
				  int32_t data_size, diskcache_io_completion completion) override
	{
		cache_.diskcache_read_cache(entry, block_size, offset, read_data, data_size, std::move(completion));
	}
	void diskcache_close(int32_t resource_id, diskcache_close_completion completion) override
	{
		cache_.diskcache_close(resource_id, std::move(completion));
	}
	ret_t offline_update_token(const char *, int32_t, const char *) override { return {}; }
	ret_t playback_on_notify(PlaybackNotification, time_point_ns, qarn_ffl) override { return {}; }
	// Reports every available sample as consumed and no time as buffered, so the output never
	// holds playback back and the run goes as fast as the engine can decode.
	ret_t playback_on_audio_data(time_point_ns, circ_buf_marked_pull_interface<short> &pull,
				     const qarn_sample_format *, double *time_buffered_ms, size_t *samples_consumed) override
	{
		const size_t n = pull.available();
		// The scratch block grows to the largest run seen and is then reused. It is allocated
		// after the baseline is read, so it counts towards the reported peak.
		scratch_.resize(std::max(scratch_.size(), n));
		pull.pull(scratch_.data(), n);
		// Counts single 16-bit values, not frames: one second of 44.1 kHz stereo adds 88200.
		values += static_cast<int64_t>(n);
		*samples_consumed = n;
		*time_buffered_ms = 0.0;
		return {};
	}
	ret_t prefetch_on_done(const qarn_track_id &, const prefetch_outcome &) override { return {}; }
	// Sets the two flags the benchmark reads: a stopped track ends its pump loop, and a started
	// HTTP stream makes the run fail, since the figure is meant for cached playback.
	ret_t local_playback_on_track_notify(LocalPlaybackTrackNotification notification, const ret_t &,
					     const qarn_track_id &, int32_t, int32_t, time_point_ns) override
	{
		if (notification == kLocalPlaybackNotifyStopTrack)
			stopped = true;
		if (notification == kLocalPlaybackHttpStreamStarted)
			networked = true;
		return {};
	}
	ret_t local_playback_on_notify_with_payload(LocalPlaybackPayloadNotification, const local_playback_payload &,
						    int32_t, time_point_ns) override
	{
		return {};
	}

	bool stopped = false;
	bool networked = false;
	int64_t values = 0;

private:
	// Held by reference, so the disk cache must outlive the engine that owns these callbacks;
	// engine_setup sees to that by living outside the iteration loop.
	qarn_diskcache_callbacks &cache_;
	std::vector<int16_t> scratch_;
};

// An application with the disk cache on a scratch directory holding the
// track, cached whole and encrypted under the device's key.
class engine_setup {
public:
	// The scratch application must exist before the body runs, because both the cache lookup and
	// store_track go through it. An empty track leaves ok false without touching the cache.
	engine_setup()
		: scratch("engine_mem_bench", bench::cache_modules(),
			  [](qarn_config &config) { config.set_string(config_level::ARGUMENT, SECRET, "vendor_secret", nullptr); })
	{
		global_log_state.enabled_tags[static_cast<size_t>(log_severity::DEBUG)].store(0);
		global_log_state.enabled_tags[static_cast<size_t>(log_severity::INFO)].store(0);
		cache = scratch.app->find<qarn_diskcache_interface>();
		ok = !track().empty() && store_track();
	}

	// Cache completions arrive on the application's loop, so whoever waits for one has to keep
	// calling this.
	void turn() { (void)scratch.app->get_loop().run_for(NS_PER_MS); }

	bench::scratch_app scratch;
	qarn_diskcache_interface *cache = nullptr;
	bool ok = false;

private:
	// Writes the track through the cache writer, waits for it to reach the cache, then closes and
	// unregisters the resource. The calls return a value that tests true on error, so each chain
	// of || stops at the first failure.
	bool store_track()
	{
		std::string key_id;
		std::unique_ptr<cache_cipher> cipher;
		if (cache_key_id_for(SECRET, DEVICE, key_id) || cache_cipher::create(SECRET, DEVICE, key_id, cipher) ||
		    cache->register_resource(qarn_engine_kelvane::STREAM_RESOURCE, &scratch.app->get_loop()))
			return false;
		track_entry entry;
		entry.resource_id = qarn_engine_kelvane::STREAM_RESOURCE;
		entry.track_id = qarn_track_id(TRACK);
		// Track, provider and bitrate here must agree with the queue entry in the benchmark, or
		// the engine would be asking for a different cache entry.
		entry.resource_key = {resource_type::AUDIO_DATA, content_provider_id::KELVANE, bitrate_t::HIGH, key_id};
		entry.item_id = "PART0000";
		entry.content_type = content_type_t::OGG_VORBIS;
		diskcache_header header;
		header.encrypted = true;
		header.content_type = content_type_t::OGG_VORBIS;
		header.payload_size = static_cast<int64_t>(track().size());
		header.key_id = key_id;
		header.track_id = TRACK;
		if (make_cache_nonce(header.nonce))
			return false;
		{
			// Writes finish asynchronously, so the loop is turned until none is in flight. The
			// limit of 100000 turns is about 100 seconds if each takes its full millisecond. The
			// inner scope ends the writer before the resource is closed.
			cache_track_writer writer(*cache, entry, *cipher, header, 0);
			writer.write_header();
			writer.append(track());
			writer.finish();
			for (int i = 0; i < 100000 && writer.writes_in_flight() > 0; ++i)
				turn();
			// Checked after the wait because a write can fail long after append returned; writes
			// still pending at the limit count as failure too.
			if (writer.failure() || writer.writes_in_flight() > 0)
				return false;
		}
		bool closed = false;
		cache->diskcache_close(entry.resource_id, [&closed](const ret_t &) { closed = true; });
		for (int i = 0; i < 10000 && !closed; ++i)
			turn();
		return closed && !cache->unregister_resource(entry.resource_id);
	}
};

// Each iteration plays the whole track on a new engine, while the application and the stored track
// are made once. The peak is the highest over all iterations.
void BM_EnginePlaysACachedTrack(benchmark::State &state)
{
	engine_setup setup;
	if (!setup.ok) {
		state.SkipWithError("the cached track could not be made");
		return;
	}
	size_t peak = 0;
	int64_t values = 0;
	for (auto _ : state) {
		// Read after the setup and before the engine is made, so that heap already held by the
		// application, the cache and the track in memory is left out.
		const size_t baseline = mallinfo2().uordblks;
		// No network: a track not whole in the cache fails at once.
		auto engine = std::make_unique<qarn_engine_kelvane>(engine_peers{setup.scratch.app.get(), setup.cache, nullptr, {}},
								    setup.scratch.app->get_loop(),
								    [](request_ptr) { return request_handle_ptr{}; });
		// Ownership passes to the engine in init, but the benchmark still needs the flags and the
		// count, so it keeps a reference that is good until the engine is destroyed.
		auto owned = std::make_unique<sink_callbacks>(*setup.cache);
		sink_callbacks &calls = *owned;
		engine_start_params params;
		params.content_provider = params.zone_content_provider = 6;
		params.soundzone_id = "zone";
		params.device_id = DEVICE;
		params.iso_country = "FI";
		engine_queue_entry entry;
		entry.track_id = qarn_track_id(TRACK);
		entry.content_provider = content_provider_id::KELVANE;
		entry.bitrate = bitrate_t::HIGH;
		entry.duration = 180 * NS_PER_SEC;
		// The order matters: callbacks and parameters first, then the track, then play. The first
		// error skips the calls after it.
		if (engine->init(params, std::move(owned), qarn_now()) || engine->queue_track(entry) || engine->play()) {
			state.SkipWithError("the engine did not start");
			return;
		}
		// One round lets the engine work and then the loop deliver cache completions; without the
		// second the engine would wait for its reads forever. The cap keeps a stalled engine from
		// hanging the benchmark.
		for (int64_t i = 0; !calls.stopped && i < 10'000'000; ++i) {
			(void)engine->pump(qarn_now());
			setup.turn();
			// The heap is sampled on rounds 0, 16, 32 and so on, since mallinfo2 walks the
			// allocator's lists and would weigh on the speed figure if called each round.
			if (i % 16 == 0)
				peak = std::max(peak, mallinfo2().uordblks - baseline);
		}
		// 170 seconds of stereo is 14,994,000 values, against 15,876,000 for the full 180, so up
		// to ten seconds may be missing. This also catches a loop that ran into its cap.
		if (calls.networked || calls.values < 2 * 44100 * 170) {
			state.SkipWithError("the track did not play from the cache");
			return;
		}
		// Taken before the reset, which destroys the callbacks along with the engine.
		values += calls.values;
		engine.reset();
	}
	state.counters["peak_heap_bytes"] = static_cast<double>(peak);
	// Halving the values gives frames, and dividing by 44100 gives seconds: three full plays are
	// 47,628,000 values, or 540 seconds of audio, which the library then divides by the measured
	// time.
	state.counters["seconds_of_audio_per_s"] =
		benchmark::Counter(static_cast<double>(values) / 2 / 44100, benchmark::Counter::kIsRate);
}
// A fixed count stops the library from rerunning the function to find one, which would store the
// track again for each trial.
BENCHMARK(BM_EnginePlaysACachedTrack)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
