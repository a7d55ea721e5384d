#pragma once

// The playback module (id 19): owns the audio engine and the playback
// thread's work. Every tick of that thread starts an engine when none runs,
// pumps the engine's audio through the DSP chain to the host, steps the
// volume towards its target and carries out a requested reinit. Controls
// from other threads cross to the playback thread as posted jobs; the
// values other threads read are atomics.

#include "qarn/config.h"
#include "qarn/engine_core/engine_interface.h"
#include "qarn/event.h"
#include "qarn/playback/engine_state.h"
#include "qarn/playback_interface.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/request_context.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/timeline/window_lock.h"
#include "util/clock.h"
#include "util/ffl.h"
#include "util/json_ptr.h"
#include "util/rate_limiter.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qarn {

class qarn_diskcache_interface;
class qarn_dsp_interface;
class qarn_error_set_interface;
class qarn_timeline_interface;
class qarn_soundzone_interface;
class qarn_auth_interface;
class qarn_metric_collector_interface;
class qarn_monitor_interface;
class qarn_prefetch_interface;
class qarn_track_db_interface;
class qarn_session_interface;
class qarn_scheduler_interface;
class qarn_future_provider;
class qarn_playback_plan_interface;
class qarn_task_manager_interface;
class qarn_timeline_entries;
class qarn_timeline_entry;
class timeline_track_checks;
struct qarn_metric_families;

// Volumes are percentages; whatever arrives from a host, a command or a
// stored configuration is brought into this range before it is used.
int32_t clamp_volume(int64_t volume) noexcept;

class qarn_playback : public qarn_playback_interface {
public:
	using job_fn = absl::AnyInvocable<ret_t()>;

	static constexpr duration_ns TICK = 10 * NS_PER_MS;
	// The longest wait between two ticks: while the host's buffer holds
	// enough, while paused and without an engine. Work from elsewhere (a
	// job, a wake, a volume change) brings the next tick forward.
	static constexpr duration_ns IDLE_TICK = 100 * NS_PER_MS;
	// The host's buffer is topped up once it holds no more than this.
	static constexpr duration_ns HOST_LOW_WATER = 100 * NS_PER_MS;
	// A blocking wait on the playback thread ends well inside the
	// application's 10 s shutdown wait.
	static constexpr duration_ns WAIT_LIMIT = 3 * NS_PER_SEC;
	// The module's two periodic tasks.
	static constexpr const char *CONFIRM_PLAYING_TASK = "playback::confirm_playing";
	static constexpr const char *CHECK_REINIT_TASK = "session::check_reinit";
	static constexpr int32_t VOLUME_STEP = 4;
	static constexpr uint32_t MAX_QUIET_START_ATTEMPTS = 500;
	static constexpr duration_ns RECONCILE_PERIOD = 5 * NS_PER_SEC;
	static constexpr duration_ns SLOW_NON_PUMP = 500 * NS_PER_MS;
	static constexpr duration_ns SLOW_PUMP = 2 * NS_PER_SEC;
	static constexpr duration_ns REINIT_VISIBLE = 600 * NS_PER_SEC;
	static constexpr duration_ns SLOW_CALLBACK = 500 * NS_PER_MS;

	qarn_playback();
	~qarn_playback() override;

	// Module hooks (application thread).
	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	// Drops the running track update checks.
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	json_ptr get_json() override;
	bool is_finished() override { return playback_loop_finished_.load(); }
	// Any thread: every failed try of the playback thread to take the
	// timeline's locks since the process started. lock_fail_count resets at
	// each lock; this total shows starvation that came and went, as a
	// benchmark of the application thread's lock holders needs to see it.
	static int64_t lock_fail_total() noexcept;

	// qarn_playback_interface.
	bool is_expecting_playback() override { return expect_playback_.load(); }
	[[nodiscard]] ret_t check_alive(time_point_ns steady_now, duration_ns longest_silence) override;
	int32_t get_current_play_pos() override { return engine_state_.play_pos.load(); }
	[[nodiscard]] ret_t post_playback_job(select_job job, qarn_ffl ffl) override;

