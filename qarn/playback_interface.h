#pragma once

#include "qarn/module.h"
#include "qarn/socket/select.h"
#include "util/clock.h"

namespace qarn {

// What the application asks of the playback module (id 19).
class qarn_playback_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_PLAYBACK;
	using qarn_module_instance::qarn_module_instance;

	// False once the playback module no longer expects to play; read while a
	// quit at the end of the song is pending. Any thread.
	virtual bool is_expecting_playback() = 0;

	// FAIL when the playback thread's loop has not run for longer than
	// longest_silence.
	[[nodiscard]] virtual ret_t check_alive(time_point_ns steady_now, duration_ns longest_silence) = 0;

	// The play position of the timeline entry now playing, -1 when none
	// plays. Any thread, without a lock.
	virtual int32_t get_current_play_pos() = 0;

	// Runs job on the playback thread, in the order posted; a failure when
	// the playback thread takes no jobs (not started or stopped). Any thread.
	[[nodiscard]] virtual ret_t post_playback_job(select_job job, qarn_ffl ffl) = 0;

	// Neither paused nor suspended. Any thread: the playback thread's
	// reconciliation asks it too.
	virtual bool is_playing() = 0;
	// Paused by the pause control, whatever the engine or the audio session
	// does meanwhile: a stopped or suspended player is not paused. Any thread.
	virtual bool is_paused() const { return false; }
	// Pauses or resumes playback; place names the caller. Any thread: the
	// change is carried over to the playback thread.
	[[nodiscard]] virtual ret_t set_paused(bool paused, qarn_ffl place) = 0;
	// Whether the engine has notified that playback runs. Any thread.
	virtual bool is_notified_playing() { return false; }
	// Seconds played of the entry now playing. Any thread.
	virtual double get_position_in_entry() { return 0.0; }
	// The volume the output ramps towards, 0 to 100. Any thread.
	virtual int32_t get_volume() const noexcept { return 0; }
	// Sets the volume (clamped to 0-100) as the runtime setting the module
	// follows. Any thread.
	[[nodiscard]] virtual ret_t set_volume(int64_t volume)
	{
		(void)volume;
		return QARN_RET(FAIL_UNSUPPORTED, "no playback module");
	}
	// Seeks the playing track to the position. Any thread: the seek is
	// carried over to the playback thread.
	[[nodiscard]] virtual ret_t seek_to(int64_t position_ns)
	{
		(void)position_ns;
		return QARN_RET(FAIL_UNSUPPORTED, "no playback module");
	}
	// The playback thread's next turn takes the future over. Any thread.
	virtual void request_timeline_sync() noexcept {}
	// Skips count tracks; the scheduler skips one with reason 0.
	[[nodiscard]] virtual ret_t skip_tracks(int32_t count, int32_t reason)
	{
		(void)count;
		(void)reason;
		return {};
	}
};

} // namespace qarn
