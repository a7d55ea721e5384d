/*
 * Maps the channel kind to its display name and to and from the stored enum, through switches that
 * let unlisted values fall to an "unknown" result.
 */
#include "qarn/channel/channel_type.h"

#include "protos/shared/enums.pb.h"

namespace qarn {

const char *channel_type_name(qarn_channel_type type) noexcept
{
	switch (type) {
	case qarn_channel_type::SCHEDULE:
		return "schedule";
	case qarn_channel_type::COLLECTION:
		return "collection";
	case qarn_channel_type::NONE:
		break;
	}
	return "unknown";
}

PlaybackSourceType channel_type_to_data(qarn_channel_type type) noexcept
{
	switch (type) {
	case qarn_channel_type::SCHEDULE:
		return PLAYBACK_SOURCE_TYPE_SCHEDULE;
	case qarn_channel_type::COLLECTION:
		return PLAYBACK_SOURCE_TYPE_PLAYLIST;
	case qarn_channel_type::NONE:
		break;
	}
	return PLAYBACK_SOURCE_TYPE_UNKNOWN;
}

// Takes a plain int, so a number with no enumerator here can be passed: a stored 7 gives NONE,
// which the store skips on restore.
qarn_channel_type channel_type_from_data(int stored) noexcept
{
	switch (stored) {
	case PLAYBACK_SOURCE_TYPE_SCHEDULE:
		return qarn_channel_type::SCHEDULE;
	case PLAYBACK_SOURCE_TYPE_PLAYLIST:
		return qarn_channel_type::COLLECTION;
	default:
		return qarn_channel_type::NONE;
	}
}

} // namespace qarn
