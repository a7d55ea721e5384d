#include "qarn/playback/playback_impl.h"

#include "qarn/app.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/engine_core/kelvane_engine.h"
#include "qarn/log/log.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/timeline/timeline_interface.h"
#include "util/panic.h"
#include "util/thread_name.h"
#include "util/thread_role.h"
#include "util/time.h"

namespace qarn {

qarn_playback_impl::~qarn_playback_impl()
{
	// A module that never ran its shutdown (a failed start) still must not
	// leave a joinable thread behind.
	exit_playback_loop_.store(true);
	if (!thread_.joinable())
		return;
	if (!wait_for_thread_end())
		// Freeing what a running thread uses would corrupt memory at its
		// next step: ending the process is the safe way out.
		QARN_PANIC("The playback thread did not end, the module cannot be freed");
	thread_.join();
}

bool qarn_playback_impl::wait_for_thread_end() const
{
	const time_point_ns deadline = steady_now() + join_limit_;
	while (!thread_ended_.load() && steady_now() < deadline)
		qarn_sleep(TICK);
	return thread_ended_.load();
}

ret_t qarn_playback_impl::qarn_post_init(qarn_application *)
{
	QARN_ASSERT_APPLICATION_THREAD();
	exit_playback_loop_.store(false);
	playback_loop_started_.store(true);
	playback_loop_running_.store(false);
	playback_loop_finished_.store(false);
	thread_ = qarn_thread("playback", [this] { process_work(); });
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Waiting for playback thread to come online");
	// The thread only builds its loop and the DSP chain before it is
	// online; a start that hangs must not hold the application forever.
	const time_point_ns deadline = steady_now() + WAIT_LIMIT;
	while (!playback_loop_running_.load() && !exit_playback_loop_.load()) {
		if (steady_now() > deadline)
			return QARN_RET(FAIL_TIMEOUT, "the playback thread did not come online");
		qarn_sleep(TICK);
	}
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Playback thread is now online");
	return {};
}

ret_t qarn_playback_impl::qarn_shutdown(qarn_application *app)
{
	QARN_ASSERT_APPLICATION_THREAD();
	QARN_LOG_FAILURE(qarn_playback::qarn_shutdown(app), LOG_CORVO, log_severity::WARN);
	if (!playback_loop_started_.load()) {
		loop_.dispose();
		return {};
	}
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Joining playback thread");
	exit_playback_loop_.store(true);
	// An idle thread would see the flag only at its next tick.
	bring_tick_forward();
	if (!thread_.joinable())
		return {};
	// Every job the thread may still run is bounded (the longest, the test
	// stall, by a few seconds); a thread still busy after that is stuck, and
	// a join would hold the application's shutdown with it.
	if (!wait_for_thread_end()) {
		QARN_LOG(LOG_PLAYBACK, log_severity::ERROR)
			.append_cstr("Playback thread did not end in time, not joining it");
		return QARN_RET(FAIL_TIMEOUT, "the playback thread did not end in %s",
				format_duration_seconds(join_limit_));
	}
	thread_.join();
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Playback thread joined");
	return {};
}

void qarn_playback_impl::process_work()
{
	loop_.init(thread_role::PLAYBACK);
	timer_ = make_deadline_timer(loop_, "process_work", QARN_FFL);
	arm_tick(TICK);
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE).append_cstr("Playback thread started");
	set_thread_priority(-5);
	if (dsp_ != nullptr)
		QARN_LOG_FAILURE(dsp_->setup_nodes([this](int32_t volume) { on_output_volume(volume); }), LOG_CORVO,
			     log_severity::ERROR);
	playback_loop_running_.store(true);

