// Keeping the blocked set in step with the back end's REST resource of the
// sound zone: the report of the device's own changes and the fetch of the
// whole list.

#include "qarn/blocked_track/blocked_track.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/service_host_set.h"
#include "qarn/service_hosts.h"
#include "qarn/util/promise.h"
#include "util/json.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <json-c/json.h>

namespace qarn {
namespace {

// A missing reply body logs as "null". The json-c text belongs to the object, so it is handed on
// as a string of its own.
std::string pretty(json_object *value)
{
	return value != nullptr ? truncate_for_log(json_object_to_json_string_ext(value, JSON_C_TO_STRING_PRETTY))
				: "null";
}

void log_done(const char *what, const ret_t &result, const qarn_request &request)
{
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_string(std::string(what) + ", resp_code: ")
		.append_kv({"response_code", request.resp.resp_code})
		.append_cstr(", result: ")
		.append_kv({"result", ret_to_string(result)});
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::DEBUG)
		.append_string(std::string(what) + ", resp_json: ")
		.append_kv({"json", pretty(request.resp.response_json.get())});
}

} // namespace

// Run first by both tasks, which then use soundzone and request_manager without testing them
// again. An empty ret_t means the run may go on; one that tests true is the failure to return. An
// empty token or zone id counts the same as a missing one.
ret_t qarn_blocked_track::check_can_sync(const char *auth_message) const
{
	const std::optional<std::string> token = auth != nullptr ? auth->get_qarn_access_token() : std::nullopt;
	if (!token || token->empty())
		return QARN_RET(FAIL_AUTH, "%s", auth_message);
	if (soundzone == nullptr || soundzone->get_soundzone_id().empty())
		return QARN_RET(FAIL_UNAVAILABLE, "No soundzone id, can't report blocked tracks");
	if (request_manager == nullptr)
		return QARN_RET(FAIL_UNINITIALIZED, "No request manager for the blocked tracks");
	return {};
}

ret_t qarn_blocked_track::make_blocked_track_request(const char *path_format, const std::string &path,
						     json_ptr body, request_ptr &out) const
{
	auto request = std::make_shared<qarn_request_qarn>();
	qarn_request_data &req = request->req;
	const qarn_config &config = session->get_config();
	// The check below looks at the parsed URL, after host and path are joined, so it judges the
	// host and scheme the request will really use. On refusal out is left untouched.
	req.url = http::url(get_host_url(config, HOST_RADIO) + path);
	// The access token goes with the request: only to the back end's own
	// host, and only over TLS.
	if (req.url.scheme != "https" || !config_service_hosts(config).is_service_host(req.url.host))
		return QARN_RET(FAIL_PARAM, "Credentials go only to the back end's own hosts over https, not to '%s'",
				req.url.to_string());
	req.host_kind = HOST_RADIO;
	// The pattern keeps its placeholders; the zone id and page number appear only in the URL.
	req.path_pattern = path_format;
	// The fetch passes no body, so its request goes without the JSON flag.
	if (body) {
		req.request_json = std::move(body);
		req.flags |= REQUEST_FLAG_JSON;
	}
	out = std::move(request);
	return {};
}

// Collects the pending entries, marks them in flight and sends them; the reply is handled in
// report_pending_blocked_tracks_done. With nothing pending it succeeds without a request.
ret_t qarn_blocked_track::report_pending_blocked_tracks(qarn_promise *promise)
{
	if (ret_t refused = check_can_sync("Cannot report blocked tracks since no qarn auth available"))
		return refused;
	if (entries.empty()) {
		QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO).append_cstr("No blocked tracks to report");
		return {};
	}
	json_ptr pending(json_object_new_array());
	// These point into entries, so nothing may add or remove an entry until the marks are set
	// below.
	std::vector<blocked_entry *> sent;
	for (blocked_entry &entry : entries) {
		if (entry.track_id.empty() || !entry.has(ENTRY_PENDING_REPORT))
			continue;
		// json-c's array takes over the reference it is given, hence the release().
		json_object_array_add(pending.get(), to_json(entry).release());
		sent.push_back(&entry);
	}
	if (sent.empty()) {
		QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO).append_cstr("No pending blocked tracks to report");
		return {};
	}
	// Taken now because pending is moved into the request before the log line is written.
	const std::string text = pretty(pending.get());
	request_ptr request;
	const std::string zone = percent_encode(soundzone->get_soundzone_id());
	if (ret_t r = make_blocked_track_request(REPORT_PATH, fmt::sprintf(REPORT_PATH, zone), std::move(pending),
						 request))
		return r;
	// Marked only once the request could be built, so a refusal leaves the entries as they were,
	// and before it is sent, because the reply handler skips a stored entry without this mark.
	for (blocked_entry *entry : sent)
		entry->flags |= ENTRY_REPORT_IN_FLIGHT;
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_cstr("Posting pending_entries for block request '")
		.append_kv({"json", text})
		.append_cstr("'");
	// The callback holds the request by value, which keeps the response alive until it is read. It
	// also holds this, so the module must outlive the promise. What perform_promise returns goes
	// to the child, and the caller gets {} either way.
	auto *child = new qarn_promise_fnc_child(
		promise,
		[this, request](qarn_promise *, ret_t result) {
			return report_pending_blocked_tracks_done(result, *request);
		},
		QARN_FFL);
	child->resolve(request_manager->perform_promise(request, child, QARN_FFL));
	return {};
}

