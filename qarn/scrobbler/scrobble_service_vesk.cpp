/*
 * Sends the unreported playback events of a plan entry, or events left without an entry, through
 * the playback client. scrobble() and report_orphaned_events() differ in where the token, the item
 * id and the has_next mark come from; both end in report(), which ties the client's reply to the
 * caller's promise. A successful reply also brings a plan, which is handed to the plan module
 * before the report counts as done. Failures found before sending go through done as well, so the
 * caller sees one path for them.
 */
#include "qarn/scrobbler/scrobble_service_vesk.h"

#include "qarn/interfaces/playback_plan_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/playback_api/playback_client.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/util/promise.h"
#include "util/json.h"

namespace qarn {

// The service owns the client and borrows plan and session. The methods test all four for being
// empty before use, so a service can be built without them and then refuses or does less.
qarn_scrobble_service_vesk::qarn_scrobble_service_vesk(std::unique_ptr<qarn_playback_client> client,
						       qarn_playback_plan_interface *plan,
						       qarn_session_interface *session, pending_check_fn pending_check)
	: client_(std::move(client)), plan_(plan), session_(session), pending_check_(std::move(pending_check))
{
}

// Defined here because unique_ptr needs the complete client type to delete it, and the header just
// declares that type.
qarn_scrobble_service_vesk::~qarn_scrobble_service_vesk() = default;

bool qarn_scrobble_service_vesk::handles_entry(const qarn_timeline_entry &entry) const
{
	return has_vesk_data(entry);
}

ret_t qarn_scrobble_service_vesk::is_ready_to_scrobble()
{
	if (session_ == nullptr || !playback_plan_enabled(session_->get_config()))
		return QARN_RET(FAIL_UNAVAILABLE, "Playback plan not enabled");
	if (!client_)
		return QARN_RET(FAIL_NOT_READY, "Playback client not initialized");
	return {};
}

ret_t qarn_scrobble_service_vesk::scrobble(scrobble_context context, qarn_promise *promise, scrobble_done_fn done)
{
	// Returns what done returns. The scrobbler notes that done was called and does not handle the
	// same failure a second time.
	const auto fail = [&done](ret_t failure) { return done(failure, {}); };
	if (context.entry == nullptr)
		return fail(QARN_RET(FAIL_MISS_DATA, "No entry provided for scrobble"));
	if (!client_)
		return fail(QARN_RET(FAIL_UNAVAILABLE, "Playback client not initialized"));
	qarn_timeline_entry &entry = *context.entry;
	const vesk_data *token = get_vesk_data(entry);
	if (token == nullptr)
		return fail(QARN_RET(FAIL_BAD_DATA, "No Vesk data in entry"));
	// Entries read back from disk carry no token: the plan's current one
	// reports them.
	std::optional<qarn_jwt_token> current;
	// current is declared outside the condition because token may point into it until report() has
	// returned.
	if (token->token.empty() && plan_ != nullptr && (current = plan_->get_playback_credentials()))
		token = &*current;
	qarn_playback_event_container events = entry.playback_events.pending_events();
	if (events.empty()) {
		// Nothing of it is left to report (an entry the quit stored before
		// any event of it): done, or every run would try it again.
		entry.clear_flags(timeline_flag::ScrobblePending | timeline_flag::Scrobbling);
		if (session_ != nullptr)
			session_->mark_dirty("timeline entry flags updated");
		QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::INFO)
			.append_cstr("Plan entry without playback events to report, not reported; track id: ")
			.append_kv({"track_id", std::string(entry.track_id.view())});
		// Returning without done means the scrobbler's completion does not run, which is why
		// Scrobbling had to be cleared above as well.
		return {};
	}

