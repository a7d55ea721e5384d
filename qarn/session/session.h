#pragma once

#include "qarn/config.h"
#include "qarn/module.h"
#include "qarn/play_mode.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

// Module id 1: owns the configuration store and decides when the player quits.
class qarn_session final : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_SESSION;
	// Bit of quit_flags that asks for a quit without the module shutdown's wait.
	static constexpr int32_t QUIT_FLAG_HARD = 2;

	explicit qarn_session(qarn_application *app);
	~qarn_session() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;

	// With explicit_only, whether a quit was requested; otherwise also while
	// a quit at the end of the song is pending. Any thread.
	bool should_quit(bool explicit_only) const noexcept;
	// The first request wins; later ones change nothing. Any thread.
	void request_quit(const char *reason, qarn_ffl ffl);

	// Version, build number and source revision joined by "-".
	std::string get_corvo_build() const;
	// The User-Agent of the player's HTTP requests.
	std::string get_user_agent() const;
	// <diskcache_dir>/qarn_<name>.ss
	std::string get_state_file_path(const std::string &name) const;

	// The state changed and should reach the session file.
	void mark_dirty(const char *reason);

	// Turns configuration changes into CONFIG_CHANGED events, one per added,
	// changed or removed key, and one CONFIG_UPDATE_COMPLETE after them; only
	// once the module is initialised. The events are posted, not delivered.
	[[nodiscard]] ret_t process_diffs(const std::vector<json_diff_entry> &diffs);

	qarn_config &get_config() noexcept { return *config_; }

	std::atomic<bool> quit_at_end_of_song{false};
	// A new sound zone: the engine starts again once the playing track ends.
	std::atomic<bool> reinit_at_end_of_song{false};
	std::atomic<int32_t> quit_flags{0};
	std::atomic<uint8_t> dirty{0};
	std::atomic<time_point_ns> last_save_time{0};
	// The previous run's start and end, restored from the session file.
	time_point_ns last_session_start = 0;
	time_point_ns last_session_end = 0;

	// The zone's requested play mode; any thread.
	play_mode_setting get_play_mode() const noexcept { return play_mode_.load(); }
	void set_play_mode(play_mode_setting mode) noexcept { play_mode_.store(mode); }
	// Wall-clock time at which this run of the player started.
	time_point_ns get_started_time() const noexcept { return started_time_; }
	// The estimated online state: 0 offline, ONLINE; any thread.
	static constexpr int32_t ONLINE = 1;
	int32_t get_online_state() const noexcept { return online_state_.load(); }
	void set_online_state(int32_t state) noexcept { online_state_.store(state); }

private:
	qarn_application *app_;
	std::atomic<bool> quit_requested_{false};
	std::unique_ptr<qarn_config> config_;
	std::atomic<play_mode_setting> play_mode_{PLAY_MODE_AUTO};
	const time_point_ns started_time_ = qarn_now();
	std::atomic<int32_t> online_state_{0};
};

extern const qarn_module_descriptor session_module_descriptor;

} // namespace qarn
