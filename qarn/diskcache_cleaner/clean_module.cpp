/*
 * Runs the cleaner as a periodic task and offers wiping and single deletions as commands. A run
 * checks that the cache can be cleaned, makes a job and drives it in slices: clean_timeslice does
 * one step and arms the deadline timer for the next, until the job is done, fails or outlasts its
 * limit. The outcome then travels through chained promises to the task. Commands use the same job_
 * slot but finish within the call. The timer is made when a session loads, and a run without it
 * fails.
 */
#include "qarn/diskcache_cleaner/clean_module.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_interface.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"

#include <array>

namespace qarn {
namespace {

constexpr duration_ns PERIOD = 120 * NS_PER_SEC;
constexpr duration_ns FIRST_RUN = 60 * NS_PER_SEC;
constexpr duration_ns REQUESTED_RUN = 10 * NS_PER_SEC;
// The codes run() returns when the cache is absent, disabled or read only. The task definition
// gets a bare pointer to them, so the array needs static storage.
constexpr std::array<ret_code_t, 2> IGNORED_CODES = {FAIL_READ_ONLY, FAIL_UNAVAILABLE};

ret_t make_clean_mod(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_clean_mod>();
	return {};
}

} // namespace

const qarn_module_descriptor clean_module_descriptor{"clean", MODULE_CLEAN, make_clean_mod};

qarn_clean_mod::qarn_clean_mod() : qarn_module_instance(MODULE_CLEAN, "clean")
{
	clean_task_ = make_task_def(
		TASK_NAME, PERIOD, PERIOD,
		[this](qarn_task_interface *task, qarn_promise *promise, time_point_ns now) {
			// A run that hit a limit goes on at once instead of after the period.
			auto *limited = new qarn_promise_fnc_child(
				promise,
				[task](qarn_promise *, ret_t result) {
					// Other results pass through unchanged. For FAIL_LIMIT both delays become 0
					// and the code is taken out, so that reaching the limit does not by itself
					// make the run a failure.
					if (!ret_has_code(result, FAIL_LIMIT))
						return result;
					task->set_next_delays(0, 0);
					return ret_drop_code(std::move(result), FAIL_LIMIT);
				},
				QARN_FFL);
			// run() either fails at once or hangs a child on limited that brings the outcome, so
			// an empty result here does not yet mean success.
			limited->resolve(run(limited, now));
			return ret_t{};
		},
		DEVICE_ERROR_DISKCACHE_CLEAN, 0, IGNORED_CODES.data(), IGNORED_CODES.size());
}

// The callback of a waiting slice holds this, so the wait is cancelled before the module goes.
qarn_clean_mod::~qarn_clean_mod()
{
	if (timer_)
		timer_->cancel();
}

// Peers that are not found stay null; run, wipe and the manual deletion test for the two they
// cannot do without. The task is registered before it is scheduled by name, and a failure to
// schedule is logged without failing the init.
ret_t qarn_clean_mod::qarn_init(qarn_application *app)
{
	peers_.app = app;
	peers_.diskcache = app->find<qarn_diskcache_interface>();
	peers_.track_db = app->find<qarn_track_db_interface>();
	peers_.timeline = app->find<qarn_timeline_interface>();
	peers_.playback = app->find<qarn_playback_interface>();
	peers_.prefetch = app->find<qarn_prefetch_interface>();
	peers_.future = app->find<qarn_scheduler_interface>();
	peers_.metrics = app->find<qarn_metric_collector_interface>();
	task_manager_ = app->find<qarn_task_manager_interface>();
	if (task_manager_) {
		task_manager_->register_task(clean_task_);
		if (ret_t ret = task_manager_->run_in_if_not_failed(TASK_NAME, FIRST_RUN, QARN_FFL))
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
	}
	register_commands(app->find<qarn_cmd_interface>());
	return {};
}

ret_t qarn_clean_mod::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	switch (event.type) {
	case L_SESSION_LOADED:
		// The timer of an earlier session is cancelled before its replacement is made.
		if (timer_)
			timer_->cancel();
		timer_ = make_deadline_timer(app->get_loop(), "clean timer", QARN_FFL);
		return {};
	case PLAYBACK_SOURCE_CHANGED:
		if (!task_manager_)
			return {};
		return task_manager_->run_in_if_not_failed(TASK_NAME, FIRST_RUN, QARN_FFL);
	default:
		return {};
	}
}

void qarn_clean_mod::request_clean()
{
	if (!task_manager_)
		return;
	if (ret_t ret = task_manager_->run_in_if_not_failed(TASK_NAME, REQUESTED_RUN, QARN_FFL))
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::ERROR);
}

