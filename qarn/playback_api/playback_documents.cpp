#include "qarn/playback_api/playback_documents.h"

#include "qarn/playback_messages/playback_fragments.h"

namespace qarn {
namespace {

// What PlayFrom, AddToQueue and SetQueue ask of their reply.
constexpr const char *transition_selection =
	"{ status playbackPlan { ...PlaybackPlan } transitionTo { ...PlaybackItem } }";

playback_documents compose()
{
	const playback_fragment_texts &fragments = playback_fragment_texts::get();
	const std::string plan = fragments.plan + " ";
	playback_documents d;
	d.create_playback_client =
		"\n    mutation CreatePlaybackClient($soundZoneId: ID!, $clientInfo: ReportClientInfoInput, "
		"$challenge: String!) {\n      createPlaybackClient(input: {soundZone: $soundZoneId, info: "
		"$clientInfo, challenge: {static: $challenge}}) {\n        status\n        id\n        token\n      "
		"}\n    }";
	d.transfer_playback = "\n    mutation TransferPlayback($soundZoneId: ID!, $clientId: ID!) {\n      "
			      "transferPlayback(input: { soundZone: $soundZoneId, client: $clientId }) {\n        "
			      "status\n      }\n    }\n  ";
	d.me = fragments.session + " query Me($replyTo: String) { me { ...on PlaybackClient { id session { "
				   "...Session } } } }";
	d.report_session_change = "mutation ReportSessionChange($replyTo: String!) { reportSessionChange(input: { "
				  "replyTo: $replyTo }) { status session { id } } }";
	d.report_playback_position =
		"mutation ReportPlaybackPosition($time: Instant!, $fromPositionMs: Long!, $toPositionMs: Long!, "
		"$replyTo: String) { reportPlaybackPosition(input: {time: $time, fromPositionMs: $fromPositionMs, "
		"toPositionMs: $toPositionMs, replyTo: $replyTo}) { status session { id } } }";
	d.report_volume = "mutation ReportVolume($volumePercent: Int!, $replyTo: String) { reportVolume(input: "
			  "{volumePercent: $volumePercent, replyTo: $replyTo}) { status } }";
	d.report_playback_order = "mutation ReportPlaybackOrder($order: PlaybackOrder!) { "
				  "reportPlaybackOrder(input: {order: $order}) { status } }";
	d.report_playback = plan + "mutation ReportPlayback($input: ReportPlaybackInput!) { reportPlayback(input: "
				   "$input) { status playbackPlan { ...PlaybackPlan } } }";
	d.report_client_info = "mutation ReportClientInfo($info: ReportClientInfoInput!) { reportClientInfo(input: "
			       "$info) { status } }";
	d.play_from = plan + "mutation PlayFrom($source: PlaybackSourceInput!, $immediate: Boolean!) { "
			     "playFrom(input: { source: $source, immediate: $immediate }) " +
		      transition_selection + " }";
	d.prepare_to_play_from = "mutation PrepareToPlayFrom($source: PlaybackSourceInput!) { "
				 "prepareToPlayFrom(input: { source: $source }) { status } }";
	d.add_to_queue = plan + "mutation AddToQueue($playableIds: [ID!]!, $immediate: Boolean!) { "
				"addToQueue(input: { playableIds: $playableIds, immediate: $immediate }) " +
			 transition_selection + " }";
	d.set_queue = plan + "mutation SetQueue($playableIds: [ID!]!, $immediate: Boolean!) { "
			     "setQueue(input: { playableIds: $playableIds, immediate: $immediate }) " +
		      transition_selection + " }";
	// No variables, so no parentheses: "ClearQueue()" does not parse.
	d.clear_queue = plan + "mutation ClearQueue { clearQueue { status playbackPlan { ...PlaybackPlan } } }";
	d.session_change_updates =
		"subscription SessionChangeUpdates { sessionChangeUpdates { sessionId token replyTo } }";
	d.playback_plan_updates = "subscription PlaybackPlanUpdates { playbackPlanUpdates { replyTo } }";
	d.paused_updates = "subscription PausedUpdates { pausedUpdates { paused replyTo } }";
	d.volume_updates = "subscription VolumeUpdates { volumeUpdates { volume replyTo } }";
	d.transition_updates = fragments.item + " subscription TransitionUpdates { transitionUpdates { skip to { "
						"...PlaybackItem } crossfade replyTo } }";
	d.playback_position_updates =
		"subscription PlaybackPositionUpdates { playbackPositionUpdates { positionMs replyTo } }";
	return d;
}

} // namespace

const playback_documents &playback_documents::get()
{
	static const playback_documents documents = compose();
	return documents;
}

} // namespace qarn
