/*
 * Converts replies, events and play sources between JSON and their records, building on the plan,
 * item and session converters. The three replies that carry a status and a plan share one reader
 * and one writer, and play_from_response adds its own key on top. Readers with several fields fill
 * a local record and move it out at the end, so an exception leaves the caller's record untouched.
 */
#include "qarn/playback_messages/playback_replies.h"

#include "qarn/playback_messages/wire_values.h"

#include "util/nlohmann_json.h"

namespace qarn {
namespace {

using json = nlohmann::json;

// The status, then the plan, which must be an object.
template <typename Reply>
void read_status_and_plan(const json &in, Reply &reply)
{
	// The status is taken as any text, without a check against known values, so callers get
	// unknown ones as they came.
	reply.status = wire::text(in, "status");
	reply.plan = wire::member(in, "playbackPlan").get<playback_plan>();
}

template <typename Reply>
json status_and_plan(const Reply &reply)
{
	return {{"status", reply.status}, {"playbackPlan", reply.plan}};
}

} // namespace

void to_json(json &out, const qarn_playback_client_response &reply)
{
	out = {{"id", reply.id}, {"session", wire::nullable(reply.session)}};
}

void from_json(const json &in, qarn_playback_client_response &reply)
{
	qarn_playback_client_response read;
	read.id = wire::text(in, "id");
	// Null gives a client without a session, but a session that is present and malformed fails the
	// whole reply.
	read.session = wire::optional<playback_session>(in, "session",
							[](const json &v) { return v.get<playback_session>(); });
	reply = std::move(read);
}

void to_json(json &out, const play_from_response &reply)
{
	out = status_and_plan(reply);
	// Adds a key to the object just built, so it must follow that assignment, which would replace
	// it.
	out["transitionTo"] = wire::nullable(reply.transition_to);
}

void from_json(const json &in, play_from_response &reply)
{
	play_from_response read;
	read_status_and_plan(in, read);
	// Null reads as no transition; an object must be a complete item, or the whole reply fails
	// with it.
	read.transition_to =
		wire::optional<playback_item>(in, "transitionTo", [](const json &v) { return v.get<playback_item>(); });
	reply = std::move(read);
}

void to_json(json &out, const clear_queue_response &reply)
{
	out = status_and_plan(reply);
}

void from_json(const json &in, clear_queue_response &reply)
{
	clear_queue_response read;
	read_status_and_plan(in, read);
	reply = std::move(read);
}

void to_json(json &out, const report_playback_response &reply)
{
	out = status_and_plan(reply);
}

void from_json(const json &in, report_playback_response &reply)
{
	report_playback_response read;
	read_status_and_plan(in, read);
	reply = std::move(read);
}

void from_json(const json &in, session_updated_response &event)
{
	session_updated_response read;
	// The service may leave the session out; that alone spoils nothing.
	if (in.is_object())
		if (const auto found = in.find("sessionId"); found != in.end() && found->is_string())
			read.session_id = found->get<std::string>();
	// Token and replyTo are required: a sessionId of null or 5 reads as absent, whereas a missing
	// token throws. When the event is no object at all, the read fails here.
	read.token = qarn_jwt_token(wire::text(in, "token"));
	read.reply_to = wire::text(in, "replyTo");
	event = std::move(read);
}

void to_json(json &out, const playback_plan_response &event)
{
	out = {{"replyTo", event.reply_to}};
}

void from_json(const json &in, playback_plan_response &event)
{
	// No local record is needed: text() returns or throws before the one field is assigned.
	event.reply_to = wire::text(in, "replyTo");
}

void to_json(json &out, const paused_update_response &event)
{
	out = {{"paused", event.paused}, {"replyTo", event.reply_to}};
}

void from_json(const json &in, paused_update_response &event)
{
	paused_update_response read;
	// Stricter than int32, which mixes the two kinds: 0 and 1 are refused here.
	read.paused = wire::boolean(wire::member(in, "paused"));
	read.reply_to = wire::text(in, "replyTo");
	event = std::move(read);
}

void to_json(json &out, const volume_update_response &event)
{
	out = {{"volume", event.volume}, {"replyTo", event.reply_to}};
}

void from_json(const json &in, volume_update_response &event)
{
	volume_update_response read;
	// No volume range is applied: 30.7 reads as 30 and true as 1.
	read.volume = wire::int32(wire::member(in, "volume"));
	read.reply_to = wire::text(in, "replyTo");
	event = std::move(read);
}

void to_json(json &out, const transition_update_response &event)
{
	out = {{"to", event.to}, {"replyTo", event.reply_to}};
}

void from_json(const json &in, transition_update_response &event)
{
	transition_update_response read;
	// Null is refused here, unlike transitionTo in play_from_response.
	read.to = wire::member(in, "to").get<playback_item>();
	read.reply_to = wire::text(in, "replyTo");
	event = std::move(read);
}

void to_json(json &out, const playback_position_update_response &event)
{
	out = {{"positionMs", wire::to_milliseconds(event.position)}, {"replyTo", event.reply_to}};
}

void from_json(const json &in, playback_position_update_response &event)
{
	playback_position_update_response read;
	// Uses milliseconds, not length_milliseconds, so a negative position passes: -1500 becomes
	// -1500000000 ns.
	read.position = wire::milliseconds(wire::member(in, "positionMs"));
	read.reply_to = wire::text(in, "replyTo");
	event = std::move(read);
}

void to_json(json &out, const qarn_playback_source_input &source)
{
	// The doubled inner braces matter: {{"id", x}} builds the object {"id": x}, while {"id", x}
	// would build an array of two. Absent playlist members are still written, as null.
	if (const auto *playlist = std::get_if<qarn_playback_source_playlist_input>(&source))
		out = {{"playlist",
			{{"id", playlist->id},
			 {"snapshot", wire::nullable(playlist->snapshot)},
			 {"playableId", wire::nullable(playlist->playable_id)},
			 {"playableIndex", wire::nullable(playlist->playable_index)}}}};
	else
		out = {{"schedule", {{"id", std::get<qarn_playback_source_schedule_input>(source).id}}}};
}

} // namespace qarn
