#pragma once

// How often the access code may be tried. Wrong answers are counted for each
// address and over all addresses together; past a few of them every answer
// of that address, or of everyone, waits out a delay that doubles with each
// further wrong one, and an answer that comes while it runs is not checked.
// Any server thread and the application thread: one mutex guards the counts
// and is held only to count; nothing is called out under it.

#include "util/clock.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qarn {

// What the log is told, at most once per address and interval.
struct guess_warning {
	std::string address;
	// Of the address (of its /64 for IPv6) since its guessing began.
	uint32_t wrong = 0;
	uint64_t held_back = 0;
	// How long its answers still wait.
	duration_ns waits = 0;
};

void log_guess_warning(const guess_warning &warning);

class qarn_answer_limiter {
public:
	// The numbers: a four-digit code has 10,000 values. Once the free
	// answers are spent the overall delay doubles from a second to its cap
	// in eleven wrong answers, and from then on one answer in fifteen
	// minutes is checked, however many addresses send them: 96 a day, so
	// the whole range takes 104 days and the code is found after 52 on
	// average. Quiet pays the overall count back: what lies beyond the free
	// answers halves for each QUIET_HALVING without a wrong answer once the
	// hold has run out, so that after a guessing run a technician's slip
	// costs seconds within hours, not the cap for a day. A guesser who falls
	// silent to be paid back gains at most some 190 answers a day that way,
	// which still leaves the range 53 days. A technician mistypes a few
	// times at no cost.
	static constexpr uint32_t FREE_PER_ADDRESS = 5;
	static constexpr uint32_t FREE_OVERALL = 10;
	static constexpr duration_ns FIRST_DELAY = NS_PER_SEC;
	static constexpr duration_ns MAX_DELAY = 15 * NS_PER_MINUTE;
	// Shorter, and a guesser who waits out a halving at a short hold gains
	// answers faster than the cap lets them through.
	static constexpr duration_ns QUIET_HALVING = 2 * MAX_DELAY;
	// Counts end after this long without a wrong answer.
	static constexpr duration_ns FORGET_AFTER = NS_PER_DAY;
	static constexpr duration_ns WARN_INTERVAL = 10 * NS_PER_MINUTE;
	// Warnings per interval over all addresses: more addresses than the
	// table holds would each be new every time.
	static constexpr uint32_t MAX_WARNINGS = 8;
	// Addresses remembered; the one heard from least recently makes room.
	static constexpr size_t MAX_ADDRESSES = 64;

	// False while answers from address are held back: this one is counted
	// as such, and gets the challenge unchecked. Only an address that gave
	// wrong answers is warned of.
	[[nodiscard]] bool may_check(const std::string &address, time_point_ns now, std::optional<guess_warning> &warning);
	// A checked answer from address held a wrong code.
	[[nodiscard]] std::optional<guess_warning> wrong(const std::string &address, time_point_ns now);
	// What the troubleshooting page says while the code is being guessed;
	// empty when nobody is.
	std::string describe(time_point_ns now) const;

private:
	// An IPv6 host may take any address of its /64: the prefix stands for it.
	using address_key = std::array<uint8_t, 16>;

	struct tally {
		uint32_t wrong = 0;
		// The wrong answers the delay is set by: the overall count's are
		// paid back by quiet, an address's are all of them.
		uint32_t counted = 0;
		uint64_t held_back = 0;
		time_point_ns first_wrong = 0;
		time_point_ns last_wrong = 0;
		time_point_ns held_until = 0;
	};
	struct address_entry {
		bool used = false;
		address_key key{};
		// As last seen.
		std::string address;
		tally counts;
		time_point_ns last_heard = 0;
		time_point_ns next_warning = 0;
	};

	static address_key key_of(const std::string &address);
	// The entry of address; a new one in place of the least recently heard
	// when make, else null when there is none.
	address_entry *find(const std::string &address, time_point_ns now, bool make);
	std::optional<guess_warning> warning_for(address_entry &entry, time_point_ns now, time_point_ns until);

	mutable std::mutex mutex_;
	std::array<address_entry, MAX_ADDRESSES> addresses_;
	tally overall_;
	// The last to give a wrong answer.
	std::string last_address_;
	time_point_ns warnings_from_ = 0;
	uint32_t warnings_ = 0;
};

} // namespace qarn