	// Cross-thread work.
	[[nodiscard]] virtual ret_t post_job(job_fn job, qarn_ffl where) = 0;
	// Waits at most WAIT_LIMIT; FAIL_UNSUPPORTED on the playback thread.
	[[nodiscard]] virtual ret_t post_job_and_wait(job_fn job) = 0;
	void wake() noexcept
	{
		reconcile_requested_.store(true);
		bring_tick_forward();
	}
	// Playback thread, as the engine tells it.
	void post_track_notification(int32_t type, const qarn_track_id &track_id, int32_t timeline_index,
				     int32_t track_position_ms, time_point_ns time);
	// Caller holds the timeline lock.
	void run_timeline_jobs();

	// Playback thread, with the timeline lock held: applies one track
	// notification of the engine to the timeline; chain_boundaries is how
	// many track boundaries the DSP chain had taken in when the engine told
	// it.
	[[nodiscard]] ret_t handle_timeline_event(int32_t type, const qarn_track_id &track_id, int32_t timeline_index,
						  int32_t track_position_ms, time_point_ns time,
						  uint64_t chain_boundaries);
	// Playback thread: brings the engine's queue in step with the timeline;
	// false when the timeline lock was not obtained.
	bool reconcile_with_timeline(time_point_ns now);
	// One pass; the caller holds the timeline lock and the future's.
	[[nodiscard]] ret_t reconcile_with_timeline_lock(time_point_ns now, qarn_future_provider *provider);
	// Application thread: sends the entity-tag checks of the stored tracks
	// still to play that are due.
	void check_track_updates();
	// Stops the engine, empties its queue and cuts the timeline's future.
	[[nodiscard]] ret_t stop_and_clear_engine(const char *reason, qarn_ffl place);

	// One tick of the playback thread.
	void loop_iteration(time_point_ns now);
	// Playback thread, after a tick: how long until the next one is due.
	// A tick a TICK away while work waits (a reconcile, a volume step, a
	// reinit, track notifications) or the clocks are held; while playing,
	// when the host's buffer will be down to HOST_LOW_WATER; else IDLE_TICK.
	// Never a wait on the host: a tick comes at least every IDLE_TICK.
	duration_ns next_tick_in();
	virtual json_ptr state_to_json();
	// What the engine can tell of each track it holds, for the state view.
	json_ptr tracklist_to_json() const;

	// Controls: any thread unless said otherwise.
	[[nodiscard]] ret_t set_volume(int64_t volume) override;
	[[nodiscard]] ret_t set_paused(bool paused, qarn_ffl ffl) override;
	[[nodiscard]] ret_t set_audio_allowed(bool allowed);
	[[nodiscard]] ret_t skip_tracks(int64_t count, bool crossfade);
	// What the scheduler asks through the module interface: a plain skip.
	// Reason 0 is the only one there is; another is refused (FAIL_PARAM).
	// An int count with a bool matches neither overload better: the
	// control above takes an int64 count.
	[[nodiscard]] ret_t skip_tracks(int32_t count, int32_t reason) override;
	[[nodiscard]] ret_t skip(bool crossfade);
	// The channel has the playing track skipped (reason 0, the only one):
	// the entry is flagged SkippedByChannel and the engine's queue dropped.
	[[nodiscard]] ret_t skip_with_reason(int32_t reason);
	[[nodiscard]] ret_t do_skip_with_reason(int32_t reason);
	// The next reconciliation stops the engine and discards its queue.
	void abort_and_discard();
	// Asks the future provider for a new future, once until it reports
	// SCHEDULER_COMPLETE. Playback thread.
	void request_reschedule(qarn_ffl ffl);
	bool is_reschedule_requested() const noexcept { return reschedule_requested_.load(); }
	[[nodiscard]] ret_t seek_to(int64_t position_ns) override;
	void request_timeline_sync() noexcept override { wake(); }
	// Playback thread (or a command's thread).
	[[nodiscard]] ret_t set_paused_internal(bool paused, qarn_ffl ffl);
	// The set_paused job: the latest pause asked for until none is newer.
	[[nodiscard]] ret_t apply_wanted_pause(qarn_ffl ffl);
	[[nodiscard]] ret_t do_skip_tracks(int64_t count, bool crossfade);
	// Marks the entries from play position i on skipped, count of them at
	// most; takes the timeline lock.
	[[nodiscard]] ret_t mark_skipped(int32_t i, int64_t count, bool crossfade);
	[[nodiscard]] ret_t do_seek_to(int64_t position_ns);
	[[nodiscard]] ret_t do_suspend();
	[[nodiscard]] ret_t do_unsuspend();
	[[nodiscard]] ret_t set_is_suspended(bool value);
	// Playback thread: the engine is shut down and destroyed; the code of a
	// failed event post, else T_OK.
	ret_code_t reset_engine();
	// Playback thread, at a quit: the played time heard of the playing entry
	// (and of the one before it while the chain holds that one's end), and a
	// save after it posted to the application thread.
	void keep_played_time_at_quit();
	void apply_dsp_pause(bool paused);

