#pragma once

// Thread roles and lock contracts, checked where an operation states them.
// The checks are compiled in where NDEBUG is not defined (the sanitizer
// build) and cost nothing in release; a broken one is a panic.

#include "util/ffl.h"

#include <cstdint>

namespace qarn {

// The threads an operation may be documented for. A loop bound to its
// thread names that thread's role (qarn_select::init); a test that plays a
// role on its own thread takes it with a thread_role_scope.
enum class thread_role : uint8_t {
	NONE = 0,
	APPLICATION = 1,
	PLAYBACK = 2,
};

const char *thread_role_name(thread_role role) noexcept;

// Roles are counted per thread: two loops of one role on a thread (two
// applications in a test, one after the other) leave it in turn.
void enter_thread_role(thread_role role) noexcept;
void leave_thread_role(thread_role role) noexcept;
bool in_thread_role(thread_role role) noexcept;

// The calling thread holds the role while the scope lives.
class thread_role_scope {
public:
	explicit thread_role_scope(thread_role role) noexcept : role_(role) { enter_thread_role(role_); }
	~thread_role_scope() { leave_thread_role(role_); }
	thread_role_scope(const thread_role_scope &) = delete;
	thread_role_scope &operator=(const thread_role_scope &) = delete;

private:
	const thread_role role_;
};

// The timeline locks (the window locks of the timeline and its future) the
// calling thread holds, counted by the locks themselves. Work under them
// never waits on another thread: a blocking wait checks this count.
void note_timeline_lock_taken() noexcept;
void note_timeline_lock_released() noexcept;
int32_t timeline_locks_held() noexcept;

[[noreturn]] void thread_contract_broken(const char *what, qarn_ffl ffl);
[[noreturn]] void thread_role_broken(thread_role role, qarn_ffl ffl);

} // namespace qarn

#ifdef NDEBUG
#define QARN_THREAD_CHECKS 0
#define QARN_ASSERT_THREAD(role) ((void)0)
#define QARN_ASSERT_CONTRACT(condition, what) ((void)0)
#define QARN_ASSERT_MAY_BLOCK() ((void)0)
#else
#define QARN_THREAD_CHECKS 1
// The calling thread holds the role (thread_role::APPLICATION, ...).
#define QARN_ASSERT_THREAD(role)                                                                                       \
	(::qarn::in_thread_role(role) ? (void)0 : ::qarn::thread_role_broken((role), QARN_FFL))
// A lock contract: condition (a held-lock check) holds at the call.
#define QARN_ASSERT_CONTRACT(condition, what)                                                                          \
	((condition) ? (void)0 : ::qarn::thread_contract_broken((what), QARN_FFL))
// A wait on another thread: never under a timeline lock.
#define QARN_ASSERT_MAY_BLOCK()                                                                                        \
	(::qarn::timeline_locks_held() == 0 ? (void)0                                                                  \
					     : ::qarn::thread_contract_broken("a blocking wait under the timeline lock", \
									      QARN_FFL))
#endif

#define QARN_ASSERT_APPLICATION_THREAD() QARN_ASSERT_THREAD(::qarn::thread_role::APPLICATION)
#define QARN_ASSERT_PLAYBACK_THREAD() QARN_ASSERT_THREAD(::qarn::thread_role::PLAYBACK)
