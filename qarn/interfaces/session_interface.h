#pragma once

// Threads: the getters, should_quit, request_quit, mark_dirty and the atomic
// fields from any thread; the others on the application thread.
// Locks: the online state is read under the online estimator's own mutex.

#include "qarn/interfaces/module_id.h"
#include "qarn/interfaces/play_mode.h"
#include "qarn/util/online_estimator.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/ret_value.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class qarn_config;

// The session module (id 1) as the framework and the other modules reach it:
// it owns the configuration store, decides when the player quits, and keeps
// the play mode and the estimated online state.
class qarn_session_interface {
public:
	static constexpr module_id module_slot = MODULE_SESSION;
	// Bits of quit_flags: the stop is a restart; a hard stop skips the
	// modules' shutdown waits. The host's free still waits, bounded, for the
	// application thread in every kind of stop, so that no thread is left
	// running in a library the host may unload.
	static constexpr int32_t QUIT_FLAG_RESTART = 1;
	static constexpr int32_t QUIT_FLAG_HARD = 2;
	static constexpr online_state ONLINE = online_state::online;
	static constexpr online_state OFFLINE = online_state::offline;

	virtual ~qarn_session_interface() = default;

	// The one configuration store; it lives as long as the module.
	virtual qarn_config &get_config() noexcept = 0;

	// With explicit_only, whether a quit was requested; otherwise also while
	// a quit at the end of the song is pending.
	virtual bool should_quit(bool explicit_only) const noexcept = 0;
	// Quit now; the first request wins and logs its reason, later ones
	// change nothing.
	virtual void request_quit(const char *reason, qarn_ffl ffl) = 0;
	// Quit now, ORing flags into quit_flags.
	virtual void quit_session_now(int32_t flags) = 0;
	// Quit once the playing track ends, or now when no music is output;
	// place names the caller.
	virtual void quit_session_at_end_of_song(int32_t flags, qarn_ffl place) = 0;
	// Quit at the end of the song after reporting the device errors, for
	// an upgrade.
	virtual void quit_session_upgrade() = 0;

	// Build, version and source revision joined by "-".
	virtual std::string get_corvo_build() const = 0;
	// The User-Agent of the player's HTTP requests.
	virtual std::string get_user_agent() const = 0;
	// <diskcache_dir>/qarn_<name>.ss
	virtual std::string get_state_file_path(const std::string &name) const = 0;
	// The state changed and should reach the session file about a second
	// later; in a stream of changes, one save in each few seconds carries
	// them all.
	virtual void mark_dirty(const char *reason) = 0;
	// The state changed in a way the next periodic save may carry (the
	// played time of the playing entry, many times a second): no save of
	// its own and no log record.
	void mark_dirty_for_periodic_save() noexcept { dirty.fetch_or(DIRTY_PERIODIC); }
	// The state changed in a way a power cut must not lose, though it may
	// change again many times a second (what is heard of a play that has
	// stopped while the output still plays its end): it reaches the session
	// file within a second, one save for all such changes meanwhile; no
	// log record.
	virtual void mark_dirty_soon() = 0;
	// The operating system's name and release, or what a level sets.
	virtual std::string get_os_version() const = 0;

	// The zone's requested play mode.
	virtual play_mode_setting get_play_mode() const noexcept = 0;
	// The modes the zone may be set to now, in the order they are offered.
	virtual std::vector<play_mode_setting> get_available_play_modes() = 0;
	// FAIL_UNSUPPORTED for a mode that is not offered now (auto always is);
	// a change fires PLAY_MODE_CHANGED.
	[[nodiscard]] virtual ret_t set_play_mode(play_mode_setting mode, qarn_ffl place) = 0;

	// Wall-clock time at which this run of the player started.
	virtual time_point_ns get_started_time() const noexcept = 0;
	virtual online_state get_online_state() const noexcept = 0;
	// Wall-clock time at which the online state took its current value; 0
	// while it never changed.
	virtual time_point_ns get_online_state_since() const noexcept = 0;
	// Feeds the outcome of a back-end request through the estimator's
	// hysteresis; the new state when it changed.
	virtual std::optional<online_state> report_web_request_status(bool succeeded, time_point_ns time,
								      qarn_ffl place) = 0;
	// Forces the state; APP_ONLINE_STATE_CHANGED follows in every case.
	virtual void set_online_state(online_state state, qarn_ffl place) = 0;

	// Quit when the playing track ends.
	std::atomic<bool> quit_at_end_of_song{false};
	// A new sound zone: the engine starts again once the playing track ends.
	std::atomic<bool> reinit_at_end_of_song{false};
	std::atomic<int32_t> quit_flags{0};
	// Bits of dirty: a change that asked for its save, one that waits for
	// the periodic save, and one that asked for a save within seconds.
	static constexpr uint8_t DIRTY_CHANGE = 1;
	static constexpr uint8_t DIRTY_PERIODIC = 2;
	static constexpr uint8_t DIRTY_SOON = 4;
	// Set when the state should reach the session file; the save clears it.
	std::atomic<uint8_t> dirty{0};
	std::atomic<time_point_ns> last_save_time{0};
	// The previous run's start and end, restored from the session file.
	time_point_ns last_session_start = 0;
	time_point_ns last_session_end = 0;
};

} // namespace qarn
