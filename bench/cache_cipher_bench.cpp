// The cache path's AES-256-CTR beside raw mbedtls: the cache encrypts and
// decrypts one 4096-byte block per call, each starting its counter afresh
// from the nonce and the block's offset, while raw mbedtls runs one stream
// on. The goal is within 1.1x of the raw figure.

#include "qarn/engine/cache_cipher.h"

#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>

#include <array>
#include <vector>

namespace {

using namespace qarn;

constexpr size_t BLOCK = 4096;
constexpr size_t BLOCKS = 256; // 1 MiB per iteration
constexpr std::array<uint8_t, 32> KEY{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
				      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_CacheCipherBlocks(benchmark::State &state)
{
	std::unique_ptr<cache_cipher> cipher;
	if (cache_cipher::create_with_key(KEY, "bench", cipher)) {
		state.SkipWithError("cipher setup failed");
		return;
	}
	const cache_nonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1};
	std::vector<uint8_t> data(BLOCK * BLOCKS, 0x5a);
	for (auto _ : state) {
		for (size_t i = 0; i < BLOCKS; ++i)
			cipher->apply(nonce, static_cast<int64_t>(i * BLOCK), {data.data() + i * BLOCK, BLOCK});
		benchmark::DoNotOptimize(data.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CacheCipherBlocks);

void BM_RawMbedtlsCtr(benchmark::State &state)
{
	mbedtls_aes_context aes;
	mbedtls_aes_init(&aes);
	mbedtls_aes_setkey_enc(&aes, KEY.data(), 256);
	unsigned char counter[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
	unsigned char stream[16] = {};
	size_t off = 0;
	std::vector<uint8_t> data(BLOCK * BLOCKS, 0x5a);
	for (auto _ : state) {
		for (size_t i = 0; i < BLOCKS; ++i)
			mbedtls_aes_crypt_ctr(&aes, BLOCK, &off, counter, stream, data.data() + i * BLOCK,
					      data.data() + i * BLOCK);
		benchmark::DoNotOptimize(data.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
	mbedtls_aes_free(&aes);
}
BENCHMARK(BM_RawMbedtlsCtr);

} // namespace
