#include "qarn/webserver/answer_limiter.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace qarn {
namespace {

using limiter = qarn_answer_limiter;

constexpr time_point_ns START = 3 * NS_PER_DAY;

bool checked(limiter &l, const std::string &address, time_point_ns now)
{
	std::optional<guess_warning> warning;
	return l.may_check(address, now, warning);
}

std::string address_of(size_t n)
{
	char text[16];
	std::snprintf(text, sizeof text, "10.%zu.%zu.%zu", n >> 16 & 0xff, n >> 8 & 0xff, n & 0xff);
	return text;
}

// An IPv6 host takes any address of its /64 at will; an IPv4 address is
// one host, in either of its forms.
TEST(AnswerLimiter, OneHostsAddressesShareItsCount)
{
	const std::vector<std::string> one_64 = {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff:ffff:ffff:ffff",
						 "2001:db8:1:2:abcd::7"};
	const std::vector<std::string> one_v4 = {"192.0.2.7", "::ffff:192.0.2.7"};
	const struct {
		const char *name;
		const std::vector<std::string> &guesses;
		const char *then;
		bool held;
	} cases[] = {
		{"another address of the /64", one_64, "2001:db8:1:2:1234::1", true},
		{"the next /64", one_64, "2001:db8:1:3::1", false},
		{"an IPv4 address in its IPv6 form", one_v4, "::ffff:192.0.2.7", true},
		{"the same in its IPv4 form", one_v4, "192.0.2.7", true},
		{"the next IPv4 address", one_v4, "192.0.2.8", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		limiter l;
		for (uint32_t i = 0; i <= limiter::FREE_PER_ADDRESS; ++i) {
			const std::string &address = c.guesses[i % c.guesses.size()];
			ASSERT_TRUE(checked(l, address, START)) << "answer " << i;
			(void)l.wrong(address, START);
		}
		EXPECT_EQ(!checked(l, c.then, START), c.held);
	}
}

// The first moment from now, to the second, at which an answer from address
// is checked, as a guesser finds it: a wait twice as long each time, then
// halves. Answers that are held back extend no hold, whenever they come.
time_point_ns next_check(limiter &l, const std::string &address, time_point_ns now)
{
	if (checked(l, address, now))
		return now;
	duration_ns wait = NS_PER_SEC;
	while (wait < 2 * limiter::MAX_DELAY && !checked(l, address, now + wait))
		wait *= 2;
	time_point_ns held = now + wait / 2;
	time_point_ns open = now + wait;
	while (open - held > NS_PER_SEC) {
		const time_point_ns middle = held + (open - held) / 2;
		(checked(l, address, middle) ? open : held) = middle;
	}
	return open;
}

// A guesser who tries codes as soon as he may, from one address or a new
// one for every try; when the wait he finds is at least pause_at he stays
// silent for pause more, to be paid back. When his last try went in.
struct guesser {
	bool spread;
	duration_ns pause_at;
	duration_ns pause;
};

time_point_ns guess(limiter &l, const guesser &g, size_t codes, time_point_ns now)
{
	for (size_t n = 0; n < codes; ++n) {
		const std::string address = g.spread ? address_of(n) : "192.0.2.1";
		const time_point_ns open = next_check(l, address, now);
		now = g.pause > 0 && open - now >= g.pause_at ? open + g.pause : open;
		(void)l.wrong(address, now);
	}
	return now;
}

// Every four-digit code takes no less than a month, whichever way the
// guesser goes about it.
TEST(AnswerLimiter, TenThousandCodesTakeMoreThanAMonth)
{
	constexpr duration_ns HALVING = limiter::QUIET_HALVING;
	const struct {
		const char *name;
		guesser g;
	} cases[] = {
		{"one address", {false, 0, 0}},
		{"a new address for every try", {true, 0, 0}},
		{"silent for a halving at a wait of a minute", {true, 60 * NS_PER_SEC, HALVING}},
		{"silent for a halving at a wait of four minutes", {true, 240 * NS_PER_SEC, HALVING}},
		{"silent for a halving at the cap", {true, limiter::MAX_DELAY, HALVING}},
		{"silent for four halvings at the cap", {true, limiter::MAX_DELAY, 4 * HALVING}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		limiter l;
		const duration_ns took = guess(l, c.g, 10000, START) - START;
		EXPECT_GT(took, 31 * NS_PER_DAY) << took / NS_PER_DAY << " days";
	}
}

// After a guessing run, quiet pays the count over all addresses back: a
// technician's slip hours later costs seconds, while one soon after the
// run still costs the cap.
TEST(AnswerLimiter, QuietAfterAGuessingRunMakesASlipCheap)
{
	const struct {
		size_t run;
		duration_ns quiet;
		duration_ns least;
		duration_ns most;
	} cases[] = {
		{1000, 8 * NS_PER_HOUR, 0, 2 * NS_PER_SEC},
		{30, 2 * NS_PER_HOUR, 0, 8 * NS_PER_SEC},
		{1000, 20 * NS_PER_MINUTE, limiter::MAX_DELAY - NS_PER_SEC, limiter::MAX_DELAY},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.run) + " codes, then " + std::to_string(c.quiet / NS_PER_MINUTE) +
			     " minutes quiet");
		limiter l;
		const time_point_ns slip = guess(l, {true, 0, 0}, c.run, START) + c.quiet;
		ASSERT_TRUE(checked(l, "192.0.2.200", slip));
		(void)l.wrong("192.0.2.200", slip);
		const duration_ns waits = next_check(l, "192.0.2.200", slip) - slip;
		EXPECT_GE(waits, c.least) << waits / NS_PER_SEC << " s";
		EXPECT_LE(waits, c.most) << waits / NS_PER_SEC << " s";
	}
}

// Held back is held back whoever answers, and a day without a wrong answer
// lets the counts go.
TEST(AnswerLimiter, TheNoteTellsOfGuessingBeyondSlipsUntilADayIsQuiet)
{
	limiter l;
	for (uint32_t i = 0; i < limiter::FREE_PER_ADDRESS; ++i)
		EXPECT_FALSE(l.wrong("192.0.2.1", START));
	EXPECT_EQ(l.describe(START), "") << "a technician's slips are no guessing";
	EXPECT_TRUE(l.wrong("192.0.2.1", START));
	EXPECT_FALSE(checked(l, "192.0.2.1", START));
	EXPECT_TRUE(checked(l, "192.0.2.2", START)) << "one address's hold is its own";
	const std::string note = l.describe(START);
	EXPECT_NE(note.find("being guessed: 6 wrong answers and 1 held back"), std::string::npos) << note;
	EXPECT_NE(note.find("the last from 192.0.2.1"), std::string::npos) << note;
	EXPECT_TRUE(checked(l, "192.0.2.1", START + limiter::FIRST_DELAY)) << "the delay has run out";

	// Past the overall allowance everybody waits, a new address too.
	for (uint32_t i = 0; i < limiter::FREE_OVERALL; ++i)
		(void)l.wrong(address_of(i), START + limiter::FIRST_DELAY);
	EXPECT_FALSE(checked(l, "192.0.2.99", START + limiter::FIRST_DELAY));
	const std::string held = l.describe(START + limiter::FIRST_DELAY);
	EXPECT_NE(held.find(" s more."), std::string::npos) << held;
	EXPECT_NE(held.find("the last from " + address_of(limiter::FREE_OVERALL - 1) + "."), std::string::npos)
		<< "held back, never wrong: " << held;

	const time_point_ns quiet = START + limiter::FIRST_DELAY + limiter::FORGET_AFTER;
	EXPECT_EQ(l.describe(quiet), "");
	for (uint32_t i = 0; i < limiter::FREE_PER_ADDRESS; ++i) {
		EXPECT_TRUE(checked(l, "192.0.2.1", quiet)) << i;
		EXPECT_FALSE(l.wrong("192.0.2.1", quiet)) << i;
	}
}

// One warning per address in an interval, and no more than a few over all
// addresses: a flood of new ones does not flood the log. Only addresses that
// gave wrong answers are warned of: the others cannot use the warnings up.
TEST(AnswerLimiter, WarnsOncePerAddressAndIntervalWithinABound)
{
	limiter l;
	std::vector<std::string> warned;
	const auto answer = [&](const std::string &address) {
		std::optional<guess_warning> warning;
		if (l.may_check(address, START, warning))
			warning = l.wrong(address, START);
		if (warning)
			warned.push_back(warning->address);
	};
	for (uint32_t i = 0; i <= limiter::FREE_OVERALL; ++i)
		answer(address_of(i));
	ASSERT_EQ(warned, std::vector<std::string>{address_of(limiter::FREE_OVERALL)}) << "the answer that set the hold";
	for (size_t i = 0; i < 1000; ++i)
		answer("192.0.2." + std::to_string(1 + i % 200));
	EXPECT_EQ(warned, std::vector<std::string>{address_of(limiter::FREE_OVERALL)}) << "held back, never wrong";
	for (int round = 0; round < 3; ++round)
		for (uint32_t i = 0; i <= limiter::FREE_OVERALL; ++i)
			answer(address_of(i));
	std::vector<std::string> expected{address_of(limiter::FREE_OVERALL)};
	for (uint32_t i = 0; expected.size() < limiter::MAX_WARNINGS; ++i)
		expected.push_back(address_of(i));
	EXPECT_EQ(warned, expected);
}

} // namespace
} // namespace qarn
