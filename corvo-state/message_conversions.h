#pragma once

// The core's records as the state services' messages describe them, and the
// fields by which two timeline entries count as the same.
// Threads: any; each call fills a message its caller owns and keeps nothing.

#include "protos/corvo-state/playback_source.pb.h"
#include "protos/corvo-state/sequencing.pb.h"
#include "protos/corvo-state/track.pb.h"
#include "qarn/channel/channel_type.h"
#include "util/clock.h"

#include <google/protobuf/util/message_differencer.h>

#include <set>
#include <string>
#include <vector>

namespace qarn {
class qarn_channel_interface;
class qarn_timeline_entry;
struct qarn_track_full;
} // namespace qarn

namespace corvo_state {

// The track with up to five artists, its album, colours and first image;
// the image's local file path is left to the caller.
void fill_track(Track &out, const qarn::qarn_track_full &full);
// What an entry says of the source it was scheduled from: a copy small
// enough to take under the timeline lock.
struct playback_source_of_entry {
	explicit playback_source_of_entry(const qarn::qarn_timeline_entry &entry);

	std::string id;
	std::string name;
	qarn::qarn_channel_type type;
	int32_t play_order;
};

// The source an entry was scheduled from: id, type, name and play-order
// preset (absent for an order without a meaning).
void fill_playback_source(PlaybackSource &out, const playback_source_of_entry &source);
// A channel as a source: id, name, type and image, the statistics of the
// collections it plays at now summed, and for a collection channel the
// playlist type of its first one.
void fill_playback_source_from_channel(PlaybackSource &out, qarn::qarn_channel_interface &channel,
				       qarn::time_point_ns now);

// Compares only the listed field paths (and the messages on the way to
// them); a path ending in "*" takes in everything below it.
class CompareIgnoreCriteria final : public google::protobuf::util::MessageDifferencer::IgnoreCriteria {
public:
	enum kind : int { TIMELINE_ENTRY = 0, PLAYBACK_SOURCE = 1 };

	// Any other kind lists nothing, so every field is ignored.
	explicit CompareIgnoreCriteria(int kind);

	bool IsIgnored(const google::protobuf::Message &message1, const google::protobuf::Message &message2,
		       const google::protobuf::FieldDescriptor *field,
		       const std::vector<google::protobuf::util::MessageDifferencer::SpecificField> &parents) override;
	bool IsUnknownFieldIgnored(const google::protobuf::Message &, const google::protobuf::Message &,
				   const google::protobuf::util::MessageDifferencer::SpecificField &,
				   const std::vector<google::protobuf::util::MessageDifferencer::SpecificField> &) override
	{
		return false;
	}

	const std::set<std::string> &paths() const noexcept { return *paths_; }

private:
	// Shared by every criteria of the kind; never null.
	const std::set<std::string> *paths_;
};

// Whether two timeline entries count as the same by the criteria above: the
// same verdict as the differencer with them, field by field, since the view
// compares its whole window at every track's start and stop.
bool same_timeline_entry(const TimelineEntry &a, const TimelineEntry &b);

} // namespace corvo_state
