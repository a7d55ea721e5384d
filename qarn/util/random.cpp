#include "qarn/util/random.h"

#include "qarn/log/log.h"
#include "util/clock.h"
#include "util/panic.h"

#include <fmt/printf.h>

#include <bit>
#include <cmath>
#include <ctime>
#include <new>

namespace qarn {
namespace {

constexpr int mt_shift = 397;
constexpr uint32_t matrix_a = 0x9908b0dfU;
constexpr uint32_t upper_bit = 0x80000000U;
constexpr uint32_t lower_bits = 0x7fffffffU;
// 2^-32: maps a 32-bit draw onto [0, 1).
constexpr double draw_scale = 2.3283064365386963e-10;

// Mixes the processor time and the wall clock so that two states seeded in
// the same second still differ.
uint32_t clock_seed()
{
	const uint32_t t = static_cast<uint32_t>(std::clock());
	const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
	const uint32_t a = (now - t) ^ std::rotl(t, 6);
	const uint32_t b = (now - a) ^ std::rotl(a, 8);
	const uint32_t c = (t + now - b) ^ std::rotl(b, 16);
	const uint32_t d = (t + now + a - c) ^ std::rotl(c, 19);
	return (t + now + a + b - d) ^ std::rotl(d, 4);
}

uint32_t twist(uint32_t word, uint32_t next, uint32_t shifted)
{
	const uint32_t y = (word & upper_bit) | (next & lower_bits);
	return shifted ^ (y >> 1) ^ ((y & 1) != 0 ? matrix_a : 0);
}

// The words in place, each from the one after it and the one mt_shift on,
// wrapping round: split at the wraps, so that the weighted shuffle's draw
// for every candidate costs no division.
void regenerate(mt_state *state)
{
	uint32_t *mt = state->mt;
	constexpr int wrap = MT_STATE_WORDS - mt_shift;
	int k = 0;
	for (; k < wrap; ++k)
		mt[k] = twist(mt[k], mt[k + 1], mt[k + mt_shift]);
	for (; k < MT_STATE_WORDS - 1; ++k)
		mt[k] = twist(mt[k], mt[k + 1], mt[k - wrap]);
	mt[k] = twist(mt[k], mt[0], mt[k - wrap]);
}

} // namespace

mt_state *mt_create()
{
	return new (std::nothrow) mt_state{};
}

void mt_free(mt_state *state)
{
	delete state;
}

void mt_seed(mt_state *state, uint32_t seed)
{
	if (state == nullptr)
		return;
	state->seed = seed;
	state->mt[0] = seed;
	for (uint32_t i = 1; i < MT_STATE_WORDS; ++i) {
		const uint32_t previous = state->mt[i - 1];
		state->mt[i] = 1812433253U * (previous ^ (previous >> 30)) + i;
	}
	state->index = -1;
	state->left = 0;
	state->next = -1;
	state->flags |= MT_SEEDED;
}

uint32_t mt_next_u32_refill(mt_state *state)
{
	if (state == nullptr)
		return 0;
	if ((state->flags & MT_SEEDED) == 0)
		mt_seed(state, clock_seed());

	uint32_t word;
	if (state->left == 0) {
		regenerate(state);
		word = state->mt[0];
		state->next = 1;
		state->left = MT_STATE_WORDS - 1;
	} else {
		word = state->mt[state->next++];
		--state->left;
	}
	return mt_temper(word);
}

double mt_next_double(mt_state *state)
{
	if (state == nullptr)
		return 0;
	return mt_next_u32(state) * draw_scale;
}

uint32_t mt_value_at(mt_state *state, int32_t n)
{
	if (state == nullptr)
		return 0;
	if (n <= state->index)
		mt_seed(state, state->seed);
	uint32_t value = 0;
	while (state->index < n) {
		value = mt_next_u32(state);
		++state->index;
	}
	return value;
}

double mt_value_at_double(mt_state *state, int32_t n)
{
	return mt_value_at(state, n) * draw_scale;
}

double get_double(double min, double max, double random_value)
{
	// Written so that NaN fails too.
	if (!(random_value >= 0.0 && random_value <= 1.0))
		qarn_panic(QARN_FFL,
			   fmt::sprintf("get_double(double, double, double) was called with a random_value that is not within the range 0.0 - 1.0: '%f'",
					random_value));
	if (min == max) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf(
				"Requested a random value with the same value on min and max: %f", min));
		return min;
	}
	if (min > max) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf(
				"Requested a random value with reversed min (%f) and max (%f) values. Switching them",
				min, max));
		std::swap(min, max);
	}
	return std::fma(max - min, random_value, min);
}

qarn_random::qarn_random()
	// Modulo 2^32 - 1, not 2^32: the seeds stay what they always were.
	: qarn_random(static_cast<uint32_t>(qarn_now() % int64_t{0xffffffff}))
{
}

qarn_random::qarn_random(uint32_t seed) : seed_(seed), state_(mt_create())
{
	mt_seed(state_.get(), seed);
}

void qarn_random::seed(uint32_t seed)
{
	const std::lock_guard lock{mutex_};
	seed_ = seed;
	mt_seed(state_.get(), seed);
}

uint32_t qarn_random::get_seed()
{
	const std::lock_guard lock{mutex_};
	return seed_;
}

uint32_t qarn_random::next_uint32()
{
	const std::lock_guard lock{mutex_};
	return mt_next_u32(state_.get());
}

double qarn_random::next_double()
{
	const std::lock_guard lock{mutex_};
	return mt_next_double(state_.get());
}

uint32_t qarn_random::get_uint32(uint32_t min, uint32_t max)
{
	if (max < min) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf(
				"Requested a random value with reversed min (%u) and max (%u) values. Switching them",
				min, max));
		std::swap(min, max);
	}
	const uint32_t r = next_uint32();
	// 0 when the range is all 32 bits.
	const uint32_t span = max - min + 1;
	return span == 0 ? min + r : min + r % span;
}

double qarn_random::get_double(double min, double max)
{
	return qarn::get_double(min, max, next_double());
}

qarn_random &global_random()
{
	static qarn_random instance;
	return instance;
}

duration_ns random_duration(duration_ns min, duration_ns max)
{
	const double seconds = global_random().get_double(static_cast<double>(min) / 1e9,
							    static_cast<double>(max) / 1e9);
	return static_cast<duration_ns>(seconds * 1e9);
}

namespace {

// Made while the library loads, like the rest of the static state, rather
// than by whichever thread draws first.
[[maybe_unused]] const bool global_random_made = (global_random(), true);

} // namespace

} // namespace qarn
