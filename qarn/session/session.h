#pragma once

// Threads: hooks, commands, the save task, the play mode, the online-state
// writers and process_diffs' events on the application thread; see the interface.
// Locks: the configuration and the online estimator each keep their own;
// the session holds none of its own and never calls out under theirs.

#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/event.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/util/online_estimator.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_cmd_interface;
class qarn_deadline_timer;
class qarn_error_set_interface;
class qarn_playback_interface;
class qarn_playback_plan_interface;
class qarn_request_manager_interface;
class qarn_soundzone_interface;

// Module "session" (id 1): owns the configuration and its saving, the quit
// and restart requests, the play mode and the estimated online state, and
// audits configuration changes.
class qarn_session final : public qarn_module_instance, public qarn_session_interface {
public:
	static constexpr const char *SAVE_TASK = "session::save";
	// Attempts at making the disk-cache directory, one second apart.
	static constexpr int32_t CACHE_DIR_ATTEMPTS = 4;
	// The longest pause test_app_pause takes.
	static constexpr int32_t MAX_APP_PAUSE_MS = 5000;

	explicit qarn_session(qarn_application *app);
	~qarn_session() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	// Credentials of every level masked.
	json_ptr get_json() override;

	qarn_config &get_config() noexcept override { return *config_; }
	bool should_quit(bool explicit_only) const noexcept override;
	void request_quit(const char *reason, qarn_ffl ffl) override;
	void quit_session_now(int32_t flags) override;
	void quit_session_at_end_of_song(int32_t flags, qarn_ffl place) override;
	void quit_session_upgrade() override;

	std::string get_corvo_build() const override { return corvo_build_; }
	std::string get_user_agent() const override;
	std::string get_state_file_path(const std::string &name) const override;
	void mark_dirty(const char *reason) override;
	void mark_dirty_soon() override;
	std::string get_os_version() const override;

	play_mode_setting get_play_mode() const noexcept override { return play_mode_.load(); }
	std::vector<play_mode_setting> get_available_play_modes() override;
	[[nodiscard]] ret_t set_play_mode(play_mode_setting mode, qarn_ffl place) override;

	time_point_ns get_started_time() const noexcept override { return started_time_.load(); }
	online_state get_online_state() const noexcept override;
	time_point_ns get_online_state_since() const noexcept override;
	std::optional<online_state> report_web_request_status(bool succeeded, time_point_ns time,
							      qarn_ffl place) override;
	void set_online_state(online_state state, qarn_ffl place) override;

	// Logs each added, changed, removed and retyped key and announces it
	// with CONFIG_CHANGED, then one CONFIG_UPDATE_COMPLETE; only while the
	// module is initialised. The events are posted, not delivered.
	[[nodiscard]] ret_t process_diffs(const std::vector<json_diff_entry> &diffs);

	// The deadline set by a quit for an upgrade; 0 otherwise.
	time_point_ns get_alive_until() const noexcept { return alive_until_.load(); }
	// Replaces the maker of the disk-cache directory (create_dir) and the
	// wait between its attempts (1 s), for tests.
	void set_directory_maker(std::function<ret_t(const std::string &)> maker, duration_ns retry)
	{
		make_directory_ = std::move(maker);
		cache_dir_retry_ = retry;
	}

private:
	// The disk-cache directory: one attempt now, the others on a timer.
	void make_cache_directory(int32_t failed_attempts);
	void give_up_cache_directory(const std::string &directory, const ret_t &failure);
	[[nodiscard]] ret_t save_body(qarn_promise *promise);
	// Has the save task run within delay (on the application loop); paced,
	// no sooner than the task manager's paced gap after the last paced save
	// began.
	void ask_for_save(duration_ns delay, bool paced);
	void lookup_os_version();
	void register_commands(qarn_cmd_interface &cmds);
	[[nodiscard]] ret_t send_staff_control();
	// A fresh estimator, online, with the configured thresholds.
	void reset_online_estimator();
	void apply_threshold(const std::string &key_path);
	void fire(t_event type, qarn_event_data data, time_point_ns time, qarn_ffl ffl);

	qarn_application *app_;
	std::unique_ptr<qarn_config> config_;
	bool initialized_ = false;
	std::atomic<bool> quit_{false};
	std::atomic<time_point_ns> started_time_{0};
	std::atomic<time_point_ns> alive_until_{0};
	std::atomic<play_mode_setting> play_mode_{PLAY_MODE_AUTO};
	std::string corvo_build_ = "unknown-unknown-unknown";
	std::unique_ptr<online_estimator> online_estimator_;

	qarn_error_set_interface *error_set_ = nullptr;
	qarn_task_manager_interface *task_manager_ = nullptr;
	qarn_playback_interface *playback_ = nullptr;
	qarn_request_manager_interface *request_manager_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;
	qarn_playback_plan_interface *playback_plan_ = nullptr;

	std::function<ret_t(const std::string &)> make_directory_;
	duration_ns cache_dir_retry_ = NS_PER_SEC;
	std::shared_ptr<qarn_deadline_timer> cache_dir_timer_;
	const qarn_task_def save_task_;
};

extern const qarn_module_descriptor session_module_descriptor;

// The build text: build, version and revision joined by "-", characters
// that a file name or a header cannot carry made underscores.
std::string compose_build_text(const qarn_config &config);

// How long test_app_pause holds the application thread: 0 to
// MAX_APP_PAUSE_MS.
int32_t bounded_app_pause_ms(int32_t asked) noexcept;

} // namespace qarn
