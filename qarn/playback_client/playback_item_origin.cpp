#include "qarn/playback_client/playback_item_origin.h"

#include "protos/shared/playback_origin.pb.h"

#include "util/nlohmann_json.h"

namespace qarn {

void to_json(nlohmann::json &out, const playback_item_origin &origin)
{
	if (const auto *playlist = std::get_if<origin_playlist>(&origin))
		out = {{"__typename", "PlaylistSourceOrigin"}, {"id", playlist->id}};
	else if (const auto *schedule = std::get_if<origin_schedule>(&origin))
		out = {{"__typename", "ScheduleSourceOrigin"},
		       {"id", schedule->id},
		       {"slot", {{"playlist", {{"id", schedule->playlist_id}}}}}};
	else if (std::holds_alternative<origin_smart_shuffle>(origin))
		out = {{"__typename", "SmartShuffleOrigin"}};
	else
		out = {{"__typename", "ManuallyQueuedOrigin"}};
}

void from_json(const nlohmann::json &in, playback_item_origin &origin)
{
	const std::string name = in.at("__typename").get<std::string>();
	if (name == "ManuallyQueuedOrigin")
		origin = origin_manually_queued{};
	else if (name == "PlaylistOrigin" || name == "PlaylistSourceOrigin")
		origin = origin_playlist{in.at("id").get<std::string>()};
	else if (name == "ScheduleOrigin" || name == "ScheduleSourceOrigin")
		origin = origin_schedule{in.at("id").get<std::string>(),
					 in.at("slot").at("playlist").at("id").get<std::string>()};
	else if (name == "SmartShuffleOrigin")
		origin = origin_smart_shuffle{};
	else
		throw nlohmann::json::type_error::create(302, "Unknown origin typename: " + name, &in);
}

void origin_to_data(const playback_item_origin &origin, PlaybackOrigin &out)
{
	if (const auto *playlist = std::get_if<origin_playlist>(&origin)) {
		out.mutable_playlist()->set_playlist_id(playlist->id);
	} else if (const auto *schedule = std::get_if<origin_schedule>(&origin)) {
		out.mutable_schedule()->set_schedule_id(schedule->id);
		out.mutable_schedule()->set_playlist_id(schedule->playlist_id);
	} else if (std::holds_alternative<origin_smart_shuffle>(origin)) {
		out.mutable_smart_shuffle();
	} else {
		out.mutable_manually_queued();
	}
}

std::optional<playback_item_origin> origin_from_data(const PlaybackOrigin &in)
{
	switch (in.origin_case()) {
	case PlaybackOrigin::kManuallyQueued:
		return origin_manually_queued{};
	case PlaybackOrigin::kPlaylist:
		return origin_playlist{in.playlist().playlist_id()};
	case PlaybackOrigin::kSchedule:
		return origin_schedule{in.schedule().schedule_id(), in.schedule().playlist_id()};
	case PlaybackOrigin::kSmartShuffle:
		return origin_smart_shuffle{};
	case PlaybackOrigin::ORIGIN_NOT_SET:
		break;
	}
	return std::nullopt;
}

} // namespace qarn
