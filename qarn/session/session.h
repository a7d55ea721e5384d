#pragma once

#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/module.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

// Module id 1: owns the configuration store and decides when the player quits.
class qarn_session final : public qarn_module_instance, public qarn_session_interface {
public:
	explicit qarn_session(qarn_application *app);
	~qarn_session() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;

	bool should_quit(bool explicit_only) const noexcept override;
	void request_quit(const char *reason, qarn_ffl ffl) override;

	std::string get_corvo_build() const override;
	std::string get_user_agent() const override;
	std::string get_state_file_path(const std::string &name) const override;
	void mark_dirty(const char *reason) override;

	// Turns configuration changes into CONFIG_CHANGED events, one per added,
	// changed or removed key, and one CONFIG_UPDATE_COMPLETE after them; only
	// once the module is initialised. The events are posted, not delivered.
	[[nodiscard]] ret_t process_diffs(const std::vector<json_diff_entry> &diffs);

	qarn_config &get_config() noexcept override { return *config_; }

	play_mode_setting get_play_mode() const noexcept override { return play_mode_.load(); }
	// Any thread.
	void set_play_mode(play_mode_setting mode) noexcept { play_mode_.store(mode); }
	time_point_ns get_started_time() const noexcept override { return started_time_; }
	int32_t get_online_state() const noexcept override { return online_state_.load(); }
	// Any thread.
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
