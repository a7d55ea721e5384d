// The lock between the host's entries and the engine thread: once the
// engine thread waits for it, no new entry gets in ahead of it, however the
// entries overlap.

#include "vantrelapi/vantrel_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace qarn {
namespace {

using context_lock = decltype(std::declval<vantrel &>().services_mutex);

TEST(ServicesLock, AWaitingWriterGoesBeforeNewReaders)
{
	context_lock lock;
	lock.lock_shared();
	std::atomic<bool> written{false};
	std::thread engine([&] {
		const std::unique_lock writer(lock);
		written.store(true);
	});
	// Once the writer waits, a new reader is turned away.
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	bool turned_away = false;
	while (!turned_away && std::chrono::steady_clock::now() < give_up) {
		turned_away = !lock.try_lock_shared();
		if (!turned_away)
			lock.unlock_shared();
		std::this_thread::yield();
	}
	EXPECT_TRUE(turned_away);
	EXPECT_FALSE(written.load());
	lock.unlock_shared();
	engine.join();
	EXPECT_TRUE(written.load());
	ASSERT_TRUE(lock.try_lock_shared());
	EXPECT_TRUE(lock.try_lock_shared()) << "readers share it again";
	EXPECT_FALSE(lock.try_lock());
	lock.unlock_shared();
	lock.unlock_shared();
	EXPECT_TRUE(lock.try_lock());
	lock.unlock();
}

} // namespace
} // namespace qarn
