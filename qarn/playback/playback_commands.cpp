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

int32_t stored_volume(qarn_playback &playback)
{
	return playback.get_app()->get_config().get_int("playback_volume", nullptr, 0);
}

} // namespace

void register_playback_commands(qarn_cmd_interface &cmds, qarn_playback &pb)
{
	const auto no_arg = [&](const char *name, int32_t flags, std::function<ret_t()> body) {
		cmds.register_command(name, [body](qarn_cmd_args, qarn_cmd_done done) { done(body()); }, flags);
	};
	const auto int_arg = [&](const char *name, const char *arg, int32_t flags, std::function<ret_t(int32_t)> body) {
		cmds.register_command(
			name,
			[body, arg](qarn_cmd_args args, qarn_cmd_done done) {
				int32_t value = 0;
				if (ret_t r = cmd_get_arg(args, 0, arg, value)) {
					done(r);
					return;
				}
				done(body(value));
			},
			flags, qarn_cmd_arg{CMD_ARG_INT, arg});
	};
	const auto bool_arg = [&](const char *name, const char *arg, int32_t flags, std::function<ret_t(bool)> body) {
		cmds.register_command(
			name,
			[body, arg](qarn_cmd_args args, qarn_cmd_done done) {
				bool value = false;
				if (ret_t r = cmd_get_arg(args, 0, arg, value)) {
					done(r);
					return;
				}
				done(body(value));
			},
			flags, qarn_cmd_arg{CMD_ARG_BOOL, arg});
	};
	qarn_playback *p = &pb;

	no_arg("engine_skip", ON_APP_PUSHABLE, [p] {
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Engine skip track");
		return p->skip(false);
	});
	no_arg("engine_scrossfade", ON_APP_PUSHABLE, [p] {
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Engine crossfade track");
		return p->skip(true);
	});
	no_arg("engine_clear", ON_PLAYBACK_PUSHABLE, [p]() -> ret_t {
		QARN_LOG(LOG_PLAYBACK, log_severity::INFO).append_cstr("Doing queue_clear");
		if (p->get_engine() == nullptr)
			return QARN_RET(FAIL, "No engine");
		return p->get_engine()->queue_clear();
	});
	no_arg("pause", ON_PLAYBACK_PUSHABLE, [p] { return p->set_paused_internal(true, QARN_FFL); });
	no_arg("toggle_pause", ON_PLAYBACK_PUSHABLE, [p] { return p->set_paused_internal(!p->is_paused(), QARN_FFL); });
	no_arg("next", ON_PLAYBACK_PUSHABLE, [p] {
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Skipping one track");
		return p->do_skip_tracks(1, false);
	});
	int_arg("skip", "tracks", ON_PLAYBACK_PUSHABLE, [p](int32_t n) { return p->do_skip_tracks(n, false); });
	int_arg("crossfade", "tracks", ON_PLAYBACK_PUSHABLE, [p](int32_t n) { return p->do_skip_tracks(n, true); });
	bool_arg("reinit", "now", ON_PLAYBACK_PUSHABLE, [p](bool now) -> ret_t {
		if (now)
			p->request_reinit("reinit cmd sent", QARN_FFL);
		else if (qarn_session_interface *session = p->get_app()->get_session())
			session->reinit_at_end_of_song.store(true);
		return {};
	});
	no_arg("resume", ON_PLAYBACK_PUSHABLE, [p] { return p->set_paused_internal(false, QARN_FFL); });
	int_arg("seek", "seek_ms", ON_PLAYBACK_PUSHABLE, [p](int32_t ms) -> ret_t {
		if (p->get_engine() == nullptr)
			return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Seek to ").append_kv({"seek_ms", ms}).append_cstr("ms");
		return seek_engine(*p->get_engine(), ms);
	});
	int_arg("seek_delta", "seek_delta_ms", ON_PLAYBACK_PUSHABLE, [p](int32_t delta) -> ret_t {
		qarn_engine_interface *engine = p->get_engine();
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
	});
	int_arg("seek_from_end", "seek_from_end_ms", ON_PLAYBACK_PUSHABLE, [p](int32_t ms) -> ret_t {
		qarn_engine_interface *engine = p->get_engine();
		if (engine == nullptr)
			return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
		const int64_t d = std::llabs(static_cast<int64_t>(ms));
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_cstr("Seek to ")
			.append_kv({"seek_ms", d})
			.append_cstr("ms from end");
		engine_metadata current;
		if (ret_t r = engine->get_metadata(current, 0))
			return r;
		return seek_engine(*engine, std::max<int64_t>(current.duration / NS_PER_MS - d, 0));
	});
	int_arg("set_vol", "vol", ON_PLAYBACK_PUSHABLE, [p](int32_t vol) -> ret_t {
		const int32_t v = clamp_volume(vol);
		ret_t r = p->set_volume(v);
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Volume set to: ").append_kv({"volume", v});
		return r;
	});
	int_arg("vol_delta", "amount", ON_PLAYBACK_PUSHABLE, [p](int32_t delta) -> ret_t {
		const int32_t v = stored_volume(*p);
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
		write_volume(*p, n);
		QARN_LOG(LOG_CORVO, log_severity::INFO)
			.append_cstr("Volume changed by ")
			.append_kv({"delta", delta})
			.append_cstr(" to ")
			.append_kv({"volume", n});
		return {};
	});
	int_arg("test_playback_pause", "milliseconds", ON_PLAYBACK, [](int32_t ms) -> ret_t {
		if (ms < 0)
			return QARN_RET(FAIL_PARAM, "a negative pause of %d ms", ms);
		const int64_t bounded = std::min<int64_t>(ms, MAX_TEST_PAUSE_MS);
		QARN_LOG(LOG_PLAYBACK, log_severity::WARN)
			.append_string(fmt::format("Will block playback thread for {:f} seconds",
						   static_cast<double>(bounded) / 1000.0));
		qarn_sleep(bounded * NS_PER_MS);
		QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE).append_cstr("Playback block finished");
		return {};
	});
	no_arg("vol_down", ON_PLAYBACK_PUSHABLE, [p]() -> ret_t {
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Volume down");
		write_volume(*p, static_cast<int64_t>(stored_volume(*p)) - 5);
		return {};
	});
	no_arg("vol_up", ON_PLAYBACK_PUSHABLE, [p]() -> ret_t {
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Volume up");
		write_volume(*p, static_cast<int64_t>(stored_volume(*p)) + 5);
		return {};
	});
	const auto fault = [&](const char *name, engine_fault kind) {
		no_arg(name, ON_PLAYBACK, [p, kind]() -> ret_t {
			if (p->get_engine() == nullptr)
				return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
			p->get_engine()->fault(kind);
			return {};
		});
	};
	fault("rest_engine::generate_stream_error", engine_fault::STREAM);
	fault("rest_engine::generate_pump_open_error", engine_fault::DECODER_OPEN);
	fault("rest_engine::generate_pump_read_error", engine_fault::READ);
	bool_arg("audio_output_allowed", "allowed", ON_PLAYBACK, [p](bool allowed) { return p->set_audio_allowed(allowed); });
}

} // namespace qarn
