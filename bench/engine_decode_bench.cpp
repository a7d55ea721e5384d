// Decoding a 180 s track as the engine does from the cache (each 4096-byte
// block decrypted, passed through the stream buffer and fed to the Vorbis
// decoder) beside bare tremor decoding of the same plain file in memory.
// The goal is within 1.3x of the bare figure. The track is a sox-made tone.
// The cached run also reports the heap its decode path holds at its peak
// (stream buffer, decoder and Vorbis state), measured with mallinfo2.

#include "qarn/engine/cache_cipher.h"
#include "qarn/engine_core/stream_pipe.h"
#include "qarn/engine_decode/vorbis_decoder.h"

#include "bench/bare_tremor.h"
#include "bench/sweep_track.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <malloc.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace {

using namespace qarn;

constexpr size_t BLOCK = 4096;

const std::vector<uint8_t> &track()
{
	return sweep_track_180s();
}

void BM_BareTremor(benchmark::State &state)
{
	if (track().empty()) {
		state.SkipWithError("sox could not make the track");
		return;
	}
	int64_t values = 0;
	for (auto _ : state) {
		const int64_t decoded = bench::decode_with_tremor(track());
		if (decoded < 0) {
			state.SkipWithError("tremor refused the track");
			return;
		}
		values += decoded;
	}
	state.counters["seconds_of_audio_per_s"] =
		benchmark::Counter(static_cast<double>(values) / 2 / 44100, benchmark::Counter::kIsRate);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * track().size()));
}
BENCHMARK(BM_BareTremor)->Unit(benchmark::kMillisecond);

void BM_CachedTrackDecryptAndDecode(benchmark::State &state)
{
	if (track().empty()) {
		state.SkipWithError("sox could not make the track");
		return;
	}
	std::unique_ptr<cache_cipher> cipher;
	std::array<uint8_t, 32> key{};
	key.fill(7);
	if (cache_cipher::create_with_key(key, "bench", cipher)) {
		state.SkipWithError("cipher setup failed");
		return;
	}
	cache_nonce nonce{};
	nonce.fill(3);
	std::vector<uint8_t> stored = track();
	cipher->apply(nonce, 0, stored);
	const size_t baseline = mallinfo2().uordblks;
	size_t peak = 0;
	auto buffer = std::make_unique<stream_buffer>();
	std::vector<uint8_t> block(8 * BLOCK);
	std::vector<int16_t> pcm(4096);
	int64_t values = 0;
	for (auto _ : state) {
		buffer->clear();
		vorbis_decoder decoder;
		size_t rounds = 0;
		size_t read = 0;
		for (;;) {
			// The pipe's side: whole blocks read, decrypted and pushed
			// while the buffer has room.
			while (read < stored.size() && buffer->free_space() >= block.size()) {
				const size_t n = std::min(block.size(), stored.size() - read);
				std::memcpy(block.data(), stored.data() + read, n);
				cipher->apply(nonce, static_cast<int64_t>(read), {block.data(), n});
				buffer->push(block.data(), n);
				read += n;
			}
			// The pump's side.
			size_t produced = 0;
			if (decoder.decode(pcm, produced)) {
				state.SkipWithError("decoding failed");
				return;
			}
			values += static_cast<int64_t>(produced);
			if (++rounds % 64 == 0)
				peak = std::max(peak, mallinfo2().uordblks - baseline);
			if (decoder.finished())
				break;
			if (produced > 0)
				continue;
			const std::span<const uint8_t> run = buffer->pull_ptr();
			if (run.empty()) {
				decoder.end_of_input();
				continue;
			}
			const size_t n = std::min<size_t>(run.size(), 16384);
			(void)decoder.feed(run.first(n));
			buffer->pull_ptr_pulled(n);
		}
	}
	state.counters["seconds_of_audio_per_s"] =
		benchmark::Counter(static_cast<double>(values) / 2 / 44100, benchmark::Counter::kIsRate);
	state.counters["peak_heap_bytes"] = static_cast<double>(peak);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * track().size()));
}
BENCHMARK(BM_CachedTrackDecryptAndDecode)->Unit(benchmark::kMillisecond);

} // namespace
