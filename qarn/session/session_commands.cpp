// The session's commands: stop or restart the player, change the play
// mode, steer the online estimate, and two test actions.

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_auth.h"
#include "qarn/request/request_manager.h"
#include "qarn/session/play_mode.h"
#include "qarn/session/session.h"
#include "qarn/util/promise.h"
#include "util/json.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qarn {
namespace {

// The play mode, quit and restart commands are registered with both flags. A command registered
// with CMD_ON_APP_THREAD alone leaves the pusher out, so the choice of flags decides who may send
// it.
constexpr int32_t PUSHABLE = CMD_ON_APP_THREAD | CMD_FROM_PUSHER;
constexpr const char *MODE_CHOICES = "<auto, linear, shuffle, smart_shuffle>";

// A handler that takes no argument and cannot fail.
qarn_cmd_def simple(const char *name, std::function<void()> action)
{
	// The empty reply goes out after the action has returned, so a command that must answer first,
	// as quit_now does, cannot be built with this helper.
	return {name,
		[action = std::move(action)](qarn_cmd_args, qarn_cmd_done done) {
			action();
			done({});
		},
		PUSHABLE,
		{}};
}

// Only the bytes 'A' to 'Z' change, whatever the locale, and the bytes of a UTF-8 sequence pass
// through untouched. For example 'S' (83) becomes 83 - 65 + 97 = 115, which is 's'.
std::string ascii_lower(std::string text)
{
	std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
	return text;
}

} // namespace

// The handlers capture this session by pointer, so it has to outlive every call the command
// interface makes to them.
void qarn_session::register_commands(qarn_cmd_interface &cmds)
{
	cmds.register_command(qarn_cmd_def{
		"set_play_mode",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string text;
			// A ret_t that tests true is a failure. Each path through a handler calls done once
			// and then leaves.
			if (ret_t r = cmd_get_arg(args, 0, "play_mode", text))
				return done(r);
			// An empty value is told apart from an unknown word, and both replies list the
			// choices.
			if (text.empty())
				return done(QARN_RET(FAIL_BAD_DATA, "missing required value: %s", MODE_CHOICES));
			play_mode_setting mode = PLAY_MODE_AUTO;
			// The text is lowered first, so "Smart_Shuffle" is looked up as "smart_shuffle", the
			// spelling MODE_CHOICES shows.
			if (parse_play_mode(ascii_lower(text), mode))
				return done(QARN_RET(FAIL_PARSE_ERROR, "failed to parse 'play_mode': %s", MODE_CHOICES));
			// The result of set_play_mode is the reply, so a mode that is not on offer reaches the
			// sender as an error.
			done(set_play_mode(mode, QARN_FFL));
		},
		PUSHABLE,
		{{CMD_ARG_STRING, "play_mode"}}});
	// When nothing is playing, the end of the song is taken to be now and the quit is requested at
	// once.
	cmds.register_command(simple("quit", [this] { quit_session_at_end_of_song(0, QARN_FFL); }));
	// Takes the same end-of-song path as "quit", but first raises a device error and moves
	// alive_until_ 10 s ahead.
	cmds.register_command(simple("quit_upgrade", [this] { quit_session_upgrade(); }));
	// The reply leaves before the player starts quitting.
	cmds.register_command(qarn_cmd_def{"quit_now",
					    [this](qarn_cmd_args, qarn_cmd_done done) {
						    done({});
						    quit_session_now(0);
					    },
					    PUSHABLE,
					    {}});
	// The flags are OR-ed into quit_flags, so a later "quit" with flags 0 leaves the restart bit
	// set.
	cmds.register_command(
		simple("restart", [this] { quit_session_at_end_of_song(QUIT_FLAG_RESTART, QARN_FFL); }));
	// Shared by the two immediate restarts; each handler holds its own copy of the lambda.
	const auto restart_now = [this](const char *text, int32_t flags) {
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr(text);
		// Fired for both restarts, not only for "restart_hard". What tells them apart is
		// QUIT_FLAG_HARD in the flags and the logged text. The event goes out before the quit is
		// requested.
		fire(RESTART_HARD, {}, qarn_now(), QARN_FFL);
		quit_session_now(flags);
	};
	cmds.register_command(simple("restart_hard", [restart_now] {
		restart_now("Restarting 'hard' now!", QUIT_FLAG_RESTART | QUIT_FLAG_HARD);
	}));
	cmds.register_command(
		simple("restart_now", [restart_now] { restart_now("Restarting now!", QUIT_FLAG_RESTART); }));
	// Feeds one outcome to the online estimator as if a web request had just ended. The reply is
	// the same whether or not the estimate changed.
	cmds.register_command(qarn_cmd_def{"report_web_request_status",
					    [this](qarn_cmd_args args, qarn_cmd_done done) {
						    bool succeeded = false;
						    if (ret_t r = cmd_get_arg(args, 0, "report_succeeded", succeeded))
							    return done(r);
						    (void)report_web_request_status(succeeded, qarn_now(), QARN_FFL);
						    done({});
					    },
					    CMD_ON_APP_THREAD,
					    {{CMD_ARG_BOOL, "report_succeeded"}}});
	// Sets the state outright instead of adding one more observation as report_web_request_status
	// does.
	cmds.register_command(qarn_cmd_def{"set_online",
					    [this](qarn_cmd_args args, qarn_cmd_done done) {
						    bool online = false;
						    if (ret_t r = cmd_get_arg(args, 0, "online", online))
							    return done(r);
						    set_online_state(online ? online_state::online : online_state::offline,
								     QARN_FFL);
						    done({});
					    },
					    CMD_ON_APP_THREAD,
					    {{CMD_ARG_BOOL, "online"}}});
	cmds.register_command(qarn_cmd_def{"test_staff_control",
					    [this](qarn_cmd_args, qarn_cmd_done done) { done(send_staff_control()); },
					    CMD_ON_APP_THREAD,
					    {}});
	// A test action that stops the whole player: bounded, and only from the
	// local interface, never the push channel.
	cmds.register_command(qarn_cmd_def{
		"test_app_pause",
		[](qarn_cmd_args args, qarn_cmd_done done) {
			int32_t milliseconds = 0;
			if (ret_t r = cmd_get_arg(args, 0, "milliseconds", milliseconds))
				return done(r);
			// The limits apply before anything is logged or slept, so a request for -5 ms becomes
			// 0 and one above the maximum becomes the maximum.
			const int32_t pause = bounded_app_pause_ms(milliseconds);
			QARN_LOG(LOG_SESSION, log_severity::WARN)
				.append_string(fmt::sprintf("Will block app thread for %f seconds", pause / 1000.0));
			// The sleep holds the application thread itself, and the reply leaves only after it.
			// The cast keeps the product in 64 bits: 3000 ms is 3,000,000,000 ns, more than an
			// int32_t holds.
			qarn_sleep(static_cast<duration_ns>(pause) * NS_PER_MS);
			QARN_LOG(LOG_PLAYBACK, log_severity::NOTICE).append_cstr("App block finished");
			done({});
		},
		CMD_ON_APP_THREAD,
		{{CMD_ARG_INT, "milliseconds"}}});
}

