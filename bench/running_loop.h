#pragma once

// A loop driven by a thread of its own until destroyed, as the application
// and playback threads drive theirs.

#include "qarn/socket/select.h"
#include "util/clock.h"

#include <atomic>
#include <future>
#include <thread>

namespace qarn::bench {

class running_loop {
public:
	running_loop()
	{
		std::promise<void> started;
		thread_ = std::thread([this, &started] {
			loop.init();
			started.set_value();
			while (!stop_.load(std::memory_order_relaxed))
				loop.run_for(10 * NS_PER_MS);
			loop.dispose();
			while (loop.get_runnable_count() > 0)
				loop.run_for(10 * NS_PER_MS);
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