	void request_reinit(const char *reason, qarn_ffl where);
	bool is_reinit_requested() const noexcept;
	void reinit_if_requested();

	bool is_paused() const override;
	bool is_playing() override { return !is_paused() && !suspended_.load(); }
	int32_t get_volume() const noexcept override { return target_volume_.load(); }
	int32_t get_current_volume() const noexcept { return current_volume_.load(); }
	double get_last_track_pos() const noexcept { return last_track_pos_.load(); }
	bool is_notified_playing() override { return engine_state_.notified_playing.load(); }
	// The engine's position in the playing track as the last tick read it.
	double get_position_in_entry() override { return last_track_pos_.load(); }
	bool get_expect_playback() const noexcept { return expect_playback_.load(); }
	void set_expect_playback(bool expect, const char *reason, qarn_ffl ffl);
	void set_audio_session_callback(std::function<bool(bool)> callback);
	[[nodiscard]] ret_t dsp_flush(bool crossfade);

	// Engine management (playback thread).
	[[nodiscard]] ret_t init_engine(time_point_ns now, const engine_start_params &params);
	// Starts the engine's download of the planner's prepared entry, if any.
	void start_prefetch(time_point_ns now);
	// The engine's outcome of a download, handed to the planner on the
	// application loop; the result of that post.
	[[nodiscard]] ret_t prefetch_done(const qarn_track_id &track_id, const prefetch_outcome &outcome);
	void silent_check();
	[[nodiscard]] ret_t update_volume_errors();
	// The body of "session::check_reinit"; next_run receives the delay
	// before the task runs again when it fails (0: the task's own).
	[[nodiscard]] ret_t check_reinit(time_point_ns steady_now, duration_ns &next_run);
	// The body of "playback::confirm_playing"; threshold receives the period.
	[[nodiscard]] ret_t confirm_playing(time_point_ns steady_now, duration_ns &threshold);

	// Audio (playback thread).
	[[nodiscard]] ret_t pump(time_point_ns now);
	void playback_on_audio_data(circ_buf_marked_pull_interface<short> &pull, const qarn_sample_format *format,
				    double *time_buffered_ms, size_t *samples_consumed);
	int32_t get_number_of_tracks_loaded_in_engine();
	// A track that ended by itself: whether it played as long as the track
	// database says it lasts is checked and logged on the application thread.
	void post_played_duration_check(const qarn_timeline_entry &entry, duration_ns played, int32_t timeline_index);

	qarn_engine_interface *get_engine() const noexcept { return engine_.get(); }
	qarn_engine_state &get_engine_state() noexcept { return engine_state_; }
	qarn_application *get_app() const noexcept { return app_; }
	uint64_t get_frames_played() const noexcept { return frames_played_; }
	const qarn_sample_format &get_sample_format() const noexcept { return sample_format_; }
	time_point_ns get_last_reinit_time() const noexcept { return last_reinit_time_.load(); }
	engine_start_params get_engine_start_params();
	// The source of the timeline's future now in force: the playback plan
	// while the configuration hands it the future and it is there, else the
	// scheduler; none without either. Playback thread (and start-up).
	qarn_future_provider *get_future_provider() const noexcept { return future_provider_; }
	bool is_prefetch_disabled() const noexcept { return prefetch_disabled_.load(); }

protected:
	// Any thread: the next tick comes at once rather than after a longer
	// wait; the thread that ticks brings it forward.
	virtual void bring_tick_forward() noexcept {}
	// The engine for a provider id, or none.
	virtual std::unique_ptr<qarn_engine_interface> create_engine(int32_t provider) = 0;
	// The steady clock of the ticks; tests step their own.
	virtual time_point_ns steady_clock() const { return steady_now(); }
	// The volume-change callback handed to the DSP chain at the thread's start.
	void on_output_volume(int32_t volume);
	void set_start_provider_locked();
	void copy_zone_locked();
	// Fires AUDIO_ALLOWED_CHANGED with allowed as its payload.
	[[nodiscard]] ret_t fire_audio_allowed(bool allowed);
	void on_content_provider_changed();
	// A sign-in refused for want of a sound zone leaves the engine nothing
	// to play for.
	[[nodiscard]] ret_t on_auth_failed(const qarn_event &event);
	[[nodiscard]] ret_t handle_config_changed(const std::string &key, time_point_ns time);
	// Reads the configuration copies; at start-up and on each change.
	void read_config_copies(const qarn_config &config);
	// Takes the future provider again after "target_playback_plan_version"
	// changed. Playback thread.
	void choose_future_provider();
	// A playback plan without a playback session pauses the player.
	[[nodiscard]] ret_t on_playback_session_updated();
	void post_device_error(int32_t code, const ret_t &result);
	// The application's metric families, null without a metric collector.
	qarn_metric_families *metrics() const;
	// An entry the engine has stopped: its time listened to, its end reason
	// and its failures.
	void count_ended_entry(const qarn_timeline_entry &entry);
	void trigger_post_playback_state();
	// The timeline lock for a scope: blocking (wait < 0), one try (0) or a
	// timed try; held at once without a timeline.
	[[nodiscard]] window_lock lock_timeline_for(duration_ns wait);

