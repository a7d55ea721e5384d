#include "vantrelapi/managers/vantrel_metadata_manager.h"

#include "corvo-state/playback_service.h"
#include "corvo-state/sequencing_service.h"
#include "proto-util/time_convert.h"
#include "util/file_ops.h"
#include "vantrelapi/managers/call_service.h"

#include <fmt/printf.h>

namespace qarn {

using corvo_state::PlaybackServiceBase;
using corvo_state::SequencingServiceBase;

vantrel_metadata_manager::vantrel_metadata_manager(qarn_application *app,
						   std::shared_ptr<corvo_state::playback_service> playback,
						   std::shared_ptr<corvo_state::sequencing_service> sequencing,
						   std::shared_ptr<call_gate> gate)
	: app_(app), playback_(std::move(playback)), sequencing_(std::move(sequencing)), gate_(std::move(gate))
{
}

duration_ns vantrel_metadata_manager::get_track_play_pos()
{
	auto outcome = call_blocking<PlaybackServiceBase>(*app_, playback_, &PlaybackServiceBase::GetPlaying,
							   corvo_state::GetPlayingRequest{},
							   call_deadline::after(gate_, TIMEOUT_MS));
	if (outcome.error) {
		log_sdk_error(fmt::sprintf("Failed to get track playback location, error: %s",
					   outcome.error->get_message()));
		return 0;
	}
	const corvo_state::PlayingResponse &playing = outcome.response;
	const duration_ns p = static_cast<duration_ns>(playing.track_position_ms()) * NS_PER_MS;
	if (!playing.playing())
		return p > 0 ? p : 0;
	const time_point_ns t = playing.has_time() ? from_timestamp(playing.time()) : 0;
	if (t <= 0)
		return 0;
	const duration_ns position = p + (qarn_now() - t);
	return position > 0 ? position : 0;
}

std::pair<corvo_state::Track, ret_t> vantrel_metadata_manager::get_current_track()
{
	auto outcome = call_blocking<SequencingServiceBase>(*app_, sequencing_, &SequencingServiceBase::GetTimeline,
							     corvo_state::GetTimelineRequest{},
							     call_deadline::after(gate_, TIMEOUT_MS));
	if (outcome.error) {
		log_sdk_error(fmt::sprintf("Failed to get track metadata, error: %s", outcome.error->get_message()));
		return {corvo_state::Track{}, outcome.error};
	}
	const corvo_state::TimelineResponse &timeline = outcome.response;
	const int32_t current = timeline.current_index();
	if (current >= 0 && current < timeline.entries_size())
		return {timeline.entries(current).track(), nullptr};
	QARN_LOG(LOG_SDK, log_severity::INFO).append_cstr("No track currently playing");
	return {corvo_state::Track{}, qarn_make_ret(FAIL_NO_TRACK_FOUND, QARN_FFL, "No track currently playing")};
}

ret_t vantrel_metadata_manager::get_album_image_for_track_on_demand(const corvo_state::Track &track,
								     vantrel_album_image_data &out)
{
	const auto &sizes = track.album().display().image().sizes();
	out.width = sizes.image_width();
	out.height = sizes.image_height();

	corvo_state::DownloadImagesRequest request;
	request.add_track_id(track.id());
	auto outcome = call_blocking<SequencingServiceBase>(*app_, sequencing_, &SequencingServiceBase::DownloadImages,
							     std::move(request),
							     call_deadline::after(gate_, IMAGE_TIMEOUT_MS));
	if (outcome.error)
		return outcome.error;
	const auto &uris = outcome.response.image_uris();
	const auto it = uris.find(track.id());
	// An empty path is the service's way of saying this image failed.
	if (it == uris.end() || it->second.empty()) {
		static constexpr const char *text = "Image uri not found when downloading the image";
		log_sdk_error(text);
		return qarn_make_ret(FAIL_NOT_FOUND, QARN_FFL, text);
	}
	std::string content;
	if (ret_t failed = read_file_to_string(it->second, content)) {
		log_sdk_error(fmt::sprintf("Failed to read image file, error: %s", ret_to_string(failed)));
		return failed;
	}
	out.bytes.assign(content.begin(), content.end());
	return {};
}

ret_t vantrel_metadata_manager::get_current_track_album_image(vantrel_album_image_data &out)
{
	auto [track, failed] = get_current_track();
	if (failed)
		return failed;
	return get_album_image_for_track_on_demand(track, out);
}

} // namespace qarn