	// Fixed before sending: the outcome applies to these events, and ones added while the report
	// is out stay pending for the next.
	std::vector<int32_t> ids = events.ids();
	const std::optional<std::string> item_id = entry.item_id;
	// Entries of this same plan item do not count as next. The scrobbler's check takes the
	// timeline lock again while its run already holds it. Without a check function the answer is
	// false.
	const bool has_next = pending_check_ && pending_check_(qarn_timeline_entry_other_vesk_entries_filter(item_id));
	QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::INFO)
		.append_kv({"event", "scrobble_playback_events"})
		.append_kv({"json_data", nlohmann_dump_compact({{"item_id", item_id ? nlohmann::json(*item_id) : nullptr},
								 {"events", events.to_json()},
								 {"has_next", has_next}})});
	report(
		promise, item_id, events, has_next, *token,
		[done = std::move(done), ids = std::move(ids)](const ret_t &result) { return done(result, ids); }, true);
	return {};
}

ret_t qarn_scrobble_service_vesk::report_orphaned_events(const qarn_playback_event_container &events,
							  qarn_promise *promise, orphans_done_fn done)
{
	if (events.empty())
		return done(QARN_RET(FAIL_MISS_DATA, "No orphaned events to report"));
	if (!client_)
		return done(QARN_RET(FAIL_UNAVAILABLE, "Playback client not initialized"));
	if (plan_ == nullptr)
		return done(QARN_RET(FAIL_UNAVAILABLE, "Playback plan not initialized"));
	// Events without an entry have no token of their own, so the plan's current one is required
	// here.
	const std::optional<qarn_jwt_token> token = plan_->get_playback_credentials();
	if (!token || token->token.empty())
		return done(QARN_RET(FAIL_UNAVAILABLE, "Playback token is not available"));
	// No item id and no next entry are given, and the reply is not logged.
	report(promise, std::nullopt, events, false, *token, std::move(done), false);
	return {};
}

void qarn_scrobble_service_vesk::report(qarn_promise *promise, const std::optional<std::string> &item_id,
					const qarn_playback_event_container &events, bool has_next,
					const qarn_jwt_token &token, std::function<ret_t(const ret_t &)> finish,
					bool log_reply)
{
	// finish runs when this step and its child are through, and what it returns becomes the step's
	// result.
	auto *step = new qarn_promise_fnc_child(
		promise, [finish = std::move(finish)](qarn_promise *, ret_t result) { return finish(result); },
		QARN_FFL);
	// The request's own step keeps the function step open until a handler
	// resolves it.
	auto *request_step = new qarn_promise_child(step, QARN_FFL);
	// The reply handler captures this copy of the pointer instead of the service.
	qarn_playback_plan_interface *plan = plan_;
	// The reply carries no session: the plan keeps it only while the
	// session it was sent under is still the one in force.
	plan_session_mark sent_under = plan != nullptr ? plan->get_playback_session_mark() : plan_session_mark{};
	client_->report_playback_events(
		item_id, events, has_next,
		[request_step, plan, log_reply, sent_under = std::move(sent_under)](report_playback_response reply) {
			if (log_reply)
				QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::INFO)
					.append_kv({"event", "scrobble_playback_events_done"});
			// A plan that cannot be taken over is just logged: the events did arrive, so the
			// report still succeeds. Posting comes before the resolve, so finish runs with the new
			// plan already handed over.
			if (plan != nullptr)
				QARN_LOG_FAILURE(plan->post_playback_plan(reply.plan, qarn_now(), sent_under, QARN_FFL),
						 LOG_PLAYBACK_PLAN, log_severity::INFO);
			request_step->resolve({});
		},
		[request_step](ret_t failure) { request_step->resolve(failure); }, token, QARN_FFL);
	// Resolves the outer step's own part; finish still waits for request_step.
	step->resolve({});
}

bool qarn_timeline_entry_other_vesk_entries_filter::matches(const qarn_timeline_entry &entry) const
{
	if (!has_vesk_data(entry))
		return false;
	// With item "a" given, an entry of "b" or without an item matches and one of "a" does not.
	// With no item given, entries that have one match. Past this test both sides have an item or
	// neither has, so the comparison below never reads an empty optional.
	if (entry.item_id.has_value() != item_id_.has_value())
		return true;
	return entry.item_id.has_value() && *entry.item_id != *item_id_;
}

} // namespace qarn