std::unique_ptr<qarn_clean> qarn_clean_mod::make_job(bool dry_run) const
{
	return std::make_unique<qarn_clean>(peers_, dry_run);
}

ret_t qarn_clean_mod::wipe(bool dry_run, bool wipe_images)
{
	if (!peers_.diskcache || !peers_.track_db)
		return QARN_RET(FAIL_UNINITIALIZED, "Cleaner has no disk cache or track database");
	job_ = make_job(dry_run);
	job_started_ = steady_now();
	return job_->wipe(wipe_images);
}

ret_t qarn_clean_mod::delete_cache_file(const std::string &file_name)
{
	if (file_name.empty())
		return QARN_RET(FAIL_PARAM, "Need a cache filename in order to delete");
	if (!peers_.diskcache || !peers_.track_db)
		return QARN_RET(FAIL_UNINITIALIZED, "Cleaner has no disk cache or track database");
	// Only a bare cache file name: the file is then where the cache puts it,
	// inside its directory, whatever the text held.
	const diskcache_name name(file_name);
	if (!name.is_valid() || name.filename() != file_name)
		return QARN_RET(FAIL_PARAM, "'%s' is not a cache file name", file_name);
	job_ = make_job(false);
	job_started_ = steady_now();
	// The offline mark is cleared only after the deletion succeeded; on failure the database keeps
	// its entry for the part.
	if (ret_t ret = job_->delete_resource(name, "Manual deletion."))
		return ret;
	return peers_.track_db->clear_offline(name.track_id, name.key, name.part);
}

// An unknown name comes back as done and is dropped, as is "done" itself. Other states wait in
// injected_ until the next slice hands them to the job it is driving.
void qarn_clean_mod::inject(const std::string &state, bool stuck)
{
	const clean_job_state at = clean_job_state_from_name(state);
	if (at != clean_job_state::done)
		injected_.push_back({at, stuck});
}

void qarn_clean_mod::register_commands(qarn_cmd_interface *cmds)
{
	if (cmds == nullptr)
		return;
	const qarn_cmd_arg wipe_args[] = {{CMD_ARG_BOOL, "dry_run"}, {CMD_ARG_BOOL, "wipe_images"}};
	cmds->register_command(
		"wipe",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			bool dry_run = false;
			bool images = false;
			if (ret_t ret = ret_chain(cmd_get_arg(args, 0, "dry_run", dry_run),
						  cmd_get_arg(args, 1, "wipe_images", images))) {
				done(ret);
				return;
			}
			done(wipe(dry_run, images));
		},
		CMD_ON_APP_THREAD | CMD_FROM_PUSHER, wipe_args, std::size(wipe_args));
	// A test aid: never offered to the push channel.
	const qarn_cmd_arg inject_args[] = {{CMD_ARG_STRING, "state"}, {CMD_ARG_BOOL, "stuck"}};
	cmds->register_command(
		"test_clean_inject_error",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string state;
			bool stuck = false;
			if (ret_t ret = ret_chain(cmd_get_arg(args, 0, "state", state), cmd_get_arg(args, 1, "stuck", stuck))) {
				done(ret);
				return;
			}
			inject(state, stuck);
			done({});
		},
		CMD_ON_APP_THREAD, inject_args, std::size(inject_args));
	cmds->register_command(
		"delete_cache_file",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string file_name;
			if (ret_t ret = cmd_get_arg(args, 0, "filename", file_name)) {
				done(ret);
				return;
			}
			done(delete_cache_file(file_name));
		},
		CMD_ON_APP_THREAD | CMD_FROM_PUSHER, qarn_cmd_arg{CMD_ARG_STRING, "filename"});
}

ret_t qarn_clean_mod::run(qarn_promise *promise, time_point_ns now)
{
	if (!peers_.diskcache || !peers_.track_db)
		return QARN_RET(FAIL_UNAVAILABLE, "Cleaner has no disk cache or track database");
	if (!peers_.diskcache->is_enabled())
		return QARN_RET(FAIL_UNAVAILABLE, "Diskcache is not enabled, can't remove files");
	if (peers_.diskcache->is_read_only(now))
		return QARN_RET(FAIL_READ_ONLY, "Diskcache is read only, can't remove files");
	// Must exist before the first slice, which can already resolve it, for instance when there is
	// no timer.
	auto *child = new qarn_promise_child(promise, QARN_FFL);
	job_ = make_job(false);
	job_started_ = steady_now();
	// The run's outcome reaches the task through the child.
	(void)clean_timeslice(child);
	return {};
}

