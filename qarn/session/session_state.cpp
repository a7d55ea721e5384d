// The session's state that other modules follow: the play mode, the
// estimated online state, and the audit of configuration changes.

#include "qarn/app.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/log/log.h"
#include "qarn/session/play_mode.h"
#include "qarn/session/session.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qarn {
namespace {

// Both keys serve to read the setting and to recognise its path in apply_threshold, so one
// spelling has to fit both uses.
constexpr const char *CHANGE_THRESHOLD_KEY = "online_filter_change_threshold";
constexpr const char *REPEAT_THRESHOLD_KEY = "online_filter_repeating_change_threshold";

// Turns a configured number of seconds into nanoseconds that always fit: 30.0 gives
// 30,000,000,000, and a negative value gives 0.
duration_ns threshold_ns(double seconds) noexcept
{
	const double ns = seconds * static_cast<double>(NS_PER_SEC);
	// Written as a negated comparison so that NaN, which compares false with everything, also ends
	// up as 0.
	if (!(ns > 0))
		return 0;
	// 9.2e18 lies just below the largest int64_t (about 9.223e18). Larger values, infinity
	// included, are capped here, because casting a double that does not fit is undefined.
	return ns >= 9.2e18 ? INT64_MAX : static_cast<duration_ns>(ns);
}

} // namespace

// A list from the playback plan wins even when it is empty. The general list is used only without
// a plan or when the plan gives no answer.
std::vector<play_mode_setting> qarn_session::get_available_play_modes()
{
	if (playback_plan_ != nullptr)
		if (std::optional<std::vector<play_mode_setting>> offered = playback_plan_->get_available_play_modes())
			return *offered;
	return available_play_modes();
}

ret_t qarn_session::set_play_mode(play_mode_setting mode, qarn_ffl place)
{
	const play_mode_setting old = play_mode_.load();
	// Asking for the current mode succeeds with no log line and no event. This comes before the
	// check of the offer, so it holds even if the plan no longer offers that mode.
	if (mode == old)
		return {};
	// An enum variable can hold a number outside its named values. The range is checked before the
	// mode is turned into text, and the check relies on auto being the lowest mode and smart
	// shuffle the highest.
	if (mode < PLAY_MODE_AUTO || mode > PLAY_MODE_SMART_SHUFFLE)
		return qarn_make_ret_fmt(FAIL_PARAM, place, "Play mode %d is no play mode", static_cast<int32_t>(mode));
	const std::vector<play_mode_setting> offered = get_available_play_modes();
	// Auto is accepted without looking at the offer; the other modes must be in it.
	if (mode != PLAY_MODE_AUTO && std::ranges::find(offered, mode) == offered.end())
		return qarn_make_ret_fmt(FAIL_UNSUPPORTED, place, "Play mode %s is not supported",
					 to_string_play_mode_setting(mode));
	QARN_LOG(LOG_SESSION, log_severity::INFO)
		.append_string(fmt::sprintf("play mode setting is changed from %s to %s by %s",
					    to_string_play_mode_setting(old), to_string_play_mode_setting(mode),
					    place.to_string()));
	// Stored before the event, so a handler that runs during fire already finds the new mode in
	// play_mode_.
	play_mode_.store(mode);
	fire(PLAY_MODE_CHANGED, {}, qarn_now(), QARN_FFL);
	return {};
}

// Replaces an existing estimator together with what it has observed, and starts again from online.
// The defaults of 30 s and 5 repeats appear again in apply_threshold and must be changed in both
// places.
void qarn_session::reset_online_estimator()
{
	online_estimator_ = std::make_unique<online_estimator>(
		threshold_ns(config_->get_double(CHANGE_THRESHOLD_KEY, nullptr, 30.0)),
		config_->get_int(REPEAT_THRESHOLD_KEY, nullptr, 5), online_state::online);
}

online_state qarn_session::get_online_state() const noexcept
{
	// Online until the estimator exists, as it starts.
	return online_estimator_ ? online_estimator_->get_state() : online_state::online;
}

