/*
 * Wraps the body so that the name is set first and the exit hook runs only after a normal return.
 */
#include "util/qarn_thread.h"

#include "util/thread_name.h"

namespace qarn {

qarn_thread::qarn_thread(std::string name, std::function<void()> body)
	: thread_([name = std::move(name), body = std::move(body)] {
		  set_thread_name(name);
		  body();
		  thread_exit_hook(true);
	  })
{
}

} // namespace qarn
