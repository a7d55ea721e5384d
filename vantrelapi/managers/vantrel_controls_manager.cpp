#include "vantrelapi/managers/vantrel_controls_manager.h"

#include "corvo-state/playback_service.h"
#include "vantrelapi/managers/call_service.h"

#include <fmt/printf.h>

namespace qarn {

using corvo_state::PlaybackServiceBase;

vantrel_controls_manager::vantrel_controls_manager(qarn_application *app,
						   std::shared_ptr<corvo_state::playback_service> service,
						   std::shared_ptr<call_gate> gate)
	: app_(app), service_(std::move(service)), gate_(std::move(gate))
{
}

int vantrel_controls_manager::is_paused()
{
	auto outcome = call_blocking<PlaybackServiceBase>(*app_, service_, &PlaybackServiceBase::GetPlaying,
							   corvo_state::GetPlayingRequest{}, deadline());
	if (outcome.error) {
		log_sdk_error(fmt::sprintf("Failed to get playing state, error: %s", outcome.error->get_message()));
		return 0;
	}
	return outcome.response.playing() ? 0 : 1;
}

int vantrel_controls_manager::is_playing()
{
	auto outcome = call_blocking<PlaybackServiceBase>(*app_, service_, &PlaybackServiceBase::GetOutputtingMusic,
							   corvo_state::GetOutputtingMusicRequest{}, deadline());
	if (outcome.error) {
		log_sdk_error(fmt::sprintf("Failed to get playing state, error: %s", outcome.error->get_message()));
		return 0;
	}
	return outcome.response.outputting_music() ? 1 : 0;
}

int vantrel_controls_manager::get_volume()
{
	auto outcome = call_blocking<PlaybackServiceBase>(*app_, service_, &PlaybackServiceBase::GetVolume,
							   corvo_state::GetVolumeRequest{}, deadline());
	if (outcome.error) {
		log_sdk_error(fmt::sprintf("Failed to get volume, error: %s", outcome.error->get_message()));
		return 0;
	}
	return outcome.response.volume();
}

ret_t vantrel_controls_manager::set_playing(bool playing)
{
	corvo_state::SetPlayingRequest request;
	request.set_playing(playing);
	auto outcome = call_blocking<PlaybackServiceBase>(*app_, service_, &PlaybackServiceBase::SetPlaying,
							   std::move(request), deadline());
	if (outcome.error)
		log_sdk_error(fmt::sprintf("Failed to %s, error: %s", playing ? "play" : "pause",
					      outcome.error->get_message()));
	return outcome.error;
}

ret_t vantrel_controls_manager::set_volume(int volume)
{
	corvo_state::SetVolumeRequest request;
	request.set_volume(volume);
	auto outcome = call_blocking<PlaybackServiceBase>(*app_, service_, &PlaybackServiceBase::SetVolume,
							   std::move(request), deadline());
	if (outcome.error)
		log_sdk_error(fmt::sprintf("Failed to set volume, error: %s", outcome.error->get_message()));
	return outcome.error;
}

ret_t vantrel_controls_manager::skip_tracks_internal(int count, bool crossfade)
{
	corvo_state::SkipTrackRequest request;
	request.set_crossfade(crossfade);
	request.set_tracks_to_skip(count);
	auto outcome = call_blocking<PlaybackServiceBase>(*app_, service_, &PlaybackServiceBase::SkipTrack,
							   std::move(request), deadline());
	if (outcome.error)
		log_sdk_error(fmt::sprintf("Failed to skip track, error: %s", outcome.error->get_message()));
	return outcome.error;
}

} // namespace qarn
