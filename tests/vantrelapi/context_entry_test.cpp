// A host thread leaves an entry while another frees the context: free
// deletes the context as soon as it sees no entry inside, so the leaving
// thread must be done with it (the count and its signal both) by then.
//
// The signal runs in the C++ library, where no sanitizer sees a freed
// condition variable, so this program puts itself in front of the signal
// (pthread_cond_broadcast, found before the C library's): on the context
// being watched it lingers, giving a free that does not wait for the
// signal the time to end, and counts the signals that a free outran, each
// one a signal on a deleted condition variable.

#include "vantrelapi/vantrel_context.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<const void *> watched_signal{nullptr};
std::atomic<bool> watched_freed{false};
std::atomic<int> signals_after_free{0};

} // namespace

extern "C" int pthread_cond_broadcast(pthread_cond_t *cond)
{
	using broadcast_fn = int (*)(pthread_cond_t *);
	static const auto next = reinterpret_cast<broadcast_fn>(::dlsym(RTLD_NEXT, "pthread_cond_broadcast"));
	if (cond == watched_signal.load()) {
		for (int i = 0; i < 1000 && !watched_freed.load(); ++i)
			std::this_thread::yield();
		if (watched_freed.load())
			signals_after_free.fetch_add(1);
	}
	return next(cond);
}

namespace qarn::test {
namespace {

constexpr int ROUNDS = 20;

// One round: a started context whose engine thread has ended, an entry
// inside it on another thread, and a free that begins as soon as the count
// shows the entry gone, as a free that looked just then would.
void free_while_an_entry_leaves()
{
	auto *context = new vantrel;
	context->started.store(1);
	context->thread_ended = true;
	watched_freed.store(false);
	watched_signal.store(context->state_changed.native_handle());
	std::atomic<bool> inside{false};
	std::atomic<bool> go{false};
	std::thread leaving([&] {
		const context_entry entry(context);
		inside.store(true);
		while (!go.load())
			std::this_thread::yield();
	});
	while (!inside.load())
		std::this_thread::yield();
	go.store(true);
	for (;;) {
		{
			const std::lock_guard lock(context->state_mutex);
			if (context->entries_inside == 0)
				break;
		}
		std::this_thread::yield();
	}
	free_context(context);
	watched_freed.store(true);
	leaving.join();
	watched_signal.store(nullptr);
}

TEST(ContextEntry, AFreeWhileAnEntryLeavesDeletesTheContextOnlyOnceTheEntryIsDone)
{
	signals_after_free.store(0);
	for (int i = 0; i < ROUNDS; ++i)
		free_while_an_entry_leaves();
	EXPECT_EQ(signals_after_free.load(), 0) << "of " << ROUNDS << " rounds";
}

} // namespace
} // namespace qarn::test