// Asks the back end to set the volume of the player's own zone to 10; the
// command answers without waiting for the reply.
ret_t qarn_session::send_staff_control()
{
	if (request_manager_ == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "No request manager for test_staff_control");
	const std::string zone = soundzone_ != nullptr ? soundzone_->get_soundzone_id() : std::string();
	auto request = std::make_shared<qarn_request_auth>(*config_, "/sound_zones/%s/control", zone);
	json_ptr body = json_make_object();
	json_add_string(body.get(), "action", "set_vol");
	json_add_int(body.get(), "volume", 10);
	request->req.request_json = std::move(body);
	// OR-ed in, so flags the request already carries stay set.
	request->req.flags |= REQUEST_FLAG_JSON;
	// The command has usually been answered by the time the result is known, so a failure can only
	// be logged here.
	auto *root = new qarn_root_promise(
		[](qarn_root_promise *, const ret_t &result) {
			if (result)
				log_ret(result, LOG_CORVO, log_severity::ERROR, QARN_FFL_TAG("cmd_test_staff_control"));
		},
		QARN_FFL);
	// What perform_promise returns goes into the root promise and not to the caller, whose own
	// result says only that the request was handed over.
	root->resolve(request_manager_->perform_promise(request, root, QARN_FFL));
	return {};
}

// std::clamp needs its lower bound to be no greater than the upper one, so MAX_APP_PAUSE_MS must
// not be negative.
int32_t bounded_app_pause_ms(int32_t asked) noexcept
{
	return std::clamp(asked, 0, qarn_session::MAX_APP_PAUSE_MS);
}

} // namespace qarn
