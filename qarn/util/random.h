#pragma once

// MT19937, the one generator of the library. Not for cryptography: it picks
// jitter, shuffles and seeds that must repeat for the same play context.

#include "util/clock.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace qarn {

constexpr int MT_STATE_WORDS = 624;

// A bare generator; no lock, owned by the one task that made it.
struct mt_state {
	uint32_t mt[MT_STATE_WORDS];
	// Index into mt of the word the next draw tempers; -1 for none.
	int32_t next;
	// Words left before the vector is regenerated; 0 forces regeneration.
	int32_t left;
	uint8_t flags;
	// Position of the last value of mt_value_at*; -1 right after seeding.
	int32_t index;
	// Kept so that mt_value_at* can restart the sequence.
	uint32_t seed;
};

// Set in mt_state::flags once seeded.
constexpr uint8_t MT_SEEDED = 0x01;

// Every operation accepts null and then does nothing or gives 0.
// Zero-filled and unseeded; null when memory runs out.
mt_state *mt_create();
void mt_free(mt_state *state);
void mt_seed(mt_state *state, uint32_t seed);
// The draws of mt_next_u32 that seed an unseeded state from the clocks or
// regenerate the words.
uint32_t mt_next_u32_refill(mt_state *state);

inline uint32_t mt_temper(uint32_t y) noexcept
{
	y ^= y >> 11;
	y ^= (y << 7) & 0x9d2c5680U;
	y ^= (y << 15) & 0xefc60000U;
	y ^= y >> 18;
	return y;
}

// An unseeded state seeds itself from the clocks first. Inline: the
// weighted shuffle draws once for every candidate of a collection.
inline uint32_t mt_next_u32(mt_state *state)
{
	if (state == nullptr)
		return 0;
	if ((state->flags & MT_SEEDED) == 0 || state->left == 0)
		return mt_next_u32_refill(state);
	--state->left;
	return mt_temper(state->mt[state->next++]);
}
// In [0, 1).
double mt_next_double(mt_state *state);
// The value at position n (from 0) since seeding. Only these two move the
// position; asking for a position at or before it restarts the sequence.
uint32_t mt_value_at(mt_state *state, int32_t n);
double mt_value_at_double(mt_state *state, int32_t n);

struct mt_state_deleter {
	void operator()(mt_state *state) const noexcept { mt_free(state); }
};
using mt_state_ptr = std::unique_ptr<mt_state, mt_state_deleter>;

// Maps random_value of [0, 1] onto [min, max]; reversed or equal bounds are
// repaired (with a warning). A random_value outside [0, 1] panics.
double get_double(double min, double max, double random_value);

// A generator safe to share between threads.
class qarn_random {
public:
	// Seeded from the wall clock.
	qarn_random();
	explicit qarn_random(uint32_t seed);
	virtual ~qarn_random() = default;

	qarn_random(const qarn_random &) = delete;
	qarn_random &operator=(const qarn_random &) = delete;

	// Restarts the sequence.
	void seed(uint32_t seed);
	uint32_t get_seed();

	uint32_t next_uint32();
	// In [0, 1).
	double next_double();
	// In [min, max]; reversed bounds are swapped after an error record.
	uint32_t get_uint32(uint32_t min, uint32_t max);
	// In [min, max]; see the free get_double.
	double get_double(double min, double max);

private:
	uint32_t seed_ = 0;
	mt_state_ptr state_;
	std::mutex mutex_;
};

// The process-wide generator, made when the library loads.
qarn_random &global_random();

// Uniform between min and max, from the process-wide generator.
duration_ns random_duration(duration_ns min, duration_ns max);

} // namespace qarn
