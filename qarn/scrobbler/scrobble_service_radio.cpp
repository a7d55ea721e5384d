/*
 * Turns one played entry into an HTTPS request to the radio host and translates the outcome for
 * the scrobbler. is_ready_to_scrobble() has to come back empty first, because scrobble() uses the
 * session, soundzone and requests peers without testing them. scrobble() then gives the entry its
 * id, builds the body and hangs the request under the caller's promise, after a session save when
 * the id is new. When the request ends, scrobble_track_done() sorts the result and calls done.
 * That callback holds this, so the service must outlive its open reports.
 */
#include "qarn/scrobbler/scrobble_service_radio.h"

#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/request/request.h"
#include "qarn/request/request_handle_base.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/service_host_set.h"
#include "qarn/service_hosts.h"
#include "qarn/util/base64.h"
#include "qarn/util/promise.h"
#include "util/json.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <json-c/json.h>

#include <memory>

namespace qarn {
namespace {

// One generator for the process, seeded from the system's random source so
// that ids differ between runs and devices even when the clock does not.
std::mt19937 &scrobble_id_generator()
{
	// Built once, on the first call, from eight draws of the random source. Drawing from the
	// generator is not guarded by a lock; it relies on the callers staying on the application
	// loop.
	static std::mt19937 generator = [] {
		std::random_device source;
		std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
		return std::mt19937(seed);
	}();
	return generator;
}

// json-c stands for JSON null with a null pointer, hence the word null. The text json-c returns
// belongs to the object, so it is copied into a string.
std::string pretty_or_null(json_object *value)
{
	return value != nullptr ? json_object_to_json_string_ext(value, JSON_C_TO_STRING_PRETTY) : "null";
}

} // namespace

// Shifting, rather than copying memory, makes the byte order the same on every CPU: hash
// 0x11223344 is stored as 44 33 22 11. Nine bytes are three full Base64 groups, so no padding is
// needed.
std::string make_scrobble_id(uint32_t timeline_hash, uint32_t random)
{
	std::string bytes(9, '\0');
	for (int i = 0; i < 4; ++i) {
		bytes[static_cast<size_t>(i)] = static_cast<char>((timeline_hash >> (8 * i)) & 0xFF);
		bytes[static_cast<size_t>(4 + i)] = static_cast<char>((random >> (8 * i)) & 0xFF);
	}
	bytes[8] = 'a';
	return base64_encode(bytes, 1);
}

qarn_scrobble_service_radio::qarn_scrobble_service_radio(radio_scrobble_peers peers) : peers_(peers) {}

bool qarn_scrobble_service_radio::handles_entry(const qarn_timeline_entry &entry) const
{
	return has_radio_data(entry);
}

ret_t qarn_scrobble_service_radio::is_ready_to_scrobble()
{
	if (peers_.auth == nullptr || !peers_.auth->is_paired())
		return QARN_RET(FAIL_UNAVAILABLE, "Not paired");
	const std::optional<std::string> token = peers_.auth->get_qarn_access_token();
	if (!token || token->empty())
		return QARN_RET(FAIL_MISS_DATA, "Cannot scrobble without an access_token");
	if (peers_.session == nullptr || peers_.soundzone == nullptr || peers_.requests == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "Scrobbled-tracks service not set up");
	return {};
}

ret_t qarn_scrobble_service_radio::add_scrobble_id(qarn_timeline_entry &entry, bool &added)
{
	added = false;
	radio_data *id = get_radio_data(entry);
	if (id == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "No radio data in entry");
	// An id from an earlier try is kept, so a retry repeats it; added stays false and scrobble()
	// sends without another save.
	if (!id->empty())
		return {};
	*id = make_scrobble_id(entry.timeline_hash, scrobble_id_generator()());
	added = true;
	return {};
}

ret_t qarn_scrobble_service_radio::scrobble(scrobble_context context, qarn_promise *promise, scrobble_done_fn done)
{
	using enum timeline_flag;
	if (context.entry == nullptr)
		return QARN_RET(FAIL_PARAM, "'entry' can't be nullptr");
	qarn_timeline_entry &entry = *context.entry;
	// An entry neither played nor skipped by the user is closed without a request. done is not
	// called, so the flags are set here; ScrobbledFail makes the scrobbler's later runs pass the
	// entry by.
	if (!entry.has_any_flags(Played | SkippedByUser)) {
		entry.clear_flags(ScrobblePending);
		entry.set_flags(ScrobbledFail);
		peers_.session->mark_dirty("timeline entry flags updated");
		QARN_LOG(LOG_TIMELINE, log_severity::WARN)
			.append_cstr("Will not scrobble entry that hasn't been played")
			.append_cstr(" track id: ")
			.append_kv({"track_id", std::string(entry.track_id.view())});
		return {};
	}
	bool new_id = false;
	if (ret_t ret = add_scrobble_id(entry, new_id))
		return ret;
	nlohmann::json body;
	const qarn_config &config = peers_.session->get_config();
	// Needs the id from the step above, since the body carries it.
	if (ret_t ret = entry_to_scrobbled_tracks_json(
		    &entry, context.is_queued,
		    {config.get_string("platform", nullptr), peers_.session->get_corvo_build()}, body))
		return ret;

	auto request = std::make_shared<qarn_request_qarn>();
	qarn_request_data &req = request->req;
	// The zone id is the back end's text: escaped, it cannot reach another
	// resource.
	req.url = http::url(get_host_url(config, HOST_RADIO) +
			    fmt::sprintf(PATH, percent_encode(peers_.soundzone->get_soundzone_id())));
	// Tested before a step exists, so a refusal returns without calling done, and the scrobbler
	// puts the entry back to pending itself.
	if (req.url.scheme != "https" || !config_service_hosts(config).is_service_host(req.url.host))
		return QARN_RET(FAIL_PARAM, "Credentials go only to the back end's own hosts over https, not to '%s'",
				req.url.to_string());
	req.host_kind = HOST_RADIO;
	// The pattern with its placeholder, not the path with the zone id filled in.
	req.path_pattern = PATH;
	req.timeout = TIMEOUT;
	// nlohmann throws when it writes out a string that is not valid UTF-8. The same entry would
	// fail again, so the code returned is one that is_final_scrobble_failure() counts as final.
	try {
		req.request_json = nlohmann_to_json_c(body);
	} catch (const nlohmann::json::exception &e) {
		return QARN_RET(FAIL_BAD_DATA, "Scrobble body is not valid UTF-8: %s", e.what());
	}
	req.flags |= REQUEST_FLAG_JSON;

	// The callback shares ownership of the request, so the response is still there when
	// scrobble_track_done() reads it. done is moved in and must not be used below.
	auto *step = new qarn_promise_fnc_child(
		promise,
		[this, request, done = std::move(done)](qarn_promise *, ret_t result) {
			return scrobble_track_done(result, *request, done);
		},
		QARN_FFL);
	// An id that was there before needs no save first, and without a save function there is
	// nothing to wait for.
	if (!new_id || !peers_.save_session) {
		step->resolve(peers_.requests->perform_promise(request, step, QARN_FFL));
		return {};
	}
	// Every retry, also after a stop, must carry the same id: the report
	// goes out once the id is in the session file.
	auto *saved = new qarn_promise_fnc_child(
		step,
		[requests = peers_.requests, request](qarn_promise *self, ret_t result) {
			return result ? result : requests->perform_promise(request, self, QARN_FFL);
		},
		QARN_FFL);
	// A failed save skips the request, and its result goes on to the outer step. saved was created
	// before step is resolved, so step waits for it.
	saved->resolve(peers_.save_session(saved));
	step->resolve({});
	return {};
}

ret_t qarn_scrobble_service_radio::scrobble_track_done(const ret_t &result, const qarn_request &request,
						       const scrobble_done_fn &done) const
{
	// The list of ids is empty in each call of done here: this service reports the entry as a
	// whole, and the scrobbler then leaves the entry's playback events alone.
	if (!result)
		return done({}, {});
	const int32_t code = request.resp.resp_code;
	// Without a response the network's code is the outcome: an outage is
	// the network's trouble, which its own checks report, not a failed run.
	if (code < 1)
		return done(result, {});
	ret_t failure = ret_chain_copy(result, QARN_RET(FAIL, "Scrobble request failed with code %i", code));
	// These two answers become FAIL_BAD_DATA below, which ends the retries: a 409 is final, while
	// a 503 keeps the request's own result in its chain.
	const bool refused = code == 400 || code == 409;
	if (refused)
		failure = QARN_RET(FAIL_BAD_DATA, "Scrobble request failed with bad data");
	QARN_LOG(LOG_TIMELINE, refused ? log_severity::WARN : log_severity::INFO)
		.append_cstr("Failed to scrobble track (resp=")
		.append_kv({"response_code", code})
		.append_cstr("), response: '")
		.append_kv({"response", truncate_for_log(request.resp.response_buf)})
		.append_cstr("', request: '")
		.append_kv({"json", pretty_or_null(request.req.request_json.get())})
		.append_cstr("'");
	return done(failure, {});
}

time_point_ns qarn_scrobble_service_radio::reports_pass_at(time_point_ns now)
{
	// Without a breaker or session no limit can be read; returning now tells the scrobbler not to
	// hold the service.
	if (peers_.breaker == nullptr || peers_.session == nullptr)
		return now;
	return host_requests_pass_at(*peers_.breaker, peers_.session->get_config(), HOST_RADIO, now);
}

ret_t qarn_scrobble_service_radio::report_orphaned_events(const qarn_playback_event_container &, qarn_promise *,
							   orphans_done_fn)
{
	// On this code the scrobbler sets the events back to pending and offers them to its next
	// service.
	return QARN_RET(FAIL_UNSUPPORTED, "Reporting orphaned events is not supported by the radio scrobble service");
}

} // namespace qarn