// Does one slice. If nothing failed and the job is not done, it arms the timer and returns an
// empty result, meaning still running. Otherwise it drops the job, fires CLEAN_JOB_COMPLETE and
// resolves the promise. The event follows a failed run too, and a failure to fire it is chained
// into the outcome.
ret_t qarn_clean_mod::clean_timeslice(qarn_promise *promise)
{
	ret_t result;
	if (!timer_) {
		result = QARN_RET(FAIL_UNINITIALIZED, "No deadline timer");
	} else if (!job_) {
		result = QARN_RET(FAIL_UNINITIALIZED, "No clean job");
	} else {
		while (!injected_.empty()) {
			const injection item = injected_.front();
			injected_.pop_front();
			(item.stuck ? job_->hold : job_->fail_once).insert(item.state);
		}
		// Tested between slices, so a step under way is not interrupted. This is also what ends a
		// job in a held state, since nothing else moves it on.
		if (steady_now() - job_started_ > run_limit_)
			result = QARN_RET(FAIL_TIMEOUT, "Clean run still in state %s after %lld s, ended",
					  clean_job_state_name(job_->state()),
					  static_cast<long long>(run_limit_ / NS_PER_SEC));
		else
			result = iterate_state(*job_);
	}
	if (!result && job_ && job_->state() != clean_job_state::done) {
		timer_->async_wait_after(SLICE_PAUSE, [this, promise](const ret_t &error) {
			// A wait that ends in an error ends the run. The promise is resolved here because no
			// further slice will do it.
			if (error) {
				promise->resolve(error);
				return;
			}
			if (ret_t ret = clean_timeslice(promise))
				QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::WARN);
		});
		return {};
	}
	job_.reset();
	result = ret_chain(result, peers_.app->fire_event_no_data(CLEAN_JOB_COMPLETE, qarn_now(), QARN_FFL));
	promise->resolve(result);
	return result;
}

void qarn_clean_mod::log_state(const char *what, const qarn_clean &job) const
{
	QARN_LOG(LOG_CLEAN, log_severity::INFO)
		.append_cstr(what)
		.append_kv({"clean_job_state", clean_job_state_name(job.state())})
		.append_cstr(" estimated size bytes: ")
		.append_kv({"estimated_total_size_bytes", job.estimated_total_size_bytes()})
		.append_cstr(" target size bytes: ")
		.append_kv({"target_size_bytes", job.target_size_bytes()});
}

// Does one step for the current state. A new state is acted on in the next slice, except that
// ready falls through to the first step of the parse. The slices before the purge thus depend on
// the work: 25 instant removals take three.
ret_t qarn_clean_mod::iterate_state(qarn_clean &job)
{
	const clean_job_state state = job.state();
	// erase returns 1 the first time and 0 afterwards, which is what makes the failure happen
	// once.
	if (job.fail_once.erase(state) > 0)
		return QARN_RET(FAIL, "testme");
	// An empty result with the state unchanged makes clean_timeslice wait and come back to the
	// same state.
	if (job.hold.contains(state))
		return {};
	log_state("enter ", job);
	ret_t result;
	const auto refresh_disk = [this] {
		// A failed refresh is logged and the step goes on.
		if (ret_t ret = peers_.diskcache->update_disk_info(true))
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::WARN);
	};
	switch (state) {
	case clean_job_state::ready:
		job.load_targets();
		refresh_disk();
		job.set_state(clean_job_state::parsing_file_tree);
		[[fallthrough]];
	case clean_job_state::parsing_file_tree: {
		bool done = false;
		result = job.parse_file_tree_step(done);
		// The subtotals are handed over once the tree has been read to its end, because those of a
		// partial parse would be too low. A failed step leaves the state as it is, and
		// clean_timeslice then ends the run.
		if (!result && done) {
			job.hand_over_counts();
			job.set_state(clean_job_state::iterating_instant_removals);
		}
		break;
	}
	case clean_job_state::iterating_instant_removals:
		if (job.iterate_instant_removals())
			job.set_state(clean_job_state::iterating_purge_list);
		break;
	case clean_job_state::iterating_purge_list:
		refresh_disk();
		// The deletions have lowered the subtotals since they were first handed over, so a real
		// run hands them over again.
		if (job.iterate_purge_list()) {
			// A dry run leaves the cache's figures as they were.
			if (!job.dry_run())
				job.hand_over_counts();
			job.set_state(clean_job_state::done);
		}
		break;
	case clean_job_state::done:
		break;
	}
	if (result)
		QARN_LOG_FAILURE(result, LOG_CORVO, log_severity::WARN);
	log_state("exit ", job);
	return result;
}

} // namespace qarn
