#pragma once

#include "qarn/diskcache_cleaner/clean_job.h"
#include "qarn/interfaces/clean_interface.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"

#include <deque>
#include <memory>

namespace qarn {

class qarn_cmd_interface;
class qarn_deadline_timer;
class qarn_promise;
struct qarn_module_descriptor;

// The cleaner (module "clean", id 28): a periodic run that drives one job in
// slices of a bounded batch with a pause between them, so a long purge never
// holds the application loop, and the commands "wipe",
// "test_clean_inject_error" and "delete_cache_file". Application loop only.
class qarn_clean_mod final : public qarn_module_instance, public qarn_clean_interface {
public:
	static constexpr module_id module_slot = MODULE_CLEAN;
	static constexpr const char *TASK_NAME = "clean::clean";
	static constexpr duration_ns SLICE_PAUSE = 100 * NS_PER_MS;
	// A run that makes no headway for this long (a held state) ends.
	static constexpr duration_ns RUN_LIMIT = 600 * NS_PER_SEC;

	qarn_clean_mod();
	~qarn_clean_mod() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;

	// Asks for a run in 10 s; nothing before qarn_init.
	void request_clean() override;
	// Replaces the job by a fresh one and wipes the cache with it.
	[[nodiscard]] ret_t wipe(bool dry_run, bool wipe_images);
	// The command's check and deletion of one named cache file.
	[[nodiscard]] ret_t delete_cache_file(const std::string &file_name);
	// The test command: the job fails once at (or, stuck, holds in) state.
	void inject(const std::string &state, bool stuck);

	// Starts a run's job and its first slice under promise (the task body).
	[[nodiscard]] ret_t run(qarn_promise *promise, time_point_ns now);
	const qarn_clean *job() const noexcept { return job_.get(); }
	// Tests end held runs sooner.
	void set_run_limit(duration_ns limit) noexcept { run_limit_ = limit; }

private:
	struct injection {
		clean_job_state state;
		bool stuck;
	};

	std::unique_ptr<qarn_clean> make_job(bool dry_run) const;
	[[nodiscard]] ret_t clean_timeslice(qarn_promise *promise);
	[[nodiscard]] ret_t iterate_state(qarn_clean &job);
	void log_state(const char *what, const qarn_clean &job) const;
	// Null: the application has no command table.
	void register_commands(qarn_cmd_interface *cmds);

	qarn_task_def clean_task_;
	clean_peers peers_;
	qarn_task_manager_interface *task_manager_ = nullptr;
	std::unique_ptr<qarn_clean> job_;
	std::shared_ptr<qarn_deadline_timer> timer_;
	std::deque<injection> injected_;
	duration_ns run_limit_ = RUN_LIMIT;
	// Steady time the running job was made; a held job ends after the limit.
	time_point_ns job_started_ = 0;
};

extern const qarn_module_descriptor clean_module_descriptor;

} // namespace qarn
