#include "util/thread_name.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace qarn {
namespace {

// Process-wide hook for embedders; nothing in the library installs one.
const std::function<void()> exit_callback;

// The kernel keeps 15 bytes of a name and its terminator.
constexpr size_t max_thread_name = 15;

// The name this thread gave itself, kept so that a log record or a result
// does not pay a system call to learn it. Empty until the thread is named
// here: a thread of the host may be named by other means at any time.
thread_local std::string named_as;

} // namespace

std::string get_thread_name()
{
	if (!named_as.empty())
		return named_as;
	char name[max_thread_name + 1] = {};
	if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
		return {};
	return name;
}

void set_thread_name(const std::string &name)
{
	// The trace recorder is not part of this build; it would record here.
	set_os_thread_name(name);
}

void set_os_thread_name(const std::string &name)
{
	if (prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) != 0)
		return;
	// What the kernel now holds: the text up to a NUL, cut to its limit.
	named_as.assign(name.c_str(), std::min(std::strlen(name.c_str()), max_thread_name));
}

void set_thread_priority(int)
{
}

void thread_exit_hook(bool library_thread_ending)
{
	if (!library_thread_ending)
		return;
	if (exit_callback)
		exit_callback();
}

} // namespace qarn
