/*
 * Turns the JSON of a reply into the plain library structs. Each record type has a small reader,
 * and two templates take these readers as arguments: one for records that may be null, one for
 * pages of edges. The readers hand problems up as exceptions, and only the two read functions at
 * the end catch them. The result is built in a local and moved to the caller once all of it has
 * been read.
 */
#include "qarn/graphql/music_library.h"

#include "util/nlohmann_json.h"

#include <cmath>
#include <string>

namespace qarn {
namespace {

using json = nlohmann::json;

// The readers below throw the JSON library's own errors, whose texts name
// the missing member or the wrong type; read_music_library turns the first
// into a result.

struct playback_mode_row {
	playback_mode_t mode;
	std::string_view text;
};

// The first row is also the default.
constexpr playback_mode_row playback_mode_rows[] = {
	{playback_mode_t::LINEAR, "linear"},
	{playback_mode_t::SHUFFLE, "shuffle"},
};

// Throws the library's own exception type, so the handlers that catch errors from at() and get()
// catch these too.
[[noreturn]] void library_type_error(const json &value, const char *expected)
{
	throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
				       &value);
}

std::string library_text(const json &object, const char *key)
{
	return object.at(key).get<std::string>();
}

// Only an explicit null gives an empty optional. A missing key makes at() throw and fails the
// read.
std::optional<std::string> library_optional_text(const json &object, const char *key)
{
	const json &value = object.at(key);
	if (value.is_null())
		return std::nullopt;
	return value.get<std::string>();
}

// Follows the same rule as library_optional_text: null is empty, a missing key throws. The record
// is default-constructed and then filled by the reader.
template <typename T, typename Reader>
std::optional<T> library_optional_record(const json &object, const char *key, Reader read)
{
	const json &value = object.at(key);
	if (value.is_null())
		return std::nullopt;
	T record;
	read(value, record);
	return record;
}

// Numbers are cut to their low 32 bits, fractions toward zero.
std::optional<int32_t> library_total(const json &value)
{
	switch (value.type()) {
	case json::value_t::null:
		return std::nullopt;
	case json::value_t::boolean:
		return value.get<bool>() ? 1 : 0;
	case json::value_t::number_integer:
		// 4294967297 becomes 1; -1 stays -1.
		return static_cast<int32_t>(value.get<int64_t>());
	case json::value_t::number_unsigned:
		// 3000000000 does not fit the signed range and becomes -1294967296.
		return static_cast<int32_t>(value.get<uint64_t>());
	case json::value_t::number_float: {
		const double whole = std::trunc(value.get<double>());
		if (!std::isfinite(whole))
			library_type_error(value, "a finite number");
		// fmod comes before the cast because a double beyond the int64_t range must not be
		// converted directly. 4294967298.7 is cut to 4294967298 and leaves 2; -1.9 gives -1.
		return static_cast<int32_t>(static_cast<int64_t>(std::fmod(whole, 4294967296.0)));
	}
	default:
		library_type_error(value, "number");
	}
}

void read_library_image_sizes(const json &object, qarn_library_image_sizes &out)
{
	out.teaser = library_optional_text(object, "teaser");
}

void read_library_image(const json &object, qarn_library_image &out)
{
	out.sizes = library_optional_record<qarn_library_image_sizes>(object, "sizes", read_library_image_sizes);
}

void read_library_display(const json &object, qarn_library_display &out)
{
	out.image = library_optional_record<qarn_library_image>(object, "image", read_library_image);
}

void read_playlist_track_statistics(const json &object, qarn_playlist_track_statistics &out)
{
	out.total = library_total(object.at("total"));
}

void read_library_playlist(const json &object, qarn_library_playlist &out)
{
	out.id = library_text(object, "id");
	out.name = library_text(object, "name");
	out.present_as = library_text(object, "presentAs");
	out.snapshot = library_text(object, "snapshot");
	// Both members must be there, but the value is read leniently: "playbackMode": 5 gives LINEAR,
	// while a missing "playbackMode" fails the whole read.
	out.presets.playback_mode = playback_mode_from_json(object.at("presets").at("playbackMode"));
	out.display = library_optional_record<qarn_library_display>(object, "display", read_library_display);
	out.track_statistics = library_optional_record<qarn_playlist_track_statistics>(
		object, "trackStatistics", read_playlist_track_statistics);
}

void read_library_schedule(const json &object, qarn_library_schedule &out)
{
	out.id = library_text(object, "id");
	out.name = library_text(object, "name");
	out.display = library_optional_record<qarn_library_display>(object, "display", read_library_display);
}

template <typename Connection, typename Node, typename NodeReader>
Connection read_library_connection(const json &object, NodeReader read_node)
{
	Connection out;
	const json &page_info = object.at("pageInfo");
	out.page_info.has_next_page = page_info.at("hasNextPage").get<bool>();
	out.page_info.end_cursor = library_optional_text(page_info, "endCursor");
	const json &edges = object.at("edges");
	// Checked by hand because iterating would not complain: a null has no elements and would pass
	// as an empty page, and an object would yield its member values as edges.
	if (!edges.is_array())
		library_type_error(edges, "array");
	out.edges.reserve(edges.size());
	// A null node still adds an edge with an empty optional, so the edges match the reply's in
	// number and order.
	for (const json &edge : edges)
		out.edges.push_back({library_optional_record<Node>(edge, "node", read_node)});
	return out;
}

ret_t library_read_failure(const json::exception &e)
{
	return QARN_RET(FAIL_PARSE_ERROR, "Failed to read the music library: %s", e.what());
}

} // namespace

// A value without a row gets the first row's text, in line with the fallback of
// playback_mode_from_json.
std::string_view playback_mode_name(playback_mode_t mode) noexcept
{
	for (const playback_mode_row &row : playback_mode_rows)
		if (row.mode == mode)
			return row.text;
	return playback_mode_rows[0].text;
}

// The string test must come first: get_ref throws on another type, and a throw out of a noexcept
// function ends the program.
playback_mode_t playback_mode_from_json(const json &value) noexcept
{
	if (value.is_string())
		for (const playback_mode_row &row : playback_mode_rows)
			if (value.get_ref<const std::string &>() == row.text)
				return row.mode;
	return playback_mode_rows[0].mode;
}

ret_t read_music_library(const json &music_library, qarn_music_library &library)
{
	// This counts as success, and the library passed in is not touched.
	if (!music_library.is_object())
		return {};
	qarn_music_library read;
	try {
		// A half that is left out stays an empty optional. One that is present as null is read
		// like any other value and fails, since a null has no "pageInfo".
		if (music_library.contains("schedules"))
			read.schedules = read_library_connection<qarn_schedule_connection, qarn_library_schedule>(
				music_library.at("schedules"), read_library_schedule);
		if (music_library.contains("playlists"))
			read.playlists = read_library_connection<qarn_playlist_connection, qarn_library_playlist>(
				music_library.at("playlists"), read_library_playlist);
	} catch (const json::exception &e) {
		return library_read_failure(e);
	}
	library = std::move(read);
	return {};
}

ret_t read_music_library_data(const json &data, qarn_music_library &library)
{
	try {
		// The catch below serves the path lookup; errors inside the library value come back as a
		// result already. A null "musicLibrary" is a success that fills nothing.
		return read_music_library(data.at("account").at("musicLibrary"), library);
	} catch (const json::exception &e) {
		return library_read_failure(e);
	}
}

} // namespace qarn
