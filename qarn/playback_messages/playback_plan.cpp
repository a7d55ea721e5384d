/*
 * Turns plans and their parts into JSON and back, in matching to_json and from_json pairs that the
 * JSON library finds by argument type when a value is converted or get<T>() is called. The pairs
 * nest: a plan reads its items, an item reads its playable and settings, and an error thrown at
 * the bottom passes up through all of them. Readers fill a local record, or finish the reads that
 * can throw before they assign, so a failed read leaves the caller's object as it was. Keys and
 * value forms must agree within a pair.
 */
#include "qarn/playback_messages/playback_plan.h"

#include "qarn/playback_messages/wire_values.h"

#include "util/nlohmann_json.h"

#include <cmath>
#include <limits>

namespace qarn {
namespace {

using json = nlohmann::json;

std::optional<std::string> optional_text(const json &object, const char *key)
{
	// get throws on a number or a boolean, so a title of 5 fails the read instead of becoming "5".
	return wire::optional<std::string>(object, key, [](const json &v) { return v.get<std::string>(); });
}

std::optional<time_point_ns> optional_time(const json &object, const char *key)
{
	return wire::optional<time_point_ns>(object, key, wire::time);
}

std::optional<int32_t> optional_int32(const json &object, const char *key)
{
	return wire::optional<int32_t>(object, key, wire::int32);
}

// A text is parsed; any other value leaves an empty record.
http::url url_of(const json &value)
{
	return value.is_string() ? http::url(value.get_ref<const std::string &>()) : http::url();
}

json url_text(const std::optional<http::url> &url)
{
	return url ? json(url->to_string()) : json(nullptr);
}

// Works for a type with these four members; the caller has already settled which alternative it is
// reading.
template <typename Playable>
void read_playable_common(const json &in, Playable &out)
{
	out.id = wire::text(in, "id");
	out.duration = wire::length_milliseconds(wire::member(in, "durationMs"));
	out.title = optional_text(in, "title");
	out.description = optional_text(in, "description");
}

template <typename Playable>
json playable_common(const char *type_name, const Playable &what)
{
	// Nested pairs that begin with a text make the library build an object, not an array, so the
	// caller can add the keys only its own type has.
	return {{"__typename", type_name},
		{"id", what.id},
		{"durationMs", wire::to_milliseconds(what.duration)},
		{"title", wire::nullable(what.title)},
		{"description", wire::nullable(what.description)}};
}

} // namespace

void to_json(json &out, const next_index_option &option)
{
	out = {{"index", option.index},
	       {"validFrom", wire::optional_time_text(option.valid_from)},
	       {"validTo", wire::optional_time_text(option.valid_to)}};
}

void from_json(const json &in, next_index_option &option)
{
	next_index_option read;
	// The index has no absent form: null or a text throws, while 2.9 reads as 2.
	read.index = wire::int32(wire::member(in, "index"));
	read.valid_from = optional_time(in, "validFrom");
	read.valid_to = optional_time(in, "validTo");
	option = std::move(read);
}

void to_json(json &out, const playable &what)
{
	// The type name written here is what from_json chooses by, so a new alternative needs a branch
	// in both; without one, std::get would throw here.
	if (const auto *track = std::get_if<playable_track>(&what)) {
		out = playable_common("PlayableTrack", *track);
		out["imageUrl"] = url_text(track->image_url);
	} else {
		out = playable_common("PlayableAnnouncement", std::get<playable_announcement>(what));
	}
}

void from_json(const json &in, playable &what)
{
	const std::string type_name = wire::text(in, "__typename");
	if (type_name == "PlayableTrack") {
		playable_track track;
		read_playable_common(in, track);
		// Null leaves image_url absent, whereas 7 leaves it present with an empty record, because
		// url_of does not refuse values that are no text.
		track.image_url = wire::optional<http::url>(in, "imageUrl", url_of);
		what = std::move(track);
	} else if (type_name == "PlayableAnnouncement") {
		playable_announcement announcement;
		read_playable_common(in, announcement);
		what = std::move(announcement);
	} else {
		// 302 is the library's own id for a wrong type, so a caller that catches type errors
		// catches this one too.
		throw json::type_error::create(302, "Unknown playable typename: " + type_name, &in);
	}
}

void to_json(json &out, const playback_item_settings &settings)
{
	out = {{"volume", settings.volume}, {"gain", settings.gain}};
}

void from_json(const json &in, playback_item_settings &settings)
{
	// Kept aside until gain has passed as well, so volume never changes alone.
	const int32_t volume = wire::int32(wire::member(in, "volume"));
	const json &gain = wire::member(in, "gain");
	// A boolean counts as a gain of 1 or 0. The range test precedes the cast because converting a
	// double beyond float's range is undefined: 1e39 is refused, and NaN fails the comparison as
	// well.
	if (gain.is_boolean())
		settings.gain = gain.get<bool>() ? 1.0F : 0.0F;
	else if (gain.is_number() && std::fabs(gain.get<double>()) <= std::numeric_limits<float>::max())
		settings.gain = static_cast<float>(gain.get<double>());
	else
		wire::type_error(gain, gain.is_number() ? "a 32-bit float" : "number");
	settings.volume = volume;
}

void to_json(json &out, const playback_item &item)
{
	out = {{"id", item.id},
	       {"playable", item.what},
	       {"resource", item.resource ? json{{"downloadUrl", item.resource->to_string()}} : json(nullptr)},
	       {"nextIndexOptions", item.next_index_options},
	       {"previousIndex", wire::nullable(item.previous_index)},
	       {"settings", item.settings},
	       {"validFrom", wire::optional_time_text(item.valid_from)},
	       {"validTo", wire::optional_time_text(item.valid_to)},
	       {"origin", wire::nullable(item.origin)}};
}

void from_json(const json &in, playback_item &item)
{
	playback_item read;
	read.id = wire::text(in, "id");
	read.what = wire::member(in, "playable").get<playable>();
	// Null means no resource. An object must have downloadUrl, but a downloadUrl that is no text
	// still gives a present resource with an empty record, so presence alone does not prove an
	// address.
	read.resource = wire::optional<http::url>(
		in, "resource", [](const json &v) { return url_of(wire::member(v, "downloadUrl")); });
	// An empty array is accepted here, null is not.
	read.next_index_options = wire::list_of<next_index_option>(wire::member(in, "nextIndexOptions"));
	read.previous_index = optional_int32(in, "previousIndex");
	read.settings = wire::member(in, "settings").get<playback_item_settings>();
	read.valid_from = optional_time(in, "validFrom");
	read.valid_to = optional_time(in, "validTo");
	read.origin = wire::optional<playback_item_origin>(in, "origin",
							   [](const json &v) { return v.get<playback_item_origin>(); });
	item = std::move(read);
}

void to_json(json &out, const playback_plan_status &status)
{
	// Parts of a millisecond are lost: a progress of 1999999 ns is written as 1.
	out = {{"paused", status.paused}, {"progressMs", wire::to_milliseconds(status.progress)}};
}

void from_json(const json &in, playback_plan_status &status)
{
	const bool paused = wire::boolean(wire::member(in, "paused"));
	// The progress is assigned only once it has been read, and paused follows it, so the two
	// change together or not at all.
	status.progress = wire::length_milliseconds(wire::member(in, "progressMs"));
	status.paused = paused;
}

void to_json(json &out, const playback_plan &plan)
{
	out = {{"currentItemIndex", wire::nullable(plan.current_item_index)},
	       {"nextItemIndexOptions", plan.next_item_index_options},
	       {"previousItemIndex", wire::nullable(plan.previous_item_index)},
	       {"version", plan.version},
	       {"items", plan.items},
	       {"status", wire::nullable(plan.status)}};
}

void from_json(const json &in, playback_plan &plan)
{
	playback_plan read;
	read.current_item_index = optional_int32(in, "currentItemIndex");
	read.next_item_index_options = wire::list_of<next_index_option>(wire::member(in, "nextItemIndexOptions"));
	read.previous_item_index = optional_int32(in, "previousItemIndex");
	// The version has no absent form: plans are compared by it, so null or a missing key fails the
	// read.
	read.version = wire::int32(wire::member(in, "version"));
	read.items = wire::list_of<playback_item>(wire::member(in, "items"));
	read.status = wire::optional<playback_plan_status>(in, "status",
							   [](const json &v) { return v.get<playback_plan_status>(); });
	plan = std::move(read);
}

void to_json(json &out, const fetched_playback_plan &fetched)
{
	// The wrapper's keys are in snake_case, unlike the camelCase ones inside the plan; the reader
	// below relies on the same spelling.
	out = {{"playback_plan", fetched.plan}, {"fetched_at", wire::time_text(fetched.fetched_at)}};
}

void from_json(const json &in, fetched_playback_plan &fetched)
{
	fetched_playback_plan read;
	read.plan = wire::member(in, "playback_plan").get<playback_plan>();
	read.fetched_at = wire::time(wire::member(in, "fetched_at"));
	fetched = std::move(read);
}

} // namespace qarn