	while (!loop_.is_empty())
		QARN_LOG_FAILURE(loop_.run_for(100 * NS_PER_MS), LOG_CORVO, log_severity::ERROR);

	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
		.append_cstr("Begin locking timeline to finish the timeline job queues after playback iteration loop.");
	if (const window_lock lock = lock_timeline_for(-1))
		run_timeline_jobs();
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE)
		.append_cstr("End locking timeline to finish the timeline job queues after playback iteration loop.");
	playback_loop_finished_.store(true);
	reset_engine();
	if (dsp_ != nullptr)
		dsp_->release_chain_thread();
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE).append_cstr("Playback thread ended");
	loop_.dispose();
	// A job posted after the loop's last pass and before the dispose refused
	// further ones (a module's shutdown call into the DSP chain) still runs,
	// here on its own thread, instead of leaving its caller to time out.
	loop_.poll();
	timer_.reset();
	// The last touch of the module: after it the thread may be joined.
	thread_ended_.store(true);
}

void qarn_playback_impl::arm_tick(duration_ns in)
{
	if (exit_playback_loop_.load()) {
		// Without an armed timer the loop empties and the thread ends.
		timer_->cancel();
		return;
	}
	timer_->async_wait_after(in, [this](const ret_t &result) { on_tick(result); });
}

void qarn_playback_impl::on_tick(const ret_t &result)
{
	if (result)
		return;
	if (!exit_playback_loop_.load())
		loop_iteration(qarn_now());
	arm_tick(next_tick_in());
}

void qarn_playback_impl::tick_soon()
{
	if (!timer_ || timer_->pending_expiry() <= steady_now() + TICK)
		return;
	arm_tick(0);
}

void qarn_playback_impl::bring_tick_forward() noexcept
{
	if (loop_.is_executing_thread()) {
		tick_soon();
		return;
	}
	if (tick_kick_posted_.exchange(true))
		return;
	// A loop already disposed ticks no more: nothing to bring forward.
	(void)loop_.post(
		[this] {
			tick_kick_posted_.store(false);
			tick_soon();
		},
		QARN_FFL);
}

ret_t qarn_playback_impl::post_job(job_fn job, qarn_ffl where)
{
	return loop_.post(
		[this, job = std::move(job), where]() mutable {
			if (ret_t r = job()) {
				ret_t failed = qarn_make_ret(ret_code(r), where, "Post job failed");
				QARN_LOG_FAILURE(ret_chain(r, std::move(failed)), LOG_CORVO, log_severity::ERROR);
			}
			// What a job changed is acted on at once, not after an idle wait.
			tick_soon();
		},
		where);
}

ret_t qarn_playback_impl::post_job_and_wait(job_fn job)
{
	if (loop_.is_executing_thread())
		return QARN_RET(FAIL_UNSUPPORTED, "post_job_and_wait on the playback thread");
	QARN_ASSERT_MAY_BLOCK();
	return loop_.post_and_wait_with_timeout(
		[this, job = std::move(job)]() mutable {
			ret_t r = job();
			tick_soon();
			return r;
		},
		QARN_FFL, WAIT_LIMIT);
}

json_ptr qarn_playback_impl::state_to_json()
{
	json_ptr out = qarn_playback::state_to_json();
	json_object_object_add(out.get(), "select", loop_.to_json().release());
	return out;
}

std::unique_ptr<qarn_engine_interface> qarn_playback_impl::create_engine(int32_t provider)
{
	switch (static_cast<content_provider_id>(provider)) {
	case content_provider_id::KELVANE:
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Enabling KV player engine interface");
		return qarn_engine_kelvane::create(engine_peers{app_, diskcache_, monitor_, requests_}, loop_);
	case content_provider_id::ZIDU_ZODADODI:
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Enabling PN Ogg engine interface");
		QARN_LOG(LOG_PLAYBACK, log_severity::ERROR).append_cstr("Corvo is not compiled with pn support");
		return nullptr;
	case content_provider_id::VADURID:
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Enabling Vadurid engine interface");
		QARN_LOG(LOG_PLAYBACK, log_severity::ERROR).append_cstr("Corvo is not compiled with vadurid support");
		return nullptr;
	default:
		return nullptr;
	}
}

namespace {

ret_t make_playback(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_playback_impl>();
	return {};
}

} // namespace

const qarn_module_descriptor playback_module_descriptor{"playback", MODULE_PLAYBACK, make_playback};

} // namespace qarn
