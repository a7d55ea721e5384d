#include "corvo-state/message_conversions.h"

#include "proto-util/time_convert.h"
#include "qarn/channel/channel_interface.h"
#include "qarn/collection_db/collection_interface.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track/track.h"
#include "qarn/track/track_full.h"

#include <algorithm>
#include <cstring>

using google::protobuf::util::MessageDifferencer;

namespace corvo_state {

namespace {

// A fixed buffer's text up to its terminating NUL, never past the buffer.
template <size_t N>
std::string text_of(const char (&buffer)[N])
{
	return std::string(buffer, ::strnlen(buffer, N));
}

const char *const source_paths[] = {
	"id",	       "name", "display.colors*", "display.image.sizes.corvo_url", "display.image.sizes.corvo_file_path",
	"track_statistics*", "source_type", "type",
};

// Each path's prefixes that end before a '.', so the comparison enters the
// messages on the way.
void add_with_prefixes(std::set<std::string> &paths, const std::string &path)
{
	paths.insert(path);
	for (size_t dot = path.rfind('.'); dot != std::string::npos && dot > 0; dot = path.rfind('.', dot - 1))
		paths.insert(path.substr(0, dot));
}

bool matches(const std::string &pattern, const std::string &path)
{
	if (pattern.empty() || pattern.back() != '*')
		return pattern == path;
	const std::string stem = pattern.substr(0, pattern.size() - 1);
	return path == stem || (path.size() > stem.size() && path.compare(0, stem.size(), stem) == 0 &&
				path[stem.size()] == '.');
}

qarn::PlaybackSourceType source_type_of_channel(int32_t type) noexcept
{
	if (type == 1)
		return qarn::PLAYBACK_SOURCE_TYPE_SCHEDULE;
	if (type == 2)
		return qarn::PLAYBACK_SOURCE_TYPE_PLAYLIST;
	return qarn::PLAYBACK_SOURCE_TYPE_UNKNOWN;
}

// The type text is compared exactly: "Station" names no type.
PlaylistType playlist_type_of(const std::string &text) noexcept
{
	if (text == "station")
		return PLAYLIST_TYPE_STATION;
	if (text == "playlist")
		return PLAYLIST_TYPE_PLAYLIST;
	if (text == "queue")
		return PLAYLIST_TYPE_QUEUE;
	return PLAYLIST_TYPE_UNSPECIFIED;
}

void add_duration(google::protobuf::Duration &sum, qarn::duration_ns more)
{
	qarn::to_duration(qarn::from_duration(sum) + more, sum);
}

} // namespace

void fill_playback_source_from_channel(PlaybackSource &out, qarn::qarn_channel_interface &channel,
				       qarn::time_point_ns now)
{
	out.set_name(channel.get_name());
	out.set_id(channel.get_id());
	const int32_t type = static_cast<int32_t>(channel.get_type());
	out.set_source_type(source_type_of_channel(type));
	out.mutable_display()->mutable_image()->mutable_sizes()->set_corvo_url(channel.get_image_url());
	const auto collections = channel.get_collections(now, qarn::qarn_channel_interface::COLLECTIONS_ACTIVE);
	TrackStatistics *stats = out.mutable_track_statistics();
	for (const std::shared_ptr<qarn::qarn_collection_interface> &c : collections) {
		stats->set_total(stats->total() + c->get_num_tracks());
		stats->set_total_playable(stats->total_playable() + c->get_num_tracks_playable());
		add_duration(*stats->mutable_total_duration(), c->get_total_duration());
		add_duration(*stats->mutable_total_duration_playable(), c->get_total_duration_playable());
		stats->set_offline_size_kib(stats->offline_size_kib() +
					    static_cast<int64_t>(c->get_offline_tracks_kibibytes()));
		stats->set_offline(stats->offline() + c->num_offline());
		stats->set_offline_playable(stats->offline_playable() + c->num_offline_playable());
		add_duration(*stats->mutable_offline_duration(), c->duration_offline());
		add_duration(*stats->mutable_offline_duration_playable(), c->duration_offline_playable());
	}
	if (type == 2 && !collections.empty())
		out.set_type(playlist_type_of(collections.front()->get_collection_type()));
}

void fill_track(Track &out, const qarn::qarn_track_full &full)
{
	const int32_t count = full.index_record ? full.index_record->num_artists : 0;
	for (int32_t i = 0; i < std::min(count, qarn::qarn_track_full::MAX_ARTISTS); ++i) {
		Artist *artist = out.add_artists();
		artist->set_name(text_of(full.artists[i]));
		artist->set_id(text_of(full.artist_ids[i]));
	}
	Album *album = out.mutable_album();
	album->set_id(text_of(full.album_id));
	album->set_title(text_of(full.album));
	Display *display = album->mutable_display();
	display->mutable_colors()->mutable_primary()->set_hex(text_of(full.album_color_primary));
	display->mutable_colors()->mutable_secondary()->set_hex(text_of(full.album_color_accent));
	Display_Image_Sizes *sizes = display->mutable_image()->mutable_sizes();
	// The record keeps sizes unsigned in 16 bits; the messages read them as
	// the signed values they were given as.
	sizes->set_image_width(static_cast<int16_t>(full.images[0].width));
	sizes->set_image_height(static_cast<int16_t>(full.images[0].height));
	sizes->set_corvo_url(text_of(full.images[0].url));
	out.set_id(std::string(full.id.view()));
	out.set_title(text_of(full.title));
	out.set_duration_ms(full.index_record ? full.index_record->duration_ms : 0);
	out.set_isrc(text_of(full.isrc));
}

void fill_playback_source(PlaybackSource &out, const playback_source_of_entry &source)
{
	out.set_id(source.id);
	out.set_source_type(source_type_of_channel(static_cast<int32_t>(source.type)));
	out.set_name(source.name);
	switch (source.play_order) {
	case -1:
		out.mutable_presets()->set_playback_mode(qarn::PLAYBACK_ORDER_AUTO);
		break;
	case 0:
		out.mutable_presets()->set_playback_mode(qarn::PLAYBACK_ORDER_SHUFFLE);
		break;
	case 2:
		out.mutable_presets()->set_playback_mode(qarn::PLAYBACK_ORDER_LINEAR);
		break;
	case 3:
		out.mutable_presets()->set_playback_mode(qarn::PLAYBACK_ORDER_SMART_SHUFFLE);
		break;
	default:
		break;
	}
}

playback_source_of_entry::playback_source_of_entry(const qarn::qarn_timeline_entry &entry)
	: id(text_of(entry.channel_id)), name(text_of(entry.channel_name)), type(entry.channel_type),
	  play_order(entry.play_order)
{
}

namespace {

std::set<std::string> make_paths(int kind)
{
	std::set<std::string> source;
	if (kind != CompareIgnoreCriteria::TIMELINE_ENTRY && kind != CompareIgnoreCriteria::PLAYBACK_SOURCE)
		return source;
	for (const char *path : source_paths)
		add_with_prefixes(source, path);
	if (kind == CompareIgnoreCriteria::PLAYBACK_SOURCE)
		return source;
	std::set<std::string> paths;
	add_with_prefixes(paths, "track.id");
	add_with_prefixes(paths, "timeline_id");
	for (const std::string &path : source)
		add_with_prefixes(paths, "playback_source." + path);
	return paths;
}

} // namespace

// Made once: a timeline's comparison makes a criteria for each entry.
CompareIgnoreCriteria::CompareIgnoreCriteria(int kind)
{
	static const std::set<std::string> timeline_entry = make_paths(TIMELINE_ENTRY);
	static const std::set<std::string> playback_source = make_paths(PLAYBACK_SOURCE);
	static const std::set<std::string> none;
	paths_ = kind == TIMELINE_ENTRY ? &timeline_entry : kind == PLAYBACK_SOURCE ? &playback_source : &none;
}

bool CompareIgnoreCriteria::IsIgnored(const google::protobuf::Message &, const google::protobuf::Message &,
				      const google::protobuf::FieldDescriptor *field,
				      const std::vector<MessageDifferencer::SpecificField> &parents)
{
	std::string path;
	for (const auto &parent : parents)
		path += parent.field->name() + ".";
	path += field->name();
	return std::none_of(paths_->begin(), paths_->end(), [&](const std::string &p) { return matches(p, path); });
}

namespace {

// A listed sub-message must be present on both sides or on neither: the
// differencer counts one side's absence as a difference. Below a path
// ending in "*" everything counts, which its own Equals compares.
bool same_sizes(const Display::Image::Sizes &a, const Display::Image::Sizes &b)
{
	return a.corvo_url() == b.corvo_url() && a.corvo_file_path() == b.corvo_file_path();
}

bool same_display(const Display &a, const Display &b)
{
	if (a.has_colors() != b.has_colors() || a.has_image() != b.has_image())
		return false;
	if (a.has_colors() && !MessageDifferencer::Equals(a.colors(), b.colors()))
		return false;
	return a.image().has_sizes() == b.image().has_sizes() && same_sizes(a.image().sizes(), b.image().sizes());
}

bool same_source(const PlaybackSource &a, const PlaybackSource &b)
{
	if (a.id() != b.id() || a.name() != b.name() || a.source_type() != b.source_type() || a.type() != b.type())
		return false;
	if (a.has_display() != b.has_display() || a.has_track_statistics() != b.has_track_statistics())
		return false;
	if (a.has_track_statistics() && !MessageDifferencer::Equals(a.track_statistics(), b.track_statistics()))
		return false;
	return same_display(a.display(), b.display());
}

} // namespace

bool same_timeline_entry(const TimelineEntry &a, const TimelineEntry &b)
{
	return a.has_track() == b.has_track() && a.track().id() == b.track().id() &&
	       a.timeline_id() == b.timeline_id() && a.has_playback_source() == b.has_playback_source() &&
	       same_source(a.playback_source(), b.playback_source());
}

} // namespace corvo_state
