#pragma once

#include "qarn/interfaces/module_id.h"
#include "qarn/interfaces/play_mode.h"
#include "util/clock.h"
#include "util/ffl.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace qarn {

class qarn_config;

// The session module (id 1) as the framework and the other modules reach it:
// it owns the configuration store and decides when the player quits. Every
// operation and field may be used from any thread.
class qarn_session_interface {
public:
	static constexpr module_id module_slot = MODULE_SESSION;
	// Bit of quit_flags that asks for a quit without the module shutdown's wait.
	static constexpr int32_t QUIT_FLAG_HARD = 2;
	// The estimated online state: 0 offline, ONLINE.
	static constexpr int32_t ONLINE = 1;

	virtual ~qarn_session_interface() = default;

	// The one configuration store; it lives as long as the module.
	virtual qarn_config &get_config() noexcept = 0;

	// With explicit_only, whether a quit was requested; otherwise also while
	// a quit at the end of the song is pending.
	virtual bool should_quit(bool explicit_only) const noexcept = 0;
	// The first request wins; later ones change nothing.
	virtual void request_quit(const char *reason, qarn_ffl ffl) = 0;

	// Version, build number and source revision joined by "-".
	virtual std::string get_corvo_build() const = 0;
	// The User-Agent of the player's HTTP requests.
	virtual std::string get_user_agent() const = 0;
	// <diskcache_dir>/qarn_<name>.ss
	virtual std::string get_state_file_path(const std::string &name) const = 0;
	// The state changed and should reach the session file.
	virtual void mark_dirty(const char *reason) = 0;

	// The zone's requested play mode.
	virtual play_mode_setting get_play_mode() const noexcept = 0;
	// Wall-clock time at which this run of the player started.
	virtual time_point_ns get_started_time() const noexcept = 0;
	// 0 offline, or ONLINE.
	virtual int32_t get_online_state() const noexcept = 0;

	// Quit when the playing track ends.
	std::atomic<bool> quit_at_end_of_song{false};
	// A new sound zone: the engine starts again once the playing track ends.
	std::atomic<bool> reinit_at_end_of_song{false};
	std::atomic<int32_t> quit_flags{0};
	// Set when the state should reach the session file; the save clears it.
	std::atomic<uint8_t> dirty{0};
	std::atomic<time_point_ns> last_save_time{0};
	// The previous run's start and end, restored from the session file.
	time_point_ns last_session_start = 0;
	time_point_ns last_session_end = 0;
};

} // namespace qarn
