#include "util/thread_name.h"

#include <sys/prctl.h>

#include <functional>

namespace qarn {
namespace {

// Process-wide hook for embedders; nothing in the library installs one.
const std::function<void()> exit_callback;

} // namespace

std::string get_thread_name()
{
	char name[16] = {};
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
	prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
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
