#include "corvo-state/session_service.h"

using namespace qarn;

namespace corvo_state {

ret_t session_service::on_channel_loaded(const qarn_event &event, const qarn_event_track *loaded,
					 session_result &out)
{
	if (loaded == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "The event %s does not include any data", event.to_string());
	if (loaded->track_id != sound_zone_.play_from().id())
		return {};
	return get_sound_zone(out);
}

// After a new access token or an unpairing: what the sign-in may have
// changed. Failures here are the refreshes' own; the others still run.
void session_service::refresh_after_sign_in(session_result &out)
{
	(void)get_account(out);
	(void)get_sound_zone(out);
	(void)get_location(out);
}

ret_t session_service::on_event(const qarn_event &event)
{
	session_result out;
	ret_t result;
	switch (event.type) {
	case UPDATE_SOUNDZONE:
	case PLAYBACK_SOURCE_CHANGED:
		result = get_sound_zone(out);
		break;
	case CONFIG_UPDATE_COMPLETE:
		result = get_account(out);
		result = ret_chain(result, get_location(out));
		result = ret_chain(result, get_sound_zone(out));
		break;
	case L_COLLECTION_HEADER_LOADED:
		result = on_channel_loaded(event, event.payload_of<L_COLLECTION_HEADER_LOADED>(), out);
		break;
	case L_UPDATE_CHANNEL:
		result = on_channel_loaded(event, event.payload_of<L_UPDATE_CHANNEL>(), out);
		break;
	case L_SOFT_PAIRED:
	case PAIRING_COMPLETE:
		set_pair_result(0, "pairing complete", 0, out);
		(void)get_is_paired(out);
		break;
	case L_SOFT_PAIR_FAILED:
		if (const auto *status = std::get_if<int32_t>(&event.data))
			set_pair_result(4, "pairing failed", *status, out);
		else if (event.data.index() == 0)
			set_pair_result(5, "pairing request returned empty result", 0, out);
		else
			return QARN_RET(FAIL_BAD_DATA, "The event %s includes the wrong event data type.",
					event.to_string());
		(void)get_is_paired(out);
		break;
	case L_SOFT_UNPAIRED:
		refresh_after_sign_in(out);
		set_pair_result(0, "unpairing complete", 0, out);
		(void)get_is_paired(out);
		break;
	case L_UPDATE_ACCOUNT:
		result = get_account(out);
		break;
	case L_UPDATE_DEVICE:
		result = get_device(out);
		break;
	case L_UPDATE_LOCATION:
		result = get_location(out);
		break;
	case L_UPGRADE_CHECK:
		result = get_app_version_update(out);
		break;
	case ERROR_SET:
	case ERROR_CLEAR:
		if (const auto *error = std::get_if<qarn_event_error_info>(&event.data))
			update_error(*error, event.type == ERROR_CLEAR, out);
		else
			result = get_errors(out);
		break;
	case QARN_ACCESS_TOKEN_UPDATED:
		(void)get_token(out);
		(void)get_is_paired(out);
		refresh_after_sign_in(out);
		break;
	case UNSUPPORT_UPDATED:
		result = get_versions(out);
		break;
	default:
		return {};
	}
	if (!out.empty())
		notifications().notify(out);
	return result;
}

} // namespace corvo_state
