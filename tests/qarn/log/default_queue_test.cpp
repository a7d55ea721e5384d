// The default logger's queue as a hand-over to the host takes it: at once,
// while others keep writing, and with each loss told once.

#include "qarn/log/basic_log_ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qarn {
namespace {

constexpr uint64_t RECORD_BYTES = log_entry::BASE_BYTES + 1;

bool write_one(basic_log_ctx &queue)
{
	auto entry = std::make_unique<log_entry>();
	entry->append("x");
	queue.log(entry);
	return entry == nullptr;
}

// A writer that never pauses cannot hold the taker: it gets at most what
// the queue can hold, and what is written afterwards stays for the next.
TEST(DefaultQueue, TakingEndsWhileAnotherThreadKeepsWriting)
{
	constexpr uint64_t CAP = 50;
	basic_log_ctx queue(CAP * RECORD_BYTES);
	std::atomic<bool> stop{false};
	std::atomic<int64_t> written{0};
	std::thread writer([&] {
		for (int i = 0; i < 5'000'000 && !stop.load(); ++i)
			if (write_one(queue))
				written.fetch_add(1);
	});
	for (int spins = 0; written.load() < static_cast<int64_t>(CAP) && spins < 10'000'000; ++spins)
		std::this_thread::yield();
	const size_t taken = queue.take_queued().size();
	stop.store(true);
	writer.join();
	EXPECT_GT(taken, 0u);
	EXPECT_LE(taken, CAP);
	EXPECT_EQ(static_cast<int64_t>(taken + queue.take_queued().size()), written.load());
	EXPECT_EQ(queue.get_queued_bytes(), 0u);
}

TEST(DefaultQueue, EachLossIsToldOnce)
{
	basic_log_ctx queue(2 * RECORD_BYTES);
	for (int i = 0; i < 5; ++i)
		write_one(queue);
	EXPECT_EQ(queue.take_unreported_drops(), 3u);
	EXPECT_EQ(queue.take_unreported_drops(), 0u);
	write_one(queue);
	EXPECT_EQ(queue.take_queued().size(), 2u);
	EXPECT_EQ(queue.take_unreported_drops(), 1u);
	EXPECT_EQ(queue.get_dropped_count(), 4u);
}

} // namespace
} // namespace qarn
