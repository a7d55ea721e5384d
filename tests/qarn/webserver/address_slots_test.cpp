#include "qarn/webserver/address_slots.h"

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

// One slot an address; what a take on another thread got, once it returned
// (at most 10 s).
std::optional<bool> taken_within(std::future<bool> &take)
{
	if (take.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
		return std::nullopt;
	return take.get();
}

TEST(AddressSlots, ARequestFindingItsSlotsTakenWaitsOnlyForAReplyGoingOut)
{
	qarn_address_slots slots(1, 60 * NS_PER_SEC);
	std::optional<qarn_address_slots::ticket> first(slots.take("127.0.0.2"));
	ASSERT_TRUE(*first);
	EXPECT_TRUE(slots.take("127.0.0.3")) << "each address has its own";
	auto refused = std::async(std::launch::async, [&] { return bool(slots.take("127.0.0.2")); });
	EXPECT_EQ(taken_within(refused), false) << "nothing goes out: refused at once";

	first->sending();
	auto a = std::async(std::launch::async, [&] { return bool(slots.take("127.0.0.2")); });
	auto b = std::async(std::launch::async, [&] { return bool(slots.take("127.0.0.2")); });
	// One waits for the reply's slot; the other, with no slot more going
	// out, is refused at once.
	for (int i = 0; i < 1000 && a.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
			b.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
	     ++i) {
	}
	auto &done = a.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ? a : b;
	auto &waiting = &done == &a ? b : a;
	EXPECT_EQ(taken_within(done), false);
	first.reset();
	EXPECT_EQ(taken_within(waiting), true) << "the slot passed to the next request";
}

TEST(AddressSlots, AReplyThatNeverGoesOutIsWaitedForNoLongerThanTheHandover)
{
	qarn_address_slots slots(1, 20 * NS_PER_MS);
	qarn_address_slots::ticket first = slots.take("127.0.0.2");
	first.sending();
	auto next = std::async(std::launch::async, [&] { return bool(slots.take("127.0.0.2")); });
	EXPECT_EQ(taken_within(next), false);
}

} // namespace
} // namespace qarn::test
