// The monitor's connectivity checks: the service hosts, the content network,
// the proxy path and the interface addresses.

#include "qarn/config.h"
#include "qarn/health/monitor.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/request/service_host_set.h"
#include "qarn/service_hosts.h"
#include "qarn/util/promise.h"
#include "util/json.h"
#include "util/string.h"

#include <json-c/json_object.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace qarn {
namespace {

// The content service's checks run side by side in the request layer's
// reserve for network checks; a reply asking for more is cut to what that
// reserve holds beside the service, content and proxy looks.
constexpr size_t MAX_CDN_CHECKS = qarn_request_manager::NETWORK_CHECK_SLOTS - 4;

bool is_2xx(int32_t code)
{
	return code >= 200 && code <= 299;
}

// The parts every check's record carries: the URL, the time taken and the
// outcome.
void append_outcome(log_builder &record, const qarn_request &request, const ret_t &result)
{
	record.append_kv({"request_urls", request.req.url.to_string()})
		.append_cstr(", resp_time: ")
		.append_kv({"response_time", static_cast<double>(request.resp.time_taken) / 1e9})
		.append_cstr(", response: ")
		.append_kv({"response", ret_to_string(result)});
}

void log_success(const char *text, const qarn_request &request, const ret_t &result)
{
	QARN_LOG(LOG_MONITOR, log_severity::INFO).append_cstr(text).append_function([&](log_builder &record) {
		append_outcome(record, request, result);
	});
}

// The failure record; more appends what the check adds to it.
void log_failed(const char *text, const qarn_request &request, const ret_t &result,
		const std::function<void(log_builder &)> &more = {})
{
	QARN_LOG(LOG_MONITOR, log_severity::WARN).append_cstr(text).append_function([&](log_builder &record) {
		append_outcome(record, request, result);
		if (more)
			more(record);
	});
}

// "127.x", "::1" and the loopback interface say nothing of the network.
bool is_loopback_address(const std::string &line)
{
	// Splits "name: address" at the first colon followed by a blank, so "eth0: ::1" gives "eth0"
	// and "::1" although the address itself holds colons. A line without that separator is taken
	// whole as both name and address, since substr with npos runs to the end.
	const size_t colon = line.find(": ");
	const std::string name = line.substr(0, colon);
	const std::string address = colon == std::string::npos ? line : line.substr(colon + 2);
	return name == "lo" || address.rfind("127.", 0) == 0 || address == "::1";
}

// The reply's body as JSON; discarded when it is none, or nested too deep.
nlohmann::json reply_json(const qarn_request &request)
{
	return nlohmann_parse(request.resp.response_buf, false);
}

// A missing key and a value of another type both read as empty text, so callers need no type
// check: a numeric "method" ends up refused as an unknown method instead of throwing.
std::string text_member(const nlohmann::json &object, const char *key)
{
	const auto found = object.find(key);
	return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string lower(std::string text)
{
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

} // namespace

// request_service walks this table from the last row to the first, so HOST_CONTENT is asked first
// and HOST_AUTH last; moving a row changes which hosts go unasked after a failure.
const qarn_monitor::endpoint qarn_monitor::service_endpoints_[6] = {
	{HOST_AUTH, "/"},
	{HOST_RADIO, "/"},
	{HOST_BUILD, "/"},
	{HOST_WS, "/.well-known/status"},
	{HOST_API, "/.well-known/status"},
	{HOST_CONTENT, "/.well-known/status"},
};

qarn_request_monitor::qarn_request_monitor(const http::url &url)
{
	req.url = url;
	req.host_kind = HOST_PROMETHEUS;
	// A check of the network: it never waits behind the catalogue.
	req.flags |= REQUEST_FLAG_NO_STATUS_REPORT | REQUEST_FLAG_NETWORK_CHECK;
}

ret_t qarn_monitor::check_services(qarn_promise *promise)
{
	if (peers_.requests == nullptr || peers_.session == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "The monitor has no request manager");
	auto *final_step = new qarn_promise_fnc_child(
		promise, [this](qarn_promise *, ret_t result) { return services_done(result); }, QARN_FFL);
	// The last endpoint first, each next one only after the one before it.
	final_step->resolve(request_service(final_step, std::size(service_endpoints_) - 1));
	return {};
}

// Asks one endpoint and, from its callback, the next lower index, hanging that step under the
// current one. The chain goes on only after a 2xx status with no failure: if index 3 fails, 2, 1
// and 0 are not asked in this run.
ret_t qarn_monitor::request_service(qarn_promise *parent, size_t index)
{
	const endpoint &target = service_endpoints_[index];
	http::url url(get_host_url(peers_.session->get_config(), static_cast<host_t>(target.host_kind)));
	url.path = target.path;
	auto request = std::make_shared<qarn_request_monitor>(url);
	request->req.path_pattern = target.path;
	auto *step = new qarn_promise_fnc_child(
		parent,
		[this, request, index](qarn_promise *self, ret_t result) -> ret_t {
			// The status is tested before the result: a 503 takes the failure branch even when the
			// exchange itself succeeded.
			if (!is_2xx(request->resp.resp_code)) {
				log_failed("Failed to GET: '", *request, result, [this](log_builder &record) {
					record.append_cstr(", retries: ").append_string(std::to_string(service_failures_));
				});
				const std::string url_text = request->req.url.to_string();
				const std::string outcome = ret_to_string(result);
				return ret_chain(result, QARN_RET(T_FAIL_MONITOR, "Failed to GET: %s, response: %s",
								  url_text.c_str(), outcome.c_str()));
			}
			log_success("GET OK: ", *request, result);
			// A ret_t is true when it holds a failure, so a 2xx reply with a failed result ends
			// the chain too. Index 0 has to stop here, as index - 1 would wrap round in the
			// unsigned type.
			if (result || index == 0)
				return result;
			return request_service(self, index - 1);
		},
		QARN_FFL);
	step->resolve(peers_.requests->perform_promise(request, step, QARN_FFL));
	return {};
}

// Reports only failures that repeat. Two failed runs in a row are just counted, 1 and 2; the third
// sets the device error and puts the counter back to 0, so with no success between them the next
// report comes at the sixth. One good run clears both the counter and the error.
ret_t qarn_monitor::services_done(const ret_t &result)
{
	if (!result) {
		service_failures_ = 0;
		clear_error(DEVICE_ERROR_PING_TESSELMARK, "");
		return result;
	}
	if (++service_failures_ <= 2)
		return result;
	service_failures_ = 0;
	if (peers_.errors != nullptr)
		QARN_LOG_FAILURE(peers_.errors->set_error(DEVICE_ERROR_PING_TESSELMARK, "Failed to connect to QARN"),
				 LOG_CORVO, log_severity::ERROR);
	return result;
}

// Works in two stages: the content host is asked for a list of checks, then start_cdn_checks sends
// the listed requests. cdn_done hangs on final_step, above the list request, so it judges the run
// as a whole.
ret_t qarn_monitor::check_cdn(qarn_promise *promise)
{
	if (peers_.requests == nullptr || peers_.session == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "The monitor has no request manager");
	const char *path = "/.well-known/connectivity";
	auto request = std::make_shared<qarn_request_monitor>(
		http::url(get_host_url(peers_.session->get_config(), HOST_CONTENT) + path));
	request->req.path_pattern = path;
	auto *final_step = new qarn_promise_fnc_sibling(
		promise, [this](qarn_promise *, ret_t result) { return cdn_done(result); }, QARN_FFL);
	auto *step = new qarn_promise_fnc_child(
		final_step,
		[this, request](qarn_promise *self, ret_t result) -> ret_t {
			if (!is_2xx(request->resp.resp_code)) {
				log_failed("Failed to GET: '", *request, result, [this](log_builder &record) {
					record.append_cstr(", retries: ").append_string(std::to_string(cdn_failures_));
				});
				return ret_chain(result, QARN_RET(FAIL_REQUEST, ""));
			}
			log_success("GET OK: ", *request, result);
			return ret_chain(start_cdn_checks(self, *request), std::move(result));
		},
		QARN_FFL);
	step->resolve(peers_.requests->perform_promise(request, step, QARN_FFL));
	final_step->resolve({});
	return {};
}

// Expects an object whose "checks" array holds objects with "url", "method" and "expected_status".
// A check that names no usable method or host is skipped and noted, and the others still run.
ret_t qarn_monitor::start_cdn_checks(qarn_promise *step, const qarn_request &reply)
{
	const nlohmann::json body = reply_json(reply);
	const auto checks = body.is_object() ? body.find("checks") : body.end();
	// The iterator is read last, after the tests for an object and for end(). A reply without a
	// list counts as nothing to check, not as a failure.
	if (!body.is_object() || checks == body.end() || !checks->is_array())
		return {};
	const config_service_hosts hosts(peers_.session->get_config());
	// However many checks the reply refuses, they make one record.
	std::string refused;
	size_t started = 0;
	// Stops adding once the text is past the log limit, so a long list of refused checks cannot
	// grow it without bound; the last addition may overshoot and is cut when the record is
	// written.
	const auto refuse = [&refused](const std::string &why) {
		if (refused.size() > LOG_TEXT_MAX_BYTES)
			return;
		refused += refused.empty() ? why : "; " + why;
	};
	for (const nlohmann::json &check : *checks) {
		if (!check.is_object())
			continue;
		const std::string url_text = text_member(check, "url");
		const std::string method = lower(text_member(check, "method"));
		// Without an integer expected_status the value is -1, which no HTTP status line yields, so
		// such a check cannot pass on a reply; "200" as a string is treated like a missing one.
		const int64_t expected = check.contains("expected_status") && check["expected_status"].is_number_integer()
						 ? check["expected_status"].get<int64_t>()
						 : -1;
		if (method != "get" && method != "put" && method != "post") {
			refuse(fmt::sprintf("Unknown method '%s' requested, will not make request to '%s'",
					    truncate_for_log(method), truncate_for_log(url_text)));
			continue;
		}
		const http::url url(url_text);
		// The reply may only send the device to the service's own hosts:
		// never into the shop's network.
		if (url.scheme != "https" || !hosts.is_service_host(url.host)) {
			refuse(fmt::sprintf("Not a service URL, will not make request to '%s'", truncate_for_log(url_text)));
			continue;
		}
		// Only started checks count towards the limit; refused ones before this point use up no
		// slot.
		if (started == MAX_CDN_CHECKS) {
			refuse(fmt::sprintf("More than %zu checks, will not make request to '%s'", MAX_CDN_CHECKS,
					    truncate_for_log(url_text)));
			continue;
		}
		++started;
		auto request = std::make_shared<qarn_request_monitor>(url);
		// PUT and POST carry an empty JSON object as body. REQUEST_FLAG_JSON alone stands for
		// POST, and PUT needs the extra flag.
		if (method != "get") {
			request->req.request_json = json_ptr{json_object_new_object()};
			request->req.flags |= REQUEST_FLAG_JSON;
			if (method == "put")
				request->req.flags |= REQUEST_FLAG_PUT;
		}
		auto *sibling = new qarn_promise_fnc_sibling(
			step,
			[request, expected](qarn_promise *, ret_t result) -> ret_t {
				// The exact status decides, whatever it is: with 404 expected, a 404 passes and
				// its result is dropped, while a 200 fails.
				if (request->resp.resp_code == expected) {
					log_success("Request OK: ", *request, result);
					return {};
				}
				log_failed("Failed request: '", *request, result);
				return ret_chain(result, QARN_RET(FAIL, ""));
			},
			QARN_FFL);
		sibling->resolve(peers_.requests->perform_promise(request, sibling, QARN_FFL));
	}
	// Refused checks are logged but do not fail the run.
	if (!refused.empty())
		QARN_LOG(LOG_MONITOR, log_severity::WARN).append_string(truncate_for_log(refused));
	return {};
}

// Counts failed runs in a row as services_done does, but only a good run resets the counter. The
// CDN error is therefore set at the third failure and again at each one after it.
ret_t qarn_monitor::cdn_done(const ret_t &result)
{
	if (!result) {
		QARN_LOG(LOG_MONITOR, log_severity::INFO).append_cstr("All CDN checks passed");
		cdn_failures_ = 0;
		clear_error(DEVICE_ERROR_PING_CDN, "");
		clear_error(DEVICE_ERROR_PING_DNS, "");
		return result;
	}
	QARN_LOG(LOG_MONITOR, log_severity::WARN)
		.append_cstr("Failed to pass all CDN checks. ")
		.append_cstr("retry: ")
		.append_kv({"retries", cdn_failures_})
		.append_cstr("response: ")
		.append_kv({"response", ret_to_string(result)});
	if (++cdn_failures_ <= 2)
		return result;
	// A connection failure takes precedence over a timeout when the result carries both codes. The
	// DNS error is set beside this one, not in place of it.
	set_error(DEVICE_ERROR_PING_CDN, ret_has_code(result, FAIL_CONNECT)   ? "Connection failure"
					 : ret_has_code(result, FAIL_TIMEOUT) ? "Timeout"
									      : "Failed to connect to CDN");
	if (ret_has_code(result, DNS_ERROR) || ret_has_code(result, DNS_DOES_NOT_EXIST))
		set_error(DEVICE_ERROR_PING_DNS, "DNS problem");
	return result;
}

ret_t qarn_monitor::check_proxy(qarn_promise *promise)
{
	if (peers_.requests == nullptr || peers_.session == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "The monitor has no request manager");
	const qarn_config &config = peers_.session->get_config();
	const std::string base =
		platform_.connectivity_url.empty() ? connectivity_service_url() : platform_.connectivity_url;
	auto request = std::make_shared<qarn_request_monitor>(http::url(base + "/check-proxy"));
	request->req.path_pattern = "/check-proxy";
	request->req.set_header("X-Tesselmark-DeviceID", config.get_string("device_id", nullptr));
	request->req.set_header("X-Tesselmark-Player-Version", config.get_string("corvo_version", "version", nullptr));
	auto *step = new qarn_promise_fnc_child(
		promise, [this, request](qarn_promise *, ret_t result) { return proxy_done(*request, result); },
		QARN_FFL);
	step->resolve(peers_.requests->perform_promise(request, step, QARN_FFL));
	return {};
}

// Unlike the service checks this one accepts only 200, so a 204 counts as a failure, and it sets
// the error at the first failure without counting retries. The body of a failed reply is then read
// for suspect_headers, and each finding sets the same error code again with a more exact text.
ret_t qarn_monitor::proxy_done(const qarn_request &request, const ret_t &result)
{
	if (request.resp.resp_code == 200) {
		log_success("GET OK: '", request, result);
		proxy_ok_ = 1;
	} else {
		log_failed("Failed to GET: '", request, result, [](log_builder &record) {
			record.append_cstr(", http_type ").append_kv({"http_type", "https"});
		});
		proxy_ok_ = 0;
	}
	if (proxy_ok_ == 1) {
		clear_error(DEVICE_ERROR_PING_CERT, "OK, https: 1");
		return {};
	}
	// proxy_ok_ is 0 on this path, so the text ends in "https: 0". It is set first so that a reply
	// whose body is not a JSON object still leaves an error.
	set_error(DEVICE_ERROR_PING_CERT, fmt::sprintf("Failed to reach test proxy, https: %d", proxy_ok_));
	const nlohmann::json body = reply_json(request);
	if (!body.is_object())
		return QARN_RET(FAIL_MISS_DATA, "Failed to reach test proxy");
	const auto suspect = body.find("suspect_headers");
	if (suspect == body.end()) {
		set_error(DEVICE_ERROR_PING_CERT, "No suspect_headers in json");
		return QARN_RET(FAIL_MISS_DATA, "No suspect_headers in json!");
	}
	// The reply's own text, cut: it goes into the result and the record.
	const std::string text =
		truncate_for_log(suspect->is_string() ? suspect->get_ref<const std::string &>() : json_dump_for_log(*suspect));
	if (text.empty()) {
		set_error(DEVICE_ERROR_PING_CERT, "No headers in json");
		return QARN_RET(FAIL_MISS_DATA, "No headers in json!");
	}
	set_error(DEVICE_ERROR_PING_CERT, "HTTPS Invalid proxy detected");
	QARN_LOG(LOG_MONITOR, log_severity::WARN)
		.append_cstr("Invalid proxy detected: '")
		.append_kv({"json", json_dump_for_log(*suspect)})
		.append_cstr(", http_type ")
		.append_kv({"http_type", "https"});
	return QARN_RET(T_FAIL_MONITOR, "Invalid proxy detected: %s", text.c_str());
}

void qarn_monitor::check_addresses()
{
	// The text doubles as the test: it stays empty when there are no interfaces or only loopback
	// ones, and otherwise holds the remaining lines for the cleared error.
	std::string text;
	for (const std::string &line : platform_.interface_addresses())
		if (!is_loopback_address(line))
			text += line + "\n";
	if (!text.empty())
		clear_error(DEVICE_ERROR_VALID_IP, text);
	else
		set_error(DEVICE_ERROR_VALID_IP, "Failed validating IP: ");
}

} // namespace qarn
