/*
 * Reads and writes a session and its parts, leaving the plan to the plan's own converters. The
 * settings must be an object although both of their members may be null, whereas plan and source
 * may be null as a whole. A reader assigns its target only after the last read that can fail.
 */
#include "qarn/playback_messages/playback_session.h"

#include "qarn/playback_messages/wire_values.h"

#include "util/nlohmann_json.h"

namespace qarn {

using json = nlohmann::json;

void to_json(json &out, const session_settings &settings)
{
	out = {{"playbackOrder", wire::nullable(settings.playback_order)},
	       {"availablePlaybackOrders", wire::nullable(settings.available_playback_orders)}};
}

void from_json(const json &in, session_settings &settings)
{
	session_settings read;
	// Null leaves the order absent, but an unknown name gives a present LINEAR.
	read.playback_order = wire::optional<qarn_playback_order>(in, "playbackOrder", playback_order_of);
	// Unknown names are kept as LINEAR, so it can appear twice: ["LINEAR", "OTHER"] reads as two
	// LINEAR entries. An empty array stays present and empty.
	read.available_playback_orders = wire::optional<std::vector<qarn_playback_order>>(
		in, "availablePlaybackOrders", wire::list_of<qarn_playback_order>);
	settings = std::move(read);
}

void to_json(json &out, const playing_from &source)
{
	if (const auto *playlist = std::get_if<playlist_source>(&source))
		out = {{"__typename", "PlaylistSource"}, {"id", playlist->id}};
	else
		out = {{"__typename", "ScheduleSource"}, {"id", std::get<schedule_source>(source).id}};
}

void from_json(const json &in, playing_from &source)
{
	// Both kinds hold just an id, so the type name alone tells them apart.
	const std::string type_name = wire::text(in, "__typename");
	if (type_name == "PlaylistSource")
		source = playlist_source{wire::text(in, "id")};
	else if (type_name == "ScheduleSource")
		source = schedule_source{wire::text(in, "id")};
	else
		throw json::type_error::create(302, "Unknown source typename: " + type_name, &in);
}

void to_json(json &out, const playback_session &session)
{
	out = {{"id", session.id},
	       {"playbackPlan", wire::nullable(session.plan)},
	       {"settings", session.settings},
	       {"playingFrom", wire::nullable(session.source)}};
}

void from_json(const json &in, playback_session &session)
{
	playback_session read;
	read.id = wire::text(in, "id");
	read.plan = wire::optional<playback_plan>(in, "playbackPlan", [](const json &v) { return v.get<playback_plan>(); });
	read.settings = wire::member(in, "settings").get<session_settings>();
	read.source = wire::optional<playing_from>(in, "playingFrom", [](const json &v) { return v.get<playing_from>(); });
	session = std::move(read);
}

} // namespace qarn
