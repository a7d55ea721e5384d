#pragma once

// The playback module as the application runs it: the "playback" thread
// with its own loop, ticking when the last tick said the next is due.

#include "qarn/playback/playback.h"
#include "qarn/socket/select.h"
#include "util/qarn_thread.h"

#include <memory>

namespace qarn {

class qarn_deadline_timer;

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
	void bring_tick_forward() noexcept override;

private:
	void process_work();
	// Playback thread: the tick after in, or none once the loop is to end.
	void arm_tick(duration_ns in);
	void on_tick(const ret_t &result);
	// Playback thread: a tick at once unless one is due within a TICK.
	void tick_soon();
	// Waits at most join_limit_ for the thread to end; whether it did.
	bool wait_for_thread_end() const;

	qarn_select loop_;
	qarn_thread thread_;
	std::shared_ptr<qarn_deadline_timer> timer_;
	std::atomic<bool> thread_ended_{false};
	// A job that brings the tick forward is on its way to the loop.
	std::atomic<bool> tick_kick_posted_{false};
	duration_ns join_limit_ = WAIT_LIMIT + NS_PER_SEC;
};

extern const qarn_module_descriptor playback_module_descriptor;

} // namespace qarn
