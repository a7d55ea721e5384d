/*
 * Takes requests to add, clear or set hand-queued tracks, from callers and from two registered
 * commands, and passes each to one of two owners. Every request first asks plan_in_charge, so a
 * configuration change takes effect at the next call. The playback plan gets the request when it
 * is in charge, otherwise the registry's queue collection does. A missing owner is reported as
 * FAIL_MODULE and the other one is not tried in its place.
 */
#include "qarn/collection_db/queue_track.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/playback_interface.h"
#include "qarn/timeline/future_provider.h"

#include <optional>

namespace qarn {

namespace {

ret_t make_queue_track(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_queue_track>();
	return {};
}

ret_t missing_plan()
{
	return QARN_RET(FAIL_MODULE, "unable to get playback_plan module");
}

ret_t missing_registry()
{
	return QARN_RET(FAIL_MODULE, "unable to get collection_db module");
}

} // namespace

const qarn_module_descriptor queue_track_module_descriptor{"queue_track", MODULE_QUEUE_TRACK, make_queue_track};

qarn_queue_track::qarn_queue_track() : qarn_queue_track_interface(MODULE_QUEUE_TRACK, "queue_track") {}

// These pointers are borrowed from the application and may be null; each is tested where it is
// used, so a missing module fails the single request and not the start.
ret_t qarn_queue_track::qarn_init(qarn_application *app)
{
	collection_db = app->find<qarn_collection_db_interface>();
	playback = app->find<qarn_playback_interface>();
	playback_plan = app->find<qarn_playback_plan_interface>();
	session = app->get_session();
	register_commands(app->find<qarn_cmd_interface>());
	return {};
}

void qarn_queue_track::register_commands(qarn_cmd_interface *cmds)
{
	if (cmds == nullptr)
		return;
	// The order has to match the indexes 0 and 1 that the handler reads below.
	const qarn_cmd_arg queue_args[] = {{CMD_ARG_STRING_LIST, "track_ids"}, {CMD_ARG_OPTIONAL_BOOL, "immediate"}};
	// The handlers keep a bare this, so the module must live as long as its commands can be
	// called. Each path calls done once, also when an argument cannot be read.
	cmds->register_command(
		"queue_tracks",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::vector<std::string> ids;
			if (ret_t r = cmd_get_arg(args, 0, "track_ids", ids))
				return done(r);
			std::optional<bool> immediate;
			if (ret_t r = cmd_get_arg(args, 1, "immediate", immediate))
				return done(r);
			// Leaving out "immediate" queues at the back, as false does.
			done(add_to_queue(ids, immediate.value_or(false)));
		},
		CMD_ON_APP_THREAD | CMD_FROM_PUSHER, queue_args, std::size(queue_args));
	cmds->register_command(
		"clear_queued_tracks", [this](qarn_cmd_args, qarn_cmd_done done) { done(clear_queue()); },
		CMD_ON_APP_THREAD | CMD_FROM_PUSHER);
}

// Without a session the answer is false, and requests go to the local queue.
bool qarn_queue_track::plan_in_charge() const
{
	// The queue goes where the future comes from: the same test as the
	// scheduler's choice of future provider.
	return session != nullptr && playback_plan_enabled(session->get_config());
}

ret_t qarn_queue_track::add_to_queue(const std::vector<std::string> &track_ids, bool first_as_immediate)
{
	if (plan_in_charge())
		return playback_plan ? playback_plan->queue_tracks(track_ids, first_as_immediate) : missing_plan();
	if (collection_db == nullptr)
		return missing_registry();
	const std::shared_ptr<qarn_queue_collection> queue = collection_db->get_queue_collection();
	if (!first_as_immediate)
		return queue->append_tracks(track_ids);
	// Goes to the pending list, which joins the playing one when the next schedule is prepared.
	ret_t queued = queue->prepend_pending_tracks(track_ids, true);
	if (playback == nullptr || playback->is_playing())
		return queued;
	// Resuming is tried whatever the queuing returned, and the caller gets both results chained.
	return ret_chain(queued, playback->set_paused(false, qarn_ffl{__FILE__, "add_to_queue", __LINE__, nullptr}));
}

ret_t qarn_queue_track::clear_queue()
{
	if (plan_in_charge())
		return playback_plan ? playback_plan->clear_queue() : missing_plan();
	return collection_db ? collection_db->get_queue_collection()->clear() : missing_registry();
}

// Replaces the whole queue. Unlike add_to_queue, the local branch does not resume paused playback,
// even with first_as_immediate set.
ret_t qarn_queue_track::set_queue(const std::vector<std::string> &track_ids, bool first_as_immediate)
{
	if (plan_in_charge())
		return playback_plan ? playback_plan->set_queue(track_ids, first_as_immediate) : missing_plan();
	return collection_db ? collection_db->get_queue_collection()->replace_tracks(track_ids, first_as_immediate)
			     : missing_registry();
}

} // namespace qarn
