#pragma once

// A playback module as the push channel sees it: the volume and position
// the test sets, and a playback thread of its own that runs posted jobs in
// order (each run on a thread holding the playback role).

#include "qarn/playback_interface.h"
#include "util/thread_role.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qarn::test {

class fake_player final : public qarn_playback_interface {
public:
	fake_player() : qarn_playback_interface(MODULE_PLAYBACK, "playback"), worker_([this] { run(); }) {}
	~fake_player() override
	{
		{
			const std::lock_guard lock(mutex_);
			stopping_ = true;
		}
		wake_.notify_all();
		worker_.join();
	}

	bool is_expecting_playback() override { return true; }
	ret_t check_alive(time_point_ns, duration_ns) override { return {}; }
	int32_t get_current_play_pos() override { return -1; }
	ret_t post_playback_job(select_job job, qarn_ffl) override
	{
		{
			const std::lock_guard lock(mutex_);
			jobs_.push_back(std::move(job));
		}
		wake_.notify_all();
		return {};
	}
	bool is_playing() override { return true; }
	ret_t set_paused(bool, qarn_ffl) override { return {}; }
	double get_position_in_entry() override { return position.load(); }
	int32_t get_volume() const noexcept override { return volume.load(); }

	// Jobs run so far.
	int jobs_run() const { return ran_.load(); }

	std::atomic<double> position{0.0};
	std::atomic<int32_t> volume{0};

private:
	void run()
	{
		const thread_role_scope role(thread_role::PLAYBACK);
		std::unique_lock lock(mutex_);
		for (;;) {
			wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
			if (jobs_.empty())
				return;
			select_job job = std::move(jobs_.front());
			jobs_.pop_front();
			lock.unlock();
			job();
			++ran_;
			lock.lock();
		}
	}

	std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<select_job> jobs_;
	bool stopping_ = false;
	std::atomic<int> ran_{0};
	std::thread worker_;
};

inline ret_t make_fake_player(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<fake_player>();
	return {};
}

} // namespace qarn::test
