#pragma once

// The playback module as the application runs it: the "playback" thread
// with its own loop, ticking every 10 ms.

#include "qarn/playback/playback.h"
#include "qarn/socket/select.h"
#include "util/qarn_thread.h"

#include <memory>

namespace qarn {

class qarn_interval_timer;

class qarn_playback_impl : public qarn_playback {
public:
	qarn_playback_impl() = default;
	~qarn_playback_impl() override;

	[[nodiscard]] ret_t qarn_post_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;

	[[nodiscard]] ret_t post_job(job_fn job, qarn_ffl where) override;
	[[nodiscard]] ret_t post_job_and_wait(job_fn job) override;
	json_ptr state_to_json() override;

	bool is_playback_thread() const noexcept { return loop_.is_executing_thread(); }
	// How long the shutdown waits for the thread to end before it gives up
	// on the join; tests shorten it.
	void set_join_limit(duration_ns limit) noexcept { join_limit_ = limit; }

protected:
	std::unique_ptr<qarn_engine_interface> create_engine(int32_t provider) override;

private:
	void process_work();
	// Waits at most join_limit_ for the thread to end; whether it did.
	bool wait_for_thread_end() const;

	qarn_select loop_;
	qarn_thread thread_;
	std::shared_ptr<qarn_interval_timer> timer_;
	std::atomic<bool> thread_ended_{false};
	duration_ns join_limit_ = WAIT_LIMIT + NS_PER_SEC;
};

extern const qarn_module_descriptor playback_module_descriptor;

} // namespace qarn