// An empty result means either that there is no estimator yet or that this report did not change
// the estimate. Only a change is logged and announced, stamped with the time of the report and not
// the current time.
std::optional<online_state> qarn_session::report_web_request_status(bool succeeded, time_point_ns time, qarn_ffl place)
{
	if (!online_estimator_)
		return std::nullopt;
	const std::optional<online_state> changed =
		online_estimator_->report_status(succeeded ? online_state::online : online_state::offline, time, place);
	if (!changed)
		return changed;
	QARN_LOG(LOG_ONLINE, log_severity::INFO)
		.append_cstr("Switching state to ")
		.append_kv({"state", std::string(online_state_to_string(*changed))});
	fire(APP_ONLINE_STATE_CHANGED, *changed == online_state::online, time, place);
	return changed;
}

// Announces the state even when it is the same as before. The event carries what
// change_online_state returned and not the value asked for.
void qarn_session::set_online_state(online_state state, qarn_ffl place)
{
	if (!online_estimator_)
		return;
	const time_point_ns now = qarn_now();
	const online_state now_state = online_estimator_->change_online_state(state, now, place);
	fire(APP_ONLINE_STATE_CHANGED, now_state == online_state::online, now, QARN_FFL);
}

// Adjusts the running estimator in place, so its present state is not reset. The value is read
// again from the configuration, so a removed key brings the default back, and other keys are
// ignored.
void qarn_session::apply_threshold(const std::string &key_path)
{
	// Nothing is lost by returning here: reset_online_estimator reads both settings when it
	// creates the estimator.
	if (!online_estimator_)
		return;
	if (key_path == CHANGE_THRESHOLD_KEY)
		online_estimator_->set_time_threshold(threshold_ns(config_->get_double(CHANGE_THRESHOLD_KEY, nullptr, 30.0)));
	else if (key_path == REPEAT_THRESHOLD_KEY)
		online_estimator_->set_repeat_threshold(config_->get_int(REPEAT_THRESHOLD_KEY, nullptr, 5));
}

// Removed and retyped keys are suspicious and logged as such, and still
// announced: a module that caches the value must not keep the stale one.
ret_t qarn_session::process_diffs(const std::vector<json_diff_entry> &diffs)
{
	// Until the module is initialised, changes are neither logged nor announced, and that counts
	// as success.
	if (get_state() != MODULE_INITIALISED || app_ == nullptr)
		return {};
	ret_t result;
	for (const auto &[kind, path] : diffs) {
		switch (kind) {
		case JSON_DIFF_NEW:
			QARN_LOG(LOG_SESSION, log_severity::INFO)
				.append_cstr("Config value '")
				.append_kv({"path", path})
				.append_cstr("' new");
			break;
		case JSON_DIFF_VALUE:
			QARN_LOG(LOG_SESSION, log_severity::INFO)
				.append_cstr("Config value '")
				.append_kv({"path", path})
				.append_cstr("' changed");
			break;
		case JSON_DIFF_REMOVED:
			QARN_LOG(LOG_SESSION, log_severity::ERROR)
				.append_cstr("REMOVED: '")
				.append_kv({"path", path})
				.append_cstr("' - SUSPICIOUS");
			break;
		// Covers a changed type and any other kind not named above.
		default:
			QARN_LOG(LOG_SESSION, log_severity::ERROR)
				.append_cstr("TYPE CHANGED: '")
				.append_kv({"path", path})
				.append_cstr("' - HIGHLY SUSPICIOUS");
			break;
		}
		// Sent for every entry whatever its kind, one event per path.
		result = app_->fire_event(qarn_event{CONFIG_CHANGED, qarn_now(), QARN_FFL, qarn_event_config_key{path}});
	}
	// Closes the batch after its key events, so a listener can wait for this one and react once.
	// Two changed keys give three events, and an empty batch gives none.
	if (!diffs.empty())
		result = app_->fire_event_no_data(CONFIG_UPDATE_COMPLETE, qarn_now(), QARN_FFL);
	return result;
}

} // namespace qarn