	qarn_application *app_ = nullptr;
	qarn_dsp_interface *dsp_ = nullptr;
	qarn_timeline_interface *timeline_ = nullptr;
	qarn_error_set_interface *errors_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;
	qarn_auth_interface *auth_ = nullptr;
	qarn_scheduler_interface *scheduler_ = nullptr;
	// May be absent: no playback plan module is registered.
	qarn_playback_plan_interface *playback_plan_ = nullptr;
	// Chosen at start-up, again on the playback thread when the
	// configuration hands the future to the other provider.
	qarn_future_provider *future_provider_ = nullptr;
	qarn_task_manager_interface *tasks_ = nullptr;
	qarn_prefetch_interface *prefetch_ = nullptr;
	qarn_track_db_interface *track_db_ = nullptr;
	qarn_diskcache_interface *diskcache_ = nullptr;
	qarn_monitor_interface *monitor_ = nullptr;
	qarn_metric_collector_interface *metric_collector_ = nullptr;
	qarn_session_interface *session_ = nullptr;
	// A copy of the request manager's, for the engine's and the track
	// checks' own requests.
	request_context requests_;

	std::atomic<bool> exit_playback_loop_{false};
	std::atomic<bool> playback_loop_started_{false};
	std::atomic<bool> playback_loop_running_{false};
	std::atomic<bool> playback_loop_finished_{false};
	std::atomic<bool> reconcile_requested_{false};
	// The application has loaded the session file and started.
	std::atomic<bool> session_loaded_{false};
	std::atomic<time_point_ns> heartbeat_{0};
	std::atomic<time_point_ns> last_reinit_time_{0};

private:
	void ramp_volume(time_point_ns t);
	// Playback thread, the timeline locked: what was heard of the playing
	// entry.
	void write_heard_time(int32_t play_pos);
	// Playback thread, the timeline locked, before the chain lets go of what
	// it holds (a quit, a reinit): the entry whose end it holds closes, and
	// the playing entry's played time is what was heard of it.
	void write_heard_times();
	[[nodiscard]] ret_t queue_upcoming(int32_t play_pos, int32_t first_unconsumed, qarn_timeline_entries &future,
					   qarn_timeline_entries &entries);
	// The reconciliation's steps that may end a pass: an empty result goes
	// on with the pass.
	[[nodiscard]] std::optional<ret_t> stop_queue_for_test();
	// A quit or reinit at the end of the song: nothing more is scheduled.
	[[nodiscard]] std::optional<ret_t> end_of_song_stop(int32_t play_pos, bool notified);
	// The engine plays another track than the entry, or none yet.
	[[nodiscard]] std::optional<ret_t> check_engine_track(int32_t play_pos, qarn_timeline_entry &entry,
							      bool notified, bool applicable,
							      qarn_timeline_entries &entries);
	// The engine holds tracks but is not playing: it is told to.
	[[nodiscard]] ret_t resume_engine(int32_t play_pos);
	// The entry a pass works on and its position; no entry when nothing is
	// there to play at that position. Entries whose queueing failed are
	// passed over.
	struct entry_to_play {
		int32_t pos = -1;
		qarn_timeline_entry *entry = nullptr;
	};
	entry_to_play locate_entry_to_play(time_point_ns now, int32_t play_pos, int32_t first_unconsumed,
					   bool applicable, qarn_timeline_entries &entries,
					   qarn_timeline_entries &future);
	// An entry whose download would wait for the sign-in's token yields its
	// place to the first cached entry after it in the window, which plays
	// first; true when one did. The window is locked.
	bool yield_to_cached(qarn_timeline_entries &window, int32_t pos);
	[[nodiscard]] ret_t nothing_to_play(int32_t play_pos, bool applicable);
	[[nodiscard]] std::optional<ret_t> queue_entry_to_play(int32_t play_pos, qarn_timeline_entry &entry,
							       bool applicable, qarn_timeline_entries &entries);
	[[nodiscard]] ret_t carry_out_skip(int32_t play_pos, qarn_timeline_entry &entry);
	[[nodiscard]] std::optional<ret_t> compare_queued(int32_t pos, int32_t rel, const qarn_timeline_entry &upcoming,
							  int32_t first_unconsumed, qarn_timeline_entries &entries);
	[[nodiscard]] ret_t end_of_upcoming(int32_t rel, int32_t first_unconsumed, qarn_timeline_entries &entries);
	// How each of those steps names the outcome that ends a pass: logged,
	// and a failure unless ok.
	template <typename... Args>
	static ret_t reconcile_result(bool ok, qarn_ffl ffl, const char *format, const Args &...args)
	{
		return reconcile_outcome(ok, ffl, fmt::sprintf(format, args...));
	}
	static ret_t reconcile_outcome(bool ok, qarn_ffl ffl, const std::string &text);
	// An entry without a provider of its own plays on whatever engine runs.
	static bool provider_differs(content_provider_id engine, const qarn_timeline_entry &entry);
	// Posts check_track_updates to the application loop, unless one posted
	// earlier has not run yet.
	void post_track_update_checks();
	// Ends the running checks and sends no more: at the quit, which would
	// wait for them, and at the shutdown. Application thread.
	void close_track_checks();
	// The reconciliation's answers to an abort request and to an upcoming
	// entry that is to play at once.
	[[nodiscard]] ret_t carry_out_abort(int32_t play_pos, qarn_timeline_entries &entries);
	[[nodiscard]] ret_t play_immediately(int32_t play_pos, int32_t pos, const qarn_timeline_entry &upcoming,
					     qarn_timeline_entries &entries);
	void start_engine_if_ready(time_point_ns now);

