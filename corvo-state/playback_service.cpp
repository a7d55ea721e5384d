#include "corvo-state/playback_service.h"

#include "corvo-state/answer.h"
#include "corvo-state/module_missing.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/engine_core/engine_callbacks.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/playback/playback.h"
#include "util/panic.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

using namespace qarn;

namespace corvo_state {

playback_service_peers playback_service_peers::find_in(qarn_application &app)
{
	playback_service_peers peers;
	peers.playback = dynamic_cast<qarn_playback *>(app.find<qarn_playback_interface>());
	peers.session = app.find<qarn_session_interface>();
	peers.dsp = app.find<qarn_dsp_interface>();
	return peers;
}

playback_service::playback_service(qarn_application *app, playback_service_peers peers, bool hook_audio_session)
	: service_base(STATE_TYPE_PLAYBACK, app), peers_(peers), hooked_(hook_audio_session)
{
	if (!hooked_)
		return;
	if (!peers_.playback)
		qarn_panic(QARN_FFL, "couldn't get playback module at initialization");
	peers_.playback->set_audio_session_callback([this](bool focus) { return audio_session_callback(focus); });
}

playback_service::~playback_service()
{
	// The playback module outlives the service; it must not call back into it.
	if (hooked_ && peers_.playback)
		peers_.playback->set_audio_session_callback({});
}

template <class Response>
bool playback_service::prologue(const asyncapi2::response_context<Response> &context)
{
	return initialised_or_reject(ensure_initialised(), context);
}

asyncapi2::lifetime playback_service::SubscribePlayback(SubscribePlaybackRequest &&request,
							 asyncapi2::response_context<SubscribePlaybackResponse> context)
{
	return subscribe(request, context);
}

asyncapi2::lifetime playback_service::GetAvailableAudioOutputs(
	GetAvailableAudioOutputsRequest &&, asyncapi2::response_context<AvailableAudioOutputsResponse> context)
{
	if (!prologue(context))
		return {};
	if (!peers_.playback) {
		context.reject("unable to get playback module");
		return {};
	}
	AvailableAudioOutputsResponse response;
	qarn_dsp_interface *dsp = peers_.dsp;
	const ret_t result = peers_.playback->post_job_and_wait([dsp, &response]() -> ret_t {
		if (!dsp)
			return module_missing("unable to get dsp module", QARN_FFL);
		for (const auto &output : dsp->get_available_audio_outputs()) {
			AudioOutput *out = response.add_audio_outputs();
			out->set_id(output.id);
			out->set_name(output.name);
			out->set_description(output.description);
		}
		return {};
	});
	if (result)
		context.reject(ret_to_string(result));
	else
		context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime playback_service::GetAudioOutput(GetAudioOutputRequest &&,
						      asyncapi2::response_context<AudioOutputResponse> context)
{
	if (!prologue(context))
		return {};
	playback_result current;
	fill(PLAYBACK_STATE_AUDIO_OUTPUT, current);
	context.resolve(std::move(*current.response().mutable_audio_output()));
	return {};
}

asyncapi2::lifetime playback_service::SetAudioOutput(SetAudioOutputRequest &&request,
						      asyncapi2::response_context<SetAudioOutputResponse> context)
{
	return answer(set_audio_output(request.audio_output_id()), context);
}

asyncapi2::lifetime playback_service::GetAudioAllowed(GetAudioAllowedRequest &&,
						       asyncapi2::response_context<AudioAllowedResponse> context)
{
	if (!prologue(context))
		return {};
	AudioAllowedResponse response;
	response.set_audio_allowed(audio_allowed_);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime playback_service::SetAudioAllowed(SetAudioAllowedRequest &&request,
						       asyncapi2::response_context<SetAudioAllowedResponse> context)
{
	return answer(set_audio_allowed(request.audio_allowed()), context);
}

asyncapi2::lifetime playback_service::GetPlaying(GetPlayingRequest &&,
						  asyncapi2::response_context<PlayingResponse> context)
{
	if (!prologue(context))
		return {};
	context.resolve(playing_response());
	return {};
}

asyncapi2::lifetime playback_service::GetOutputtingMusic(GetOutputtingMusicRequest &&,
							  asyncapi2::response_context<OutputtingMusicResponse> context)
{
	if (!prologue(context))
		return {};
	OutputtingMusicResponse response;
	response.set_outputting_music(outputting_music_);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime playback_service::SetPlaying(SetPlayingRequest &&request,
						  asyncapi2::response_context<SetPlayingResponse> context)
{
	return answer(set_playing(request.playing()), context);
}

asyncapi2::lifetime playback_service::GetAvailablePlaybackOrders(
	GetAvailablePlaybackOrdersRequest &&, asyncapi2::response_context<AvailablePlaybackOrdersResponse> context)
{
	if (!prologue(context))
		return {};
	playback_result current;
	fill(PLAYBACK_STATE_AVAILABLE_PLAYBACK_ORDERS, current);
	context.resolve(std::move(*current.response().mutable_available_playback_orders()));
	return {};
}

asyncapi2::lifetime playback_service::GetPlaybackOrder(GetPlaybackOrderRequest &&,
							asyncapi2::response_context<PlaybackOrderResponse> context)
{
	if (!prologue(context))
		return {};
	PlaybackOrderResponse response;
	response.set_playback_order(to_playback_order(playback_order_));
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime playback_service::SetPlaybackOrder(SetPlaybackOrderRequest &&request,
							asyncapi2::response_context<SetPlaybackOrderResponse> context)
{
	return answer(set_playback_order(to_playback_order(request.playback_order())), context);
}

asyncapi2::lifetime playback_service::GetVolume(GetVolumeRequest &&, asyncapi2::response_context<VolumeResponse> context)
{
	if (!prologue(context))
		return {};
	VolumeResponse response;
	response.set_volume(volume_);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime playback_service::SetVolume(SetVolumeRequest &&request,
						 asyncapi2::response_context<SetVolumeResponse> context)
{
	return answer(set_volume(request.volume()), context);
}

asyncapi2::lifetime playback_service::SetPlaySilence(SetPlaySilenceRequest &&request,
						      asyncapi2::response_context<SetPlaySilenceResponse> context)
{
	return answer(set_play_silence(request.play_silence()), context);
}

asyncapi2::lifetime playback_service::SkipTrack(SkipTrackRequest &&request,
						 asyncapi2::response_context<SkipTrackResponse> context)
{
	if (!peers_.playback)
		return answer(module_missing("unable to get playback module", QARN_FFL), context);
	const int32_t count = request.has_tracks_to_skip() ? request.tracks_to_skip() : 1;
	return answer(peers_.playback->skip_tracks(static_cast<int64_t>(count), request.crossfade()), context);
}

asyncapi2::lifetime playback_service::Seek(SeekRequest &&request, asyncapi2::response_context<SeekResponse> context)
{
	if (!peers_.playback)
		return answer(module_missing("unable to get playback module", QARN_FFL), context);
	return answer(peers_.playback->seek_to(static_cast<int64_t>(request.position_ms()) * NS_PER_MS), context);
}

asyncapi2::lifetime playback_service::TestPlaybackError(TestPlaybackErrorRequest &&,
							 asyncapi2::response_context<TestPlaybackErrorResponse> context)
{
	return answer(test_playback_error(), context);
}

// A Set runs the same lazy initialisation as a Get before it compares with
// the cache: against a cache never filled, a host's first pause or volume 0
// would match the zero it starts with and be dropped while reported done.
ret_t playback_service::set_audio_allowed(bool allowed)
{
	if (ret_t failed = ensure_initialised())
		return failed;
	if (allowed == audio_allowed_)
		return {};
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	return peers_.playback->set_audio_allowed(allowed);
}

ret_t playback_service::set_playing(bool playing)
{
	if (ret_t failed = ensure_initialised())
		return failed;
	if (playing == playing_)
		return {};
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	return peers_.playback->set_paused(!playing, QARN_FFL);
}

ret_t playback_service::set_volume(int32_t volume)
{
	volume = std::clamp(volume, 0, 100);
	if (ret_t failed = ensure_initialised())
		return failed;
	if (volume == volume_)
		return {};
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	return peers_.playback->set_volume(volume);
}

ret_t playback_service::set_playback_order(int32_t order)
{
	if (ret_t failed = ensure_initialised())
		return failed;
	if (order == playback_order_)
		return {};
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	return peers_.session->set_play_mode(static_cast<play_mode_setting>(order), QARN_FFL);
}

ret_t playback_service::set_audio_output(const std::string &id)
{
	if (audio_output_ && audio_output_->id == id)
		return {};
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	qarn_dsp_interface *dsp = peers_.dsp;
	if (!dsp)
		return module_missing("unable to get dsp module", QARN_FFL);
	return peers_.playback->post_job([dsp, id]() { return dsp->set_audio_output(id); }, QARN_FFL);
}

ret_t playback_service::set_play_silence(bool play_silence)
{
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	peers_.session->get_config().set_bool(config_level::RUNTIME, play_silence, "play_silence", nullptr);
	return {};
}

ret_t playback_service::test_playback_error()
{
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	if (timeline_id_.empty())
		return QARN_RET(FAIL_PARAM, "no timeline id is available");
	errno = 0;
	char *end = nullptr;
	const long long index = std::strtoll(timeline_id_.c_str(), &end, 10);
	if (end == timeline_id_.c_str() || errno == ERANGE || index < INT32_MIN || index > INT32_MAX)
		return QARN_RET(FAIL_PARSE_ERROR, "invalid timeline_id: '%s'", timeline_id_);
	const time_point_ns now = qarn_now();
	const auto position_ms = static_cast<int32_t>((track_position_ + now - time_) / NS_PER_MS);
	peers_.playback->post_track_notification(engine_callbacks::kLocalPlaybackUnknownFailed, qarn_track_id{},
						 static_cast<int32_t>(index), position_ms, now);
	return {};
}

bool playback_service::audio_session_callback(bool request_focus)
{
	if (!app_)
		return false;
	std::weak_ptr<playback_service *> weak = self_;
	const ret_t posted = app_->post(
		[weak, request_focus]() -> ret_t {
			const auto self = weak.lock();
			if (!self)
				return {};
			playback_result result;
			if (request_focus) {
				result.response().mutable_request_audio_focus();
				result.add(PLAYBACK_STATE_REQUEST_AUDIO_FOCUS);
			} else {
				result.response().mutable_yield_audio_focus();
				result.add(PLAYBACK_STATE_YIELD_AUDIO_FOCUS);
			}
			(*self)->notifications().notify(result);
			return {};
		},
		QARN_FFL);
	(void)posted;
	return false;
}

} // namespace corvo_state