ret_t qarn_blocked_track::report_pending_blocked_tracks_done(const ret_t &result, const qarn_request &request)
{
	log_done("report_blocked_tracks_done", result, request);
	// The marks stay: the same entries go out with the next report.
	if (result)
		return result;
	json_object *reply = request.resp.response_json.get();
	if (reply == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "no json response when reporting successfully pending block tracks");
	if (!json_is_array(reply))
		return QARN_RET(FAIL_BAD_DATA, "Json object was not an array: '%s",
					truncate_for_log(json_to_string(reply)));
	// Items are applied one by one: the first that does not parse ends the loop with its failure,
	// while echoes before it are already stored.
	const size_t count = json_object_array_length(reply);
	for (size_t i = 0; i < count; ++i) {
		blocked_entry echoed;
		if (ret_t r = from_json(echoed, json_object_array_get_idx(reply, i)))
			return r;
		// An entry changed again since it was sent has lost the in-flight
		// mark; the echo of the older change must not confirm it.
		blocked_entry *stored = find_entry(echoed.track_id);
		// The echo replaces the whole entry, flags included. It was found by the same track id, so
		// its position stays valid and the index needs no update.
		if (stored != nullptr && stored->has(ENTRY_REPORT_IN_FLIGHT))
			*stored = std::move(echoed);
	}
	return {};
}

ret_t qarn_blocked_track::fetch_blocked_tracks(qarn_promise *promise, int32_t page, std::vector<blocked_entry> collected)
{
	if (ret_t refused = check_can_sync("Cannot fetch blocked tracks since no qarn auth available"))
		return refused;
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_string(fmt::sprintf("start fetching blocked tracks now with page:%d", page));
	request_ptr request;
	const std::string zone = percent_encode(soundzone->get_soundzone_id());
	if (ret_t r = make_blocked_track_request(FETCH_PATH, fmt::sprintf(FETCH_PATH, zone, page, PER_PAGE), nullptr,
						 request))
		return r;
	// collected travels from page to page by move; the lambda is mutable so that it can give the
	// list away again.
	auto *child = new qarn_promise_fnc_child(
		promise,
		[this, request, page, collected = std::move(collected)](qarn_promise *step, ret_t result) mutable {
			return fetch_blocked_tracks_done(step, result, *request, page, std::move(collected));
		},
		QARN_FFL);
	child->resolve(request_manager->perform_promise(request, child, QARN_FFL));
	return {};
}

