#include "qarn/playback_messages/playback_fragments.h"

namespace qarn {
namespace {

constexpr const char *item_fragment =
	"fragment PlaybackItem on PlaybackItem { id validFrom validTo previousIndex reportedError "
	"nextIndexOptions { index validFrom validTo } "
	"playable { __typename "
	"...on PlayableTrack { id durationMs title description imageUrl } "
	"...on PlayableAnnouncement { id durationMs title description } } "
	"resource { ... on PlayableResourceAudioOggVorbis { downloadUrl } } "
	"settings { volume gain trimStart trimEnd crossfade } "
	"origin { __typename ... on PlaylistOrigin { id } ... on ScheduleOrigin { id slot { playlist { id } } } } }";

constexpr const char *plan_fragment =
	"fragment PlaybackPlan on PlaybackPlan { id version previousItemIndex currentItemIndex "
	"nextItemIndexOptions { index validFrom validTo } "
	"items { ...PlaybackItem } "
	"status { id paused durationMs progressMs updatedAt } }";

constexpr const char *settings_fragment =
	"fragment SessionSettings on SessionSettings { id playbackOrder availablePlaybackOrders }";

constexpr const char *session_fragment =
	"fragment Session on Session { id "
	"playbackPlan(replyTo: $replyTo) { ...PlaybackPlan } "
	"settings { ...SessionSettings } "
	"playingFrom { __typename ... on PlaylistSource { id } ... on ScheduleSource { id } } }";

playback_fragment_texts compose()
{
	playback_fragment_texts texts;
	texts.item = item_fragment;
	texts.plan = texts.item + " " + plan_fragment;
	texts.session = texts.plan + " " + settings_fragment + " " + session_fragment;
	return texts;
}

} // namespace

const playback_fragment_texts &playback_fragment_texts::get()
{
	static const playback_fragment_texts texts = compose();
	return texts;
}

} // namespace qarn
