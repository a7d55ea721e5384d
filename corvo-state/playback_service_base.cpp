/*
 * Turns a numbered call with a serialized request into a call of the matching typed operation of
 * PlaybackServiceBase. Two constant tables describe the same operations, one by index and name,
 * the other by a parsing entry for each method. call() hands both to asyncapi2::dispatch_call
 * together with the object itself, so the virtual functions of the derived service do the work.
 * info() exposes the names under the service's public name.
 */
#include "corvo-state/playback_service_base.h"

namespace corvo_state {

namespace {

using asyncapi2::dispatch_parsed;

// The first number of each row equals the row's position, from 0 to 17. The last one is 1 only for
// SubscribePlayback, the operation that goes on streaming changes.
const asyncapi2::method_info playback_methods[] = {
	{0, "SubscribePlayback", 1},
	{1, "GetAvailableAudioOutputs", 0},
	{2, "GetAudioOutput", 0},
	{3, "SetAudioOutput", 0},
	{4, "GetAudioAllowed", 0},
	{5, "SetAudioAllowed", 0},
	{6, "GetPlaying", 0},
	{7, "GetOutputtingMusic", 0},
	{8, "SetPlaying", 0},
	{9, "GetAvailablePlaybackOrders", 0},
	{10, "GetPlaybackOrder", 0},
	{11, "SetPlaybackOrder", 0},
	{12, "GetVolume", 0},
	{13, "SetVolume", 0},
	{14, "SetPlaySilence", 0},
	{15, "SkipTrack", 0},
	{16, "Seek", 0},
	{17, "TestPlaybackError", 0},
};

// Keeps the row order of playback_methods: position 8 is SetPlaying in both tables. A new
// operation needs a row at the same position in each, or an index would be paired with another
// method's handler.
const asyncapi2::dispatch_fn<PlaybackServiceBase> playback_dispatch[] = {
	dispatch_parsed<PlaybackServiceBase, SubscribePlaybackRequest, SubscribePlaybackResponse, &PlaybackServiceBase::SubscribePlayback>,
	dispatch_parsed<PlaybackServiceBase, GetAvailableAudioOutputsRequest, AvailableAudioOutputsResponse, &PlaybackServiceBase::GetAvailableAudioOutputs>,
	dispatch_parsed<PlaybackServiceBase, GetAudioOutputRequest, AudioOutputResponse, &PlaybackServiceBase::GetAudioOutput>,
	dispatch_parsed<PlaybackServiceBase, SetAudioOutputRequest, SetAudioOutputResponse, &PlaybackServiceBase::SetAudioOutput>,
	dispatch_parsed<PlaybackServiceBase, GetAudioAllowedRequest, AudioAllowedResponse, &PlaybackServiceBase::GetAudioAllowed>,
	dispatch_parsed<PlaybackServiceBase, SetAudioAllowedRequest, SetAudioAllowedResponse, &PlaybackServiceBase::SetAudioAllowed>,
	dispatch_parsed<PlaybackServiceBase, GetPlayingRequest, PlayingResponse, &PlaybackServiceBase::GetPlaying>,
	dispatch_parsed<PlaybackServiceBase, GetOutputtingMusicRequest, OutputtingMusicResponse, &PlaybackServiceBase::GetOutputtingMusic>,
	dispatch_parsed<PlaybackServiceBase, SetPlayingRequest, SetPlayingResponse, &PlaybackServiceBase::SetPlaying>,
	dispatch_parsed<PlaybackServiceBase, GetAvailablePlaybackOrdersRequest, AvailablePlaybackOrdersResponse, &PlaybackServiceBase::GetAvailablePlaybackOrders>,
	dispatch_parsed<PlaybackServiceBase, GetPlaybackOrderRequest, PlaybackOrderResponse, &PlaybackServiceBase::GetPlaybackOrder>,
	dispatch_parsed<PlaybackServiceBase, SetPlaybackOrderRequest, SetPlaybackOrderResponse, &PlaybackServiceBase::SetPlaybackOrder>,
	dispatch_parsed<PlaybackServiceBase, GetVolumeRequest, VolumeResponse, &PlaybackServiceBase::GetVolume>,
	dispatch_parsed<PlaybackServiceBase, SetVolumeRequest, SetVolumeResponse, &PlaybackServiceBase::SetVolume>,
	dispatch_parsed<PlaybackServiceBase, SetPlaySilenceRequest, SetPlaySilenceResponse, &PlaybackServiceBase::SetPlaySilence>,
	dispatch_parsed<PlaybackServiceBase, SkipTrackRequest, SkipTrackResponse, &PlaybackServiceBase::SkipTrack>,
	dispatch_parsed<PlaybackServiceBase, SeekRequest, SeekResponse, &PlaybackServiceBase::Seek>,
	dispatch_parsed<PlaybackServiceBase, TestPlaybackErrorRequest, TestPlaybackErrorResponse, &PlaybackServiceBase::TestPlaybackError>,
};

// 18 is the row count of playback_methods, written by hand, so it has to change whenever a row is
// added or removed.
const asyncapi2::service_info playback_info = {"corvo_state.PlaybackService", playback_methods, 18};

} // namespace

asyncapi2::lifetime PlaybackServiceBase::call(uint32_t method_index, const std::string &request,
				 std::shared_ptr<asyncapi2::raw_response_context> context)
{
	// The context is moved on, so nothing after this call may use it.
	return asyncapi2::dispatch_call(*this, playback_methods, playback_dispatch, "no such method in PlaybackService",
					method_index, request, std::move(context));
}

const asyncapi2::service_info &PlaybackServiceBase::info() const
{
	// The object has static storage, so the reference stays valid after the service is destroyed.
	return playback_info;
}

} // namespace corvo_state