ret_t qarn_blocked_track::fetch_blocked_tracks_done(qarn_promise *step, const ret_t &result,
						    const qarn_request &request, int32_t page,
						    std::vector<blocked_entry> collected)
{
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_cstr("fetch_blocked_tracks_done, resp_code: ")
		.append_kv({"response_code", request.resp.resp_code})
		.append_cstr(", result: ")
		.append_kv({"result", ret_to_string(result)})
		.append_string(fmt::sprintf(", current page:%d", page));
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::DEBUG)
		.append_cstr("fetch_blocked_tracks_done, resp_json: ")
		.append_kv({"json", pretty(request.resp.response_json.get())});
	// A failed page ends the whole fetch: nothing collected is taken over.
	if (result)
		return result;
	json_object *reply = request.resp.response_json.get();
	if (reply == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "no json response when reporting successfully pending block tracks");
	json_object *items = json_get_object(reply, "items");
	if (!json_is_array(items))
		return QARN_RET(FAIL_BAD_DATA, "Json object was not an array: '%s",
					truncate_for_log(json_to_string(items)));
	const size_t count = json_object_array_length(items);
	// A reply without "pages" reads as 0 and so counts as the last page.
	const int32_t reply_page = json_get_int(reply, "page", 1);
	const int32_t pages = json_get_int(reply, "pages", 0);
	// Tested before any item is parsed. MAX_PAGES is 20000 / 50 = 400: with 19950 collected, a
	// page of 50 still passes, one of 51 does not.
	if (collected.size() + count > MAX_ENTRIES || pages > MAX_PAGES) {
		ret_t refused = QARN_RET(FAIL_BAD_DATA,
					 "Blocked tracks list of %d pages with %d entries on page %d is beyond %d "
					 "entries, fetch stopped",
					 pages, static_cast<int32_t>(count), page, static_cast<int32_t>(MAX_ENTRIES));
		QARN_LOG_FAILURE(refused, LOG_BLOCKED_TRACK, log_severity::ERROR);
		return refused;
	}
	std::vector<std::string> ids;
	for (size_t i = 0; i < count; ++i) {
		json_object *item = json_object_array_get_idx(items, i);
		blocked_entry entry;
		// An item that does not parse is left out without failing the page. Its empty id keeps the
		// place in the log, as in "a, , b". The id is copied before the entry is moved away.
		if (!from_json(entry, item)) {
			ids.emplace_back(entry.track_id.view());
			collected.push_back(std::move(entry));
		} else {
			ids.emplace_back();
		}
	}
	std::string joined;
	for (size_t i = 0; i < ids.size(); ++i)
		joined += (i > 0 ? ", " : "") + ids[i];
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_string(fmt::sprintf(
			"fetched remote %d block tracks: [%s] with page: %d, remote:%d, total:%d array_length:%d",
			static_cast<int32_t>(ids.size()), truncate_for_log(joined), page, reply_page, pages, static_cast<int32_t>(count)));
	// Only a reply for the page asked for moves on, so a back end that
	// repeats a page cannot keep the fetch going for ever.
	if (reply_page < pages && reply_page == page)
		return fetch_blocked_tracks(step, reply_page + 1, std::move(collected));
	return assign_fetched_blocked_tracks(std::move(collected));
}

// Keeps the pending entries, drops the rest and adds the fetched ones, so an empty list leaves
// just the pending entries.
ret_t qarn_blocked_track::assign_fetched_blocked_tracks(std::vector<blocked_entry> fetched)
{
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_string(fmt::sprintf("assign remote fetched %d tracks", static_cast<int32_t>(fetched.size())));
	const size_t before = entries.size();
	// Changes made on the device and not yet confirmed outrank the list.
	std::erase_if(entries, [](const blocked_entry &entry) { return !entry.has(ENTRY_PENDING_REPORT); });
	entries.reserve(entries.size() + fetched.size());
	index.reserve(entries.size() + fetched.size());
	// Erasing shifts positions: when the first of three entries goes, the second moves from 1 to
	// 0. find_entry below needs the index to match again.
	rebuild_index();
	for (blocked_entry &entry : fetched) {
		const blocked_entry *stored = find_entry(entry.track_id);
		if (stored != nullptr && stored->has(ENTRY_PENDING_REPORT))
			continue;
		upsert_entry(std::move(entry));
	}
	// Fired once, after the whole list is in place; a failure here is logged and does not fail the
	// fetch.
	QARN_LOG_FAILURE(app->fire_event_no_data(BLOCKED_TRACKS_UPDATED, qarn_now(), QARN_FFL), LOG_CORVO,
		     log_severity::ERROR);
	// Moving entries out does not shrink fetched, so its size is still the number received,
	// including those skipped for a pending change.
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_string(fmt::sprintf("assign remote fetched %d tracks and we had %d; and now we have %d "
					    "blocked tracks.",
					    static_cast<int32_t>(fetched.size()), static_cast<int32_t>(before),
					    static_cast<int32_t>(entries.size())));
	return {};
}

} // namespace qarn
