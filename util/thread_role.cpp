/*
 * Counts, per thread, the roles a thread has taken and the timeline locks it holds, and panics
 * with a message when a stated contract is broken. The counters are thread_local, so they need no
 * locking and tell a thread only about itself.
 */
#include "util/thread_role.h"

#include "util/panic.h"

#include <array>
#include <string>

namespace qarn {
namespace {

constexpr size_t ROLE_COUNT = 3;

thread_local std::array<int32_t, ROLE_COUNT> thread_roles_held{};
thread_local int32_t thread_timeline_locks = 0;

// A value outside the enum falls back to slot 0, so it cannot index past the array.
size_t role_index(thread_role role) noexcept
{
	const auto index = static_cast<size_t>(role);
	return index < ROLE_COUNT ? index : 0;
}

} // namespace

const char *thread_role_name(thread_role role) noexcept
{
	switch (role) {
	case thread_role::APPLICATION:
		return "application";
	case thread_role::PLAYBACK:
		return "playback";
	case thread_role::NONE:
		break;
	}
	return "none";
}

void enter_thread_role(thread_role role) noexcept
{
	if (role != thread_role::NONE)
		++thread_roles_held[role_index(role)];
}

// A leave without a matching enter is ignored, so the count stays non-negative. After two enters,
// one leave still holds the role.
void leave_thread_role(thread_role role) noexcept
{
	if (role != thread_role::NONE && thread_roles_held[role_index(role)] > 0)
		--thread_roles_held[role_index(role)];
}

bool in_thread_role(thread_role role) noexcept
{
	return role != thread_role::NONE && thread_roles_held[role_index(role)] > 0;
}

void note_timeline_lock_taken() noexcept
{
	++thread_timeline_locks;
}

void note_timeline_lock_released() noexcept
{
	--thread_timeline_locks;
}

int32_t timeline_locks_held() noexcept
{
	return thread_timeline_locks;
}

void thread_contract_broken(const char *what, qarn_ffl ffl)
{
	qarn_panic(ffl, std::string("Thread contract broken: ") + what);
}

void thread_role_broken(thread_role role, qarn_ffl ffl)
{
	qarn_panic(ffl, std::string("Thread contract broken: not on the ") + thread_role_name(role) + " thread");
}

} // namespace qarn