	// The track notifications of the engine, one handler per kind; each runs
	// on the playback thread with the timeline lock held.
	struct track_notice;
	qarn_timeline_entry *notice_entry(const track_notice &notice);
	[[nodiscard]] ret_t flag_notice(const track_notice &notice, timeline_flag set, timeline_flag clear);
	[[nodiscard]] ret_t fire_track_event(const track_notice &notice, t_event type, qarn_event_data data);
	// A negative index is logged and the notification dropped.
	static bool is_bad_notice(const track_notice &notice, const char *what);
	[[nodiscard]] ret_t on_track_failed(const track_notice &notice, timeline_flag flag, int32_t reason);
	[[nodiscard]] ret_t on_start_track(const track_notice &notice);
	[[nodiscard]] ret_t on_did_start_track(const track_notice &notice);
	[[nodiscard]] ret_t on_stop_track(const track_notice &notice);
	// The stop event of an entry that stopped, and its count; while the
	// chain still holds its end, both wait until the output has played it
	// (or the quit), so that its final report says what was heard.
	[[nodiscard]] ret_t close_stopped_entry(const track_notice &notice);
	struct stopped_end {
		int32_t index;
		// Where the engine stopped it: its whole length when it ended.
		duration_ns position;
		// Of its stop event.
		int32_t stop_id;
		// The number (in boundaries_in_) of the track boundary that follows
		// its end in the chain: the next to enter after its audio. A track
		// that failed before any audio adds none.
		uint64_t boundary;
		// Set when the chain let go of what it held (a flush): what of it
		// was never heard.
		std::optional<duration_ns> dropped;
	};
	// The timeline locked: closes every entry whose end the chain held, its
	// played time and stop less what of it is still unheard.
	void finish_ends_in_chain();
	// The timeline locked: closes that one.
	void finish_end_in_chain(const stopped_end &end);
	// Each tick: the played time of each follows what the output has played
	// of its end, and each closes once its own end is heard or dropped.
	void follow_ends_in_chain();
	// The timeline locked: its played time and stop event say heard.
	void set_heard(qarn_timeline_entry &entry, const stopped_end &end, duration_ns heard);
	// How much of the stopped entry the chain still holds ahead of the
	// output, by the chain's own count of boundaries, whatever the engine
	// has played since (a track that failed, a new engine): the time to
	// its own end.
	duration_ns unheard_of(const stopped_end &end) const;
	[[nodiscard]] ret_t on_pause_track(const track_notice &notice);
	[[nodiscard]] ret_t on_resume_track(const track_notice &notice);

