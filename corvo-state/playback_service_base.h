/*
 * Declares the layer between the raw calls of asyncapi2::service and a concrete playback service.
 * A call enters through call() with a method index and request bytes, and reaches one of the pure
 * virtual operations as a parsed message with a typed response context. A derived class supplies
 * the operations alone and inherits the dispatch.
 */
#pragma once

// The method table of corvo_state.PlaybackService: one typed operation per rpc of
// corvo-state/playback.proto, addressed by its index there.
// Threads: the application thread, like every state service.

#include "corvo-state/service.h"
#include "protos/corvo-state/playback.pb.h"

namespace corvo_state {

class PlaybackServiceBase : public asyncapi2::service {
public:
	// Shares ownership of the raw context, while the typed operations below get a response_context
	// made for their own response message.
	asyncapi2::lifetime call(uint32_t method_index, const std::string &request,
				 std::shared_ptr<asyncapi2::raw_response_context> context) override;
	// Describes the service by its name and method table, the same table that call() dispatches
	// with.
	const asyncapi2::service_info &info() const override;

	// As in every operation here, the request is an rvalue the implementation may move from, and
	// the context comes by value, so it can outlive the call.
	virtual asyncapi2::lifetime SubscribePlayback(SubscribePlaybackRequest &&request, asyncapi2::response_context<SubscribePlaybackResponse> context) = 0;
	virtual asyncapi2::lifetime GetAvailableAudioOutputs(GetAvailableAudioOutputsRequest &&request, asyncapi2::response_context<AvailableAudioOutputsResponse> context) = 0;
	virtual asyncapi2::lifetime GetAudioOutput(GetAudioOutputRequest &&request, asyncapi2::response_context<AudioOutputResponse> context) = 0;
	virtual asyncapi2::lifetime SetAudioOutput(SetAudioOutputRequest &&request, asyncapi2::response_context<SetAudioOutputResponse> context) = 0;
	virtual asyncapi2::lifetime GetAudioAllowed(GetAudioAllowedRequest &&request, asyncapi2::response_context<AudioAllowedResponse> context) = 0;
	virtual asyncapi2::lifetime SetAudioAllowed(SetAudioAllowedRequest &&request, asyncapi2::response_context<SetAudioAllowedResponse> context) = 0;
	// PlayingResponse is also the message that the subscription carries in its playing field, so a
	// change to it affects both.
	virtual asyncapi2::lifetime GetPlaying(GetPlayingRequest &&request, asyncapi2::response_context<PlayingResponse> context) = 0;
	virtual asyncapi2::lifetime GetOutputtingMusic(GetOutputtingMusicRequest &&request, asyncapi2::response_context<OutputtingMusicResponse> context) = 0;
	virtual asyncapi2::lifetime SetPlaying(SetPlayingRequest &&request, asyncapi2::response_context<SetPlayingResponse> context) = 0;
	virtual asyncapi2::lifetime GetAvailablePlaybackOrders(GetAvailablePlaybackOrdersRequest &&request, asyncapi2::response_context<AvailablePlaybackOrdersResponse> context) = 0;
	virtual asyncapi2::lifetime GetPlaybackOrder(GetPlaybackOrderRequest &&request, asyncapi2::response_context<PlaybackOrderResponse> context) = 0;
	virtual asyncapi2::lifetime SetPlaybackOrder(SetPlaybackOrderRequest &&request, asyncapi2::response_context<SetPlaybackOrderResponse> context) = 0;
	virtual asyncapi2::lifetime GetVolume(GetVolumeRequest &&request, asyncapi2::response_context<VolumeResponse> context) = 0;
	virtual asyncapi2::lifetime SetVolume(SetVolumeRequest &&request, asyncapi2::response_context<SetVolumeResponse> context) = 0;
	virtual asyncapi2::lifetime SetPlaySilence(SetPlaySilenceRequest &&request, asyncapi2::response_context<SetPlaySilenceResponse> context) = 0;
	virtual asyncapi2::lifetime SkipTrack(SkipTrackRequest &&request, asyncapi2::response_context<SkipTrackResponse> context) = 0;
	virtual asyncapi2::lifetime Seek(SeekRequest &&request, asyncapi2::response_context<SeekResponse> context) = 0;
	// Being pure virtual, an operation added here keeps each derived service abstract until it is
	// implemented there. It also needs its rows in the two dispatch tables.
	virtual asyncapi2::lifetime TestPlaybackError(TestPlaybackErrorRequest &&request, asyncapi2::response_context<TestPlaybackErrorResponse> context) = 0;
};

} // namespace corvo_state
