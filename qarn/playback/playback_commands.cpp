#include "qarn/playback/playback_commands.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback/playback.h"

#include <cstdlib>

namespace qarn {

namespace {

constexpr int32_t ON_PLAYBACK = CMD_ON_PLAYBACK_THREAD;
constexpr int32_t ON_PLAYBACK_PUSHABLE = CMD_ON_PLAYBACK_THREAD | CMD_FROM_PUSHER;
constexpr int32_t ON_APP_PUSHABLE = CMD_ON_APP_THREAD | CMD_FROM_PUSHER;
// A test stall of the playback thread stays well inside the watchdogs and
// the application's shutdown wait.
constexpr int64_t MAX_TEST_PAUSE_MS = 3000;

ret_t seek_engine(qarn_engine_interface &engine, int64_t position_ms)
{
	if (position_ms < 0)
		return QARN_RET(FAIL_PARAM, "seek to a negative position %d ms", position_ms);
	return engine.seek_ms(position_ms);
}

void write_volume(qarn_playback &playback, int64_t volume)
{
	playback.get_app()->get_config().set_int(config_level::RUNTIME, clamp_volume(volume), "playback_volume", nullptr);
}

// What the module plays at: a fresh box has no stored volume yet and plays at full.
int32_t current_volume(const qarn_playback &playback)
{
	return playback.get_volume();
}

ret_t run_engine_skip(qarn_playback &p, int32_t)
{
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Engine skip track");
	return p.skip(false);
}

ret_t run_engine_crossfade(qarn_playback &p, int32_t)
{
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Engine crossfade track");
	return p.skip(true);
}

ret_t run_engine_clear(qarn_playback &p, int32_t)
{
	QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Doing queue_clear");
	if (p.get_engine() == nullptr)
		return QARN_RET(FAIL, "No engine");
	return p.get_engine()->queue_clear();
}

ret_t run_pause(qarn_playback &p, int32_t)
{
	return p.set_paused_internal(true, QARN_FFL);
}

ret_t run_toggle_pause(qarn_playback &p, int32_t)
{
	return p.set_paused_internal(!p.is_paused(), QARN_FFL);
}

ret_t run_next(qarn_playback &p, int32_t)
{
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Skipping one track");
	return p.do_skip_tracks(1, false);
}

ret_t run_skip(qarn_playback &p, int32_t tracks)
{
	return p.do_skip_tracks(tracks, false);
}

ret_t run_crossfade(qarn_playback &p, int32_t tracks)
{
	return p.do_skip_tracks(tracks, true);
}

ret_t run_reinit(qarn_playback &p, int32_t now)
{
	if (now != 0)
		p.request_reinit("reinit cmd sent", QARN_FFL);
	else if (qarn_session_interface *session = p.get_app()->get_session())
		session->reinit_at_end_of_song.store(true);
	return {};
}

ret_t run_resume(qarn_playback &p, int32_t)
{
	return p.set_paused_internal(false, QARN_FFL);
}

ret_t run_seek(qarn_playback &p, int32_t ms)
{
	if (p.get_engine() == nullptr)
		return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Seek to ").append_kv({"seek_ms", ms}).append_cstr("ms");
	return seek_engine(*p.get_engine(), ms);
}

ret_t run_seek_delta(qarn_playback &p, int32_t delta)
{
	qarn_engine_interface *engine = p.get_engine();
	if (engine == nullptr)
		return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
	const auto from = static_cast<int64_t>(engine->position_s() * 1000.0);
	// A delta before the start lands on the start.
	const int64_t to = std::max<int64_t>(from + delta, 0);
	QARN_LOG(LOG_CORVO, log_severity::INFO)
		.append_cstr("Seek from ")
		.append_kv({"seek_ms", from})
		.append_cstr("ms to ")
		.append_kv({"seek_ms2", to})
		.append_cstr("ms");
	return seek_engine(*engine, to);
}

ret_t run_seek_from_end(qarn_playback &p, int32_t ms)
{
	qarn_engine_interface *engine = p.get_engine();
	if (engine == nullptr)
		return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
	const int64_t d = std::llabs(static_cast<int64_t>(ms));
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Seek to ").append_kv({"seek_ms", d}).append_cstr("ms from end");
	engine_metadata current;
	if (ret_t r = engine->get_metadata(current, 0))
		return r;
	return seek_engine(*engine, std::max<int64_t>(current.duration / NS_PER_MS - d, 0));
}

ret_t run_set_vol(qarn_playback &p, int32_t vol)
{
	const int32_t v = clamp_volume(vol);
	ret_t r = p.set_volume(v);
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Volume set to: ").append_kv({"volume", v});
	return r;
}

ret_t run_vol_delta(qarn_playback &p, int32_t delta)
{
	const int32_t v = current_volume(p);
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Volume delta ").append_kv({"delta", delta});
	const int32_t n = clamp_volume(static_cast<int64_t>(v) + delta);
	if (n == v) {
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_cstr("Volume not changed by delta ")
			.append_kv({"delta", delta})
			.append_cstr(" (")
			.append_kv({"volume", n})
			.append_cstr(")");
		return {};
	}
	write_volume(p, n);
	QARN_LOG(LOG_CORVO, log_severity::INFO)
		.append_cstr("Volume changed by ")
		.append_kv({"delta", delta})
		.append_cstr(" to ")
		.append_kv({"volume", n});
	return {};
}

ret_t run_test_playback_pause(qarn_playback &, int32_t ms)
{
	if (ms < 0)
		return QARN_RET(FAIL_PARAM, "a negative pause of %d ms", ms);
	const int64_t bounded = std::min<int64_t>(ms, MAX_TEST_PAUSE_MS);
	QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
		.append_string(fmt::format("Will block playback thread for {:f} seconds", static_cast<double>(bounded) / 1000.0));
	qarn_sleep(bounded * NS_PER_MS);
	QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE).append_cstr("Playback block finished");
	return {};
}

ret_t run_vol_down(qarn_playback &p, int32_t)
{
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Volume down");
	write_volume(p, static_cast<int64_t>(current_volume(p)) - 5);
	return {};
}

ret_t run_vol_up(qarn_playback &p, int32_t)
{
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Volume up");
	write_volume(p, static_cast<int64_t>(current_volume(p)) + 5);
	return {};
}

template <engine_fault Kind>
ret_t run_engine_fault(qarn_playback &p, int32_t)
{
	if (p.get_engine() == nullptr)
		return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
	p.get_engine()->fault(Kind);
	return {};
}

ret_t run_audio_output_allowed(qarn_playback &p, int32_t allowed)
{
	return p.set_audio_allowed(allowed != 0);
}

// One command: its argument, if any, is an int or a bool (passed as 0 or 1).
struct playback_command {
	const char *name;
	int32_t flags;
	int32_t arg_type;
	const char *arg;
	ret_t (*run)(qarn_playback &playback, int32_t value);
};

constexpr int32_t NO_ARG = -1;

constexpr playback_command PLAYBACK_COMMANDS[] = {
	{"engine_skip", ON_APP_PUSHABLE, NO_ARG, nullptr, run_engine_skip},
	{"engine_scrossfade", ON_APP_PUSHABLE, NO_ARG, nullptr, run_engine_crossfade},
	{"engine_clear", ON_PLAYBACK_PUSHABLE, NO_ARG, nullptr, run_engine_clear},
	{"pause", ON_PLAYBACK_PUSHABLE, NO_ARG, nullptr, run_pause},
	{"toggle_pause", ON_PLAYBACK_PUSHABLE, NO_ARG, nullptr, run_toggle_pause},
	{"next", ON_PLAYBACK_PUSHABLE, NO_ARG, nullptr, run_next},
	{"skip", ON_PLAYBACK_PUSHABLE, CMD_ARG_INT, "tracks", run_skip},
	{"crossfade", ON_PLAYBACK_PUSHABLE, CMD_ARG_INT, "tracks", run_crossfade},
	{"reinit", ON_PLAYBACK_PUSHABLE, CMD_ARG_BOOL, "now", run_reinit},
	{"resume", ON_PLAYBACK_PUSHABLE, NO_ARG, nullptr, run_resume},
	{"seek", ON_PLAYBACK_PUSHABLE, CMD_ARG_INT, "seek_ms", run_seek},
	{"seek_delta", ON_PLAYBACK_PUSHABLE, CMD_ARG_INT, "seek_delta_ms", run_seek_delta},
	{"seek_from_end", ON_PLAYBACK_PUSHABLE, CMD_ARG_INT, "seek_from_end_ms", run_seek_from_end},
	{"set_vol", ON_PLAYBACK_PUSHABLE, CMD_ARG_INT, "vol", run_set_vol},
	{"vol_delta", ON_PLAYBACK_PUSHABLE, CMD_ARG_INT, "amount", run_vol_delta},
	{"test_playback_pause", ON_PLAYBACK, CMD_ARG_INT, "milliseconds", run_test_playback_pause},
	{"vol_down", ON_PLAYBACK_PUSHABLE, NO_ARG, nullptr, run_vol_down},
	{"vol_up", ON_PLAYBACK_PUSHABLE, NO_ARG, nullptr, run_vol_up},
	{"rest_engine::generate_stream_error", ON_PLAYBACK, NO_ARG, nullptr, run_engine_fault<engine_fault::STREAM>},
	{"rest_engine::generate_pump_open_error", ON_PLAYBACK, NO_ARG, nullptr,
	 run_engine_fault<engine_fault::DECODER_OPEN>},
	{"rest_engine::generate_pump_read_error", ON_PLAYBACK, NO_ARG, nullptr, run_engine_fault<engine_fault::READ>},
	{"audio_output_allowed", ON_PLAYBACK, CMD_ARG_BOOL, "allowed", run_audio_output_allowed},
};

// The command's argument as the row's body takes it.
ret_t read_command_arg(const playback_command &command, const qarn_cmd_args &args, int32_t &value)
{
	if (command.arg_type == CMD_ARG_INT)
		return cmd_get_arg(args, 0, command.arg, value);
	bool flag = false;
	if (ret_t r = cmd_get_arg(args, 0, command.arg, flag))
		return r;
	value = flag ? 1 : 0;
	return {};
}

} // namespace

void register_playback_commands(qarn_cmd_interface &cmds, qarn_playback &pb)
{
	qarn_playback *p = &pb;
	for (const playback_command &command : PLAYBACK_COMMANDS) {
		if (command.arg_type == NO_ARG) {
			cmds.register_command(
				command.name, [p, &command](qarn_cmd_args, qarn_cmd_done done) { done(command.run(*p, 0)); },
				command.flags);
			continue;
		}
		cmds.register_command(
			command.name,
			[p, &command](qarn_cmd_args args, qarn_cmd_done done) {
				int32_t value = 0;
				if (ret_t r = read_command_arg(command, args, value)) {
					done(r);
					return;
				}
				done(command.run(*p, value));
			},
			command.flags, qarn_cmd_arg{command.arg_type, command.arg});
	}
}

} // namespace qarn