	std::unique_ptr<qarn_engine_interface> engine_;
	qarn_engine_state engine_state_;

	mutable std::mutex job_mutex_;
	std::deque<job_fn> timeline_jobs_;

	std::mutex start_params_mutex_;
	engine_start_params start_params_;
	std::string forced_engine_;

	std::atomic<int32_t> target_volume_{100};
	std::atomic<int32_t> current_volume_{100};
	std::atomic<bool> volume_external_{false};
	time_point_ns last_volume_step_ = 0;
	std::atomic<double> last_track_pos_{0.0};
	std::atomic<bool> expect_playback_{false};
	std::atomic<bool> suspended_{false};
	// The pause a posted set_paused job is to apply (PAUSE_NONE when none
	// waits or runs): requests while one does only change it.
	static constexpr int8_t PAUSE_NONE = -1;
	std::atomic<int8_t> pause_wanted_{PAUSE_NONE};
	// Likewise the position a posted seek job is to seek to.
	static constexpr int64_t SEEK_NONE = -1;
	std::atomic<int64_t> seek_wanted_{SEEK_NONE};
	std::atomic<bool> abort_and_discard_requested_{false};
	std::atomic<bool> reschedule_requested_{false};
	std::function<bool(bool)> audio_session_callback_;

	time_point_ns last_reconcile_attempt_ = 0;
	// Wall clock of the last reconciliation that got the locks; 0 before.
	time_point_ns last_lock_time_ = 0;
	// Steady clock of the first reconciliation that got the locks; 0 before.
	time_point_ns first_lock_time_ = 0;
	std::atomic<bool> track_checks_posted_{false};
	// Application thread.
	std::unique_ptr<timeline_track_checks> track_checks_;
	bool track_checks_closed_ = false;
	int32_t lock_fail_count_ = 0;
	rate_limiter did_not_lock_limiter_{10 * NS_PER_SEC};
	uint32_t engine_init_attempts_ = 0;
	ret_t last_pump_result_;
	ret_t last_start_failure_;

	// Audio status.
	uint64_t frames_played_ = 0;
	// What the chain held after its latest run: with crossfade on, up to a
	// crossfade length and more of the playing track ahead of the output.
	double chain_held_ms_ = 0.0;
	// The entries the engine stopped while the chain still holds their
	// ends, oldest first: a track shorter than a fade ends inside it, with
	// the end of the track it fades over still to come.
	std::deque<stopped_end> ends_in_chain_;
	// The most that wait at once: more would be tracks, one after another,
	// each shorter than what the chain holds.
	static constexpr size_t MAX_ENDS_IN_CHAIN = 8;
	// The track boundaries the chain has taken in, one with the first audio
	// of each track: its newest held boundary is the last of them.
	uint64_t boundaries_in_ = 0;
	std::atomic<time_point_ns> time_last_frame_{0};
	qarn_sample_format sample_format_;
	// What is_paused and the tick's copy read.
	static bool paused_in(const qarn_config &config);
	// Settings the playback thread reads on every turn.
	config_cached<bool> paused_on_tick_;
	config_cached<int32_t> crossfade_length_s_;
	bool audio_delivered_ = false;
	time_point_ns last_pump_end_ = 0;
	duration_ns pump_time_taken_ = 0;
	duration_ns non_pump_time_taken_ = 0;
	int32_t last_queue_size_ = 0;

	// Configuration copies: written on the application thread, read on the
	// playback thread.
	std::atomic<duration_ns> reinit_time_limit_{0};
	std::atomic<bool> prefetch_disabled_{false};
	std::atomic<duration_ns> etag_validity_{0};
	std::atomic<bool> test_stop_queue_{false};
	std::atomic<int32_t> track_pos_event_interval_ms_{250};
	std::atomic<int32_t> upcoming_size_{0};

	// The two periodic tasks, registered by qarn_init.
	qarn_task_def confirm_playing_task_;
	qarn_task_def check_reinit_task_;
};

} // namespace qarn
