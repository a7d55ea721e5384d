/*
 * Translates application events into refreshes of the service's cached state and tells the
 * subscribers what changed. on_event() starts with an empty result, lets one handler or refresh
 * add the changed states to it, and notifies once at the end if anything was added. Most payloads
 * serve only to trigger a fresh read, but track, position, permission and failure events supply
 * values of their own.
 */
#include "corvo-state/playback_service.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

using namespace qarn;

namespace corvo_state {

namespace {

// A payload of another kind than the event type carries is bad input from
// the firing side: it is reported, and the event changes nothing.
template <class T>
ret_t payload(const qarn_event &event, const T *&out)
{
	out = std::get_if<T>(&event.data);
	if (out)
		return {};
	// Index 0 is treated as the variant's empty alternative, which separates a missing payload
	// from one of the wrong type.
	if (event.data.index() == 0)
		return QARN_RET(FAIL_BAD_DATA, "The event %s does not include any data", event.to_string());
	return QARN_RET(FAIL_BAD_DATA, "The event %s includes the wrong event data type.", event.to_string());
}

// T may be any event record with a track_pos_ms member. On failure position_ms is left as it was.
template <class T>
ret_t track_position_ms(const qarn_event &event, int32_t &position_ms)
{
	const T *record = nullptr;
	if (ret_t failed = payload(event, record))
		return failed;
	position_ms = record->track_pos_ms;
	return {};
}

} // namespace

ret_t playback_service::on_track_event(const qarn_event &event, playback_result &out)
{
	int32_t position_ms = 0;
	ret_t failed;
	switch (event.type) {
	case TRACK_STARTED:
		failed = track_position_ms<qarn_event_track_started>(event, position_ms);
		break;
	case TRACK_STOPPED:
		failed = track_position_ms<qarn_event_track_stopped>(event, position_ms);
		break;
	case TRACK_PAUSED:
		failed = track_position_ms<qarn_event_track_paused>(event, position_ms);
		break;
	// Reached only for TRACK_RESUMED, since on_event() passes just the four track events here.
	default:
		failed = track_position_ms<qarn_event_track_resumed>(event, position_ms);
		break;
	}
	if (failed)
		return failed;
	// The cast comes before the multiplication because nanoseconds outgrow 32 bits quickly: 90,000
	// ms is 90,000,000,000 ns.
	return get_playing(out, position_sample{event.time, static_cast<duration_ns>(position_ms) * NS_PER_MS});
}

ret_t playback_service::on_audio_allowed(const qarn_event &event, playback_result &out)
{
	const bool *allowed = std::get_if<bool>(&event.data);
	if (!allowed || *allowed == audio_allowed_)
		return {};
	audio_allowed_ = *allowed;
	fill(PLAYBACK_STATE_AUDIO_ALLOWED, out);
	// The playing state is read again along with the permission. Without a sample the stored time
	// and position stay as they are.
	return get_playing(out, std::nullopt);
}

// Failures are not cached or compared, so two equal ones in a row are both sent, and a later
// subscriber does not get them as initial state.
void playback_service::fill_playback_error(const qarn_event &event, playback_result &out)
{
	const auto *failed = std::get_if<qarn_event_failed_track>(&event.data);
	if (!failed)
		return;
	PlaybackErrorResponse *error = out.response().mutable_playback_error();
	error->set_track_id(failed->track_id);
	error->set_track_title(failed->track_title);
	error->set_error(failed->failed_reason);
	error->set_played_from(to_played_from(failed->on_demand));
	error->set_ffl(event.ffl.to_string());
	// The other states are marked by fill(); this one has no case there and has to be marked here.
	out.add(PLAYBACK_STATE_PLAYBACK_ERROR);
}

ret_t playback_service::on_event(const qarn_event &event)
{
	playback_result out;
	ret_t result;
	switch (event.type) {
	case TRACK_STARTED:
	case TRACK_STOPPED:
	case TRACK_PAUSED:
	case TRACK_RESUMED:
		result = on_track_event(event, out);
		if (result)
			return result;
		break;
	case CONFIG_CHANGED:
		// Changes of other configuration keys leave the result empty, so nobody is notified.
		if (const auto *key = std::get_if<qarn_event_config_key>(&event.data); key && key->key_path == "play_silence")
			result = get_play_silence(out);
		break;
	case ENGINE_UNLOADED:
	case L_DID_PAUSE_PLAYBACK:
	case L_DID_RESUME_PLAYBACK:
		result = get_outputting_music(out);
		break;
	case PLAYBACK_FAILED_TRACK:
		fill_playback_error(event, out);
		break;
	case VOLUME_CHANGED:
		result = get_volume(out);
		break;
	case PLAY_MODE_CHANGED:
		result = get_playback_order(out);
		break;
	case PAUSE_STATE_CHANGED:
		result = get_playing(out, std::nullopt);
		break;
	case AUDIO_ALLOWED_CHANGED:
		result = on_audio_allowed(event, out);
		break;
	case TRACK_POSITION_UPDATED:
		if (const auto *position = std::get_if<qarn_event_position>(&event.data))
			result = get_playing(out, position_sample{position->timestamp, position->position});
		break;
	case AUDIO_OUTPUT_CHANGED:
		result = get_audio_output(out);
		break;
	case AVAILABLE_PLAYBACK_ORDERS_UPDATED:
		result = get_available_playback_orders(out);
		break;
	default:
		return {};
	}
	// Runs even when result holds a failure: a permission change already stored is still sent if
	// the playing refresh after it fails.
	if (!out.empty())
		notifications().notify(out);
	return result;
}

} // namespace corvo_state
