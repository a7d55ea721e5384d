#pragma once

// A loop driven by a thread of its own until destroyed, as the application
// and playback threads drive theirs.

#include "qarn/log/log.h"
#include "qarn/socket/select.h"
#include "util/clock.h"

#include <atomic>
#include <future>
#include <thread>

namespace qarn::bench {

// One step of a loop that a benchmark drives; a failure is logged.
inline void run_step(qarn_select &loop, duration_ns timeout = 10 * NS_PER_MS)
{
	if (ret_t ran = loop.run_for(timeout))
		QARN_LOG_RET(ran, LOG_SELECT, log_severity::ERROR);
}

class running_loop {
public:
	running_loop()
	{
		std::promise<void> started;
		thread_ = std::thread([this, &started] {
			loop.init();
			started.set_value();
			while (!stop_.load(std::memory_order_relaxed))
				run_step(loop);
			loop.dispose();
			while (loop.get_runnable_count() > 0)
				run_step(loop);
		});
		started.get_future().wait();
	}
	~running_loop()
	{
		stop_ = true;
		thread_.join();
	}
	running_loop(const running_loop &) = delete;
	running_loop &operator=(const running_loop &) = delete;

	qarn_select loop;

private:
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

} // namespace qarn::bench
