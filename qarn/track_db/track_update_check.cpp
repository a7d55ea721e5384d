/*
 * Asks with a HEAD request whether a stored track's audio still carries the same entity tag, and
 * turns the answer into flags on the track's record. check builds the request, marks the track and
 * performs it; the request's completion callback leads to finish, which has the answer applied,
 * counts it, drops the handle and reports. The record is read twice, once for the tag to send and
 * once for the tag to compare, so a tag recovered from the audio file is written back in between.
 * A ret_t that tests true is a failure throughout.
 */
#include "qarn/track_db/track_update_check.h"

#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/log/log.h"
#include "qarn/track/track.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/metrics.h"
#include "util/string.h"

namespace qarn {
namespace {

std::string response_header(const qarn_request &request, const std::string &name)
{
	const auto found = request.resp.response_headers.find(name);
	return found != request.resp.response_headers.end() ? found->second : std::string();
}

// Audio stored whole whose record has no tag lost it to a cut between the
// download and the tag's write: the audio file's header kept it, and the
// record takes it back, so the check asks about the audio that is stored.
std::string recover_lost_etag(qarn_track_db_interface &db, const qarn_track_id &id)
{
	std::string etag = db.stored_audio_etag(id);
	if (etag.empty())
		return etag;
	QARN_LOG(LOG_TRACKDB, log_severity::NOTICE)
		.append_cstr("Track ")
		.append_kv({"track_id", std::string(id.view())})
		.append_cstr(" is stored whole without an entity tag, checking the one its audio file keeps");
	// A failed write is only logged, and the check still goes out with the recovered tag.
	if (ret_t kept = db.set_etag(id, etag))
		QARN_LOG_FAILURE(kept, LOG_TRACKDB, log_severity::WARN);
	return etag;
}

} // namespace

ret_t make_update_check_request(qarn_track_db_interface &db, qarn_auth_interface *auth, const qarn_config &config,
				const qarn_track_id &id, std::shared_ptr<qarn_request_track_redirect> &out)
{
	// Settled before anything else, so that a refusal leaves out untouched and no recovered tag is
	// written. A missing auth and an empty token count alike.
	const std::optional<std::string> token = auth != nullptr ? auth->get_qarn_access_token() : std::nullopt;
	if (!token || token->empty())
		return QARN_RET(FAIL_NO_ACCESS_TOKEN, "No valid QARN access token available");
	const std::string quality = config.get_string("bitrate", nullptr);
	auto request = make_track_redirect_request(config, TRACK_UPDATE_PATH_FORMAT,
						   percent_encode(std::string(id.view())), percent_encode(quality),
						   "cache");
	request->req.set_header("accept", config.get_string("track_request_accept", nullptr, "audio/ogg"));
	std::string etag;
	qarn_track *track = nullptr;
	// A track that is not found is no failure here: the request is then made with an empty tag.
	if (!db.get(id, &track) && track != nullptr)
		etag = track->etag;
	if (etag.empty() && track != nullptr && track->is_cached())
		etag = recover_lost_etag(db, id);
	request->req.flags |= REQUEST_FLAG_HEAD;
	request->req.set_header("If-None-Match", etag);
	// The hook gets the tag as well because it sets the header anew on a redirect.
	request->req.redirect_callback = update_check_redirect_hook(etag);
	request->req.data_callback = update_check_body_hook();
	out = std::move(request);
	return {};
}

const char *track_update_outcome_name(track_update_outcome outcome) noexcept
{
	switch (outcome) {
	case track_update_outcome::UP_TO_DATE:
		return "up_to_date";
	case track_update_outcome::OUTDATED:
		return "outdated";
	case track_update_outcome::NO_TAG:
		return "no_tag";
	case track_update_outcome::FAILED:
		break;
	}
	return "failed";
}

ret_t apply_update_check_answer(qarn_track_db_interface &db, const qarn_track_id &id, const qarn_request &request,
				const ret_t &result, track_update_outcome &outcome)
{
	outcome = track_update_outcome::FAILED;
	qarn_track *track = nullptr;
	if (ret_t looked = db.get(id, &track); looked || track == nullptr) {
		// A lookup can succeed and still give no track; it needs a failure made for it, or the
		// chained result could read as success.
		if (!looked)
			looked = QARN_RET(FAIL_NOT_FOUND, "Track uri '%s' was not found in track_db index", id.c_str());
		QARN_LOG(LOG_TRACKDB, log_severity::WARN)
			.append_cstr("Could not retrieve track ")
			.append_kv({"track_id", std::string(id.view())})
			.append_cstr("from track_db after update check. ret: ")
			.append_kv({"ret_string", ret_to_string(looked)});
		return ret_chain(result, std::move(looked));
	}
	// Copied out before the first change to the database; nothing below reads through track again.
	const std::string stored_etag = track->etag;
	const bool whole = track->is_cached();
	// The mark goes whatever the answer was, so a failed check does not leave the track pending.
	if (ret_t cleared = db.change_flags(id, 0, track_flag::PENDING_ETAG_CHECK, QARN_FFL))
		return ret_chain(result, std::move(cleared));

	const int status = request.resp.resp_code;
	const std::string etag = response_header(request, "etag");
	// Looked at before result, because a 304 may come with result set to a failure.
	if (status == 304) {
		outcome = track_update_outcome::UP_TO_DATE;
		return {};
	}
	// A 2xx whose exchange still broke (a reply cut short) tells nothing.
	if (status >= 200 && status <= 299 && !result) {
		if (etag.empty()) {
			outcome = track_update_outcome::NO_TAG;
			return {};
		}
		// A server that ignores If-None-Match answers 200 for the very
		// audio that is stored: that is no reason to fetch it again.
		if (etag == stored_etag) {
			outcome = track_update_outcome::UP_TO_DATE;
			return {};
		}
		// Audio stored whole without a tag in its record or its file (a
		// file from before the header kept tags) lost the tag to a cut
		// between the download and the index's write-back, not its worth:
		// the answer's tag becomes the stored one.
		if (stored_etag.empty() && whole) {
			outcome = track_update_outcome::UP_TO_DATE;
			QARN_LOG(LOG_TRACKDB, log_severity::NOTICE)
				.append_cstr("Track ")
				.append_kv({"track_id", std::string(id.view())})
				.append_cstr(" is stored whole without an entity tag, keeping the service's");
			if (ret_t kept = db.set_etag(id, etag))
				QARN_LOG_FAILURE(kept, LOG_TRACKDB, log_severity::WARN);
			return {};
		}
		// Reached with two differing tags, say "a" stored and "b" answered, or with no stored tag
		// for a track not stored whole. outcome changes only after the flag is set, so a failed
		// change reports FAILED.
		if (ret_t set = db.change_flags(id, track_flag::OUTDATED, 0, QARN_FFL))
			return set;
		outcome = track_update_outcome::OUTDATED;
		QARN_LOG(LOG_TRACKDB, log_severity::NOTICE)
			.append_cstr("Marking track ")
			.append_kv({"track_id", std::string(id.view())})
			.append_cstr(" as outdated.");
		return {};
	}
	// Also the end of a 2xx whose result is a failure, so the code in the message can be a 200.
	return ret_chain(result, QARN_RET(FAIL_REQUEST, "Track %s update request failed with code: %i", id.c_str(),
					  status));
}

track_update_checker::track_update_checker(track_update_checker_deps deps, done_fn done)
	: deps_(std::move(deps)), done_(std::move(done))
{
	if (deps_.metrics == nullptr)
		return;
	const auto &outcomes = deps_.metrics->families().track_tag_check;
	up_to_date_ = outcomes.at(TRACK_TAG_UP_TO_DATE);
	outdated_ = outcomes.at(TRACK_TAG_OUTDATED);
}

track_update_checker::~track_update_checker()
{
	*alive_ = false;
	for (auto &[request, handle] : running_)
		if (handle)
			handle->abandon();
}

ret_t track_update_checker::check(const qarn_track_id &id)
{
	std::shared_ptr<qarn_request_track_redirect> request;
	if (ret_t made = make_update_check_request(deps_.db, deps_.auth, deps_.config, id, request))
		return made;
	// Marked after the request is made, so a missing token leaves no mark to take back.
	if (ret_t marked = deps_.db.change_flags(id, track_flag::PENDING_ETAG_CHECK, 0, QARN_FFL))
		return marked;
	request->req.timeout = deps_.timeout;
	request->req.completion_callback = [this, alive = std::weak_ptr<bool>(alive_), id](const request_ptr &done,
											    ret_t result) -> ret_t {
		if (alive.lock())
			finish(id, done, result);
		return {};
	};
	request_handle_ptr handle = deps_.creator ? deps_.creator(request) : nullptr;
	if (!handle) {
		// The refusal is this call's return value; without its callback the request cannot report
		// the same check a second time.
		request->req.completion_callback = nullptr;
		ret_t unmarked = deps_.db.change_flags(id, 0, track_flag::PENDING_ETAG_CHECK, QARN_FFL);
		return ret_chain(QARN_RET(FAIL_UNAVAILABLE, "No request handle for the update check of track '%s'",
					  id.c_str()),
				 std::move(unmarked));
	}
	// Entered before perform, so that a completion arriving within that call finds its entry to
	// erase; entered afterwards, the finished check would stay in running().
	running_.emplace(request, handle);
	handle->perform();
	return {};
}

void track_update_checker::finish(const qarn_track_id &id, const request_ptr &request, const ret_t &result)
{
	track_update_report report;
	report.id = id;
	report.checked_at = deps_.now();
	report.result = apply_update_check_answer(deps_.db, id, *request, result, report.outcome);
	if (report.outcome == track_update_outcome::UP_TO_DATE && up_to_date_ != nullptr)
		up_to_date_->Increment();
	if (report.outcome == track_update_outcome::OUTDATED && outdated_ != nullptr)
		outdated_->Increment();
	if (report.result)
		QARN_LOG(LOG_TRACKDB, log_severity::WARN)
			.append_cstr("Update check of track ")
			.append_kv({"track_id", std::string(id.view())})
			.append_cstr(" failed: ")
			.append_kv({"ret_string", ret_to_string(report.result)});
	// The handle keeps itself alive through its own call.
	running_.erase(request);
	// Last, so that running() no longer counts this check when done_ looks at it or starts
	// another.
	if (done_)
		done_(report);
}

} // namespace qarn
