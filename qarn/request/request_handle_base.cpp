/*
 * Drives one HTTP request from its record to its completion callback, over a transport reached
 * through reset(), setUrl(), prepare() and pump(). perform() looks at the rate-limit errors, then
 * prepare_request() moves the record from IDLE to RUNNING, builds headers and body and hands them
 * to the transport. Reply bytes come in through dataCallback(). completeCallback() has
 * on_complete() judge the outcome, which either ends the request or sends the next redirect hop
 * through prepare_request() again. Failures feed the circuit breaker and the device's rate-limit
 * errors, which later requests consult before they are sent.
 */
#include "qarn/request/request_handle_base.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/request/graphql_errors.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/request/service_host_set.h"
#include "qarn/service_hosts.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/time_parse.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cctype>
#include <cmath>
#include <random>

namespace qarn {
namespace {

// Counts the hops after the first URL. resp.redirects holds the first URL as well, so it has 6
// entries after five redirects, and the sixth redirect is refused (6 > 5).
constexpr int MAX_REDIRECTS = 5;
constexpr duration_ns RATE_LIMIT_LOG_INTERVAL = 60 * NS_PER_SEC;
constexpr duration_ns CIRCUIT_BREAKER_ERROR_TIME = 600 * NS_PER_SEC;
// Server times outside these bounds are broken headers, not clocks.
constexpr time_point_ns SANE_TIME_MIN = 1577836800LL * NS_PER_SEC; // 2020-01-01
constexpr time_point_ns SANE_TIME_MAX = 4102444800LL * NS_PER_SEC; // 2100-01-01

// Steady-clock time of the last rate-limit warning, 0 before the first. Both host kinds share it,
// so a warning for the content host also silences the one for the api host for 60 seconds.
std::atomic<time_point_ns> last_rate_limit_log{0};

// Both ends are possible results. Each thread seeds an engine of its own once, so no lock is
// needed. The callers use it as a fallback wait, and the spread keeps players that were limited
// together from returning together.
int64_t random_minutes(int64_t low, int64_t high)
{
	thread_local std::mt19937_64 engine{std::random_device{}()};
	return std::uniform_int_distribution<int64_t>(low, high)(engine);
}

bool has_flag(const qarn_request &r, uint32_t flag) noexcept
{
	return (r.req.flags & flag) != 0;
}

// True only for a body that will be sent: the JSON flag without request_json, or the file flag
// without a file name, makes no body. request_json without its flag is ignored too.
bool has_body(const qarn_request_data &req)
{
	return !req.request_buf.empty() || ((req.flags & REQUEST_FLAG_JSON) && req.request_json) ||
	       ((req.flags & REQUEST_FLAG_FILE_BODY) && !req.request_file.empty());
}

// The method a request's body and flags make.
std::string request_verb(const qarn_request_data &req)
{
	// Later tests win: DELETE over HEAD, HEAD over PUT and POST. The PUT flag alone makes no PUT;
	// without a body the request stays a GET.
	std::string verb = "GET";
	if (has_body(req))
		verb = (req.flags & REQUEST_FLAG_PUT) ? "PUT" : "POST";
	if (req.flags & REQUEST_FLAG_HEAD)
		verb = "HEAD";
	if (req.flags & REQUEST_FLAG_DELETE)
		verb = "DELETE";
	return verb;
}

// Credentials never travel in the clear.
ret_t refuse_credentials_in_clear(const qarn_request_data &req)
{
	if (req.url.scheme == "https")
		return {};
	// An empty credential header is let through because prepare_request() does not send headers
	// without a value.
	for (const auto &[name, value] : req.headers)
		if (is_credential_header(name) && !value.empty())
			return QARN_RET(FAIL_ACCESS_DENIED, "Credentials are not sent over plain '%s' (url: %s)",
					req.url.scheme, req.url.to_string());
	return {};
}

// The failures a host may have had in one window ("1min", "10min") before
// its requests are denied. The built-in configuration holds the defaults; a
// setting that is no positive count (0, negative, a text) reads as the
// built-in value, so no bad setting denies every request to the host.
int32_t error_limit(const qarn_config &cfg, const char *window)
{
	const int32_t set = cfg.get_int("request", "max_errors_per_host", window, nullptr);
	if (set > 0)
		return set;
	const json_ptr builtin = cfg.get_level_json(config_level::DEFAULT);
	const int32_t limit =
		json_get_int(json_get_object(json_get_object(builtin.get(), "request"), "max_errors_per_host"), window, 0);
	// With no positive value in either place the limit is INT32_MAX, which in practice lets the
	// host's requests pass.
	return limit > 0 ? limit : INT32_MAX;
}

} // namespace

// Both windows must be below their limits, so the later time counts: if the 1-minute window clears
// in 20 seconds and the 10-minute one in 300, requests pass after 300. The limits are those that
// check_circuit_breaker() applies.
time_point_ns host_requests_pass_at(qarn_circuit_breaker_interface &breaker, const qarn_config &config,
				    int32_t host_kind, time_point_ns now)
{
	return std::max(breaker.below_at(now, host_kind, WINDOW_1MIN, error_limit(config, "1min")),
			breaker.below_at(now, host_kind, WINDOW_10MIN, error_limit(config, "10min")));
}

namespace {

// Failures of the way to the server, which say the host is unwell; a refusal
// of the request itself (other 4xx, a consumer's abort) says nothing of it.
constexpr ret_code_t transport_failure_codes[] = {
	FAIL_CONNECT, FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST, DNS_ERROR,	FAIL_TIMEOUT,
	FAIL_SOCKET_ERROR, FAIL_END_OF_FILE, FAIL_SSL_ERROR, FAIL_PARSE_ERROR,
};

bool holds_line_break(std::string_view text) noexcept
{
	// The view is given its length of 3 because a plain literal would end at the NUL and leave NUL
	// bytes undetected.
	return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What goes into the request head verbatim must not end a line there: a CR
// or LF would let the text add headers or a second request.
ret_t check_head_texts(const qarn_request_data &req)
{
	if (holds_line_break(req.url.host) || holds_line_break(req.url.path) || holds_line_break(req.url.query))
		return QARN_RET(FAIL_PARAM, "Line break in the URL of a request to '%s'", req.url.to_string());
	for (const auto &[name, value] : req.headers) {
		// A colon or blank inside a name would move the border between name and value, so "A: b"
		// is refused as a name.
		if (name.empty() || holds_line_break(name) || name.find_first_of(": \t") != std::string::npos)
			return QARN_RET(FAIL_PARAM, "Invalid header name in a request to '%s'", req.url.to_string());
		// The value may be a credential: it is not quoted.
		if (holds_line_break(value))
			return QARN_RET(FAIL_PARAM, "Line break in the value of header '%s' (url: %s)", name,
					req.url.to_string());
	}
	return {};
}

// Headers a server may ask a redirected hop to carry: only end-to-end ones
// that change neither the framing of the message, nor where it goes, nor
// whose credentials it bears.
bool redirect_header_allowed(std::string_view name) noexcept
{
	static constexpr std::string_view refused[] = {
		"host",		"cookie",	 "content-length", "transfer-encoding", "connection",
		"keep-alive",	"te",		 "trailer",	   "upgrade",		"expect",
		"forwarded",	"via",		 "max-forwards",	   "content-encoding",	"x-http-method-override",
		"x-method-override", "x-http-method",
	};
	if (name.empty() || is_credential_header(name))
		return false;
	// The cast matters: isalnum() is undefined for a negative char, which a byte above 127 can be.
	for (const char c : name)
		if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
			return false;
	const auto starts = [&](std::string_view prefix) {
		return name.size() >= prefix.size() && strncasecmp(name.data(), prefix.data(), prefix.size()) == 0;
	};
	if (starts("proxy-") || starts("x-forwarded-"))
		return false;
	// The lengths must be equal first, otherwise strncasecmp() would take "test" for "te". A
	// string_view need not end in a NUL, which rules out strcasecmp().
	for (std::string_view r : refused)
		if (name.size() == r.size() && strncasecmp(name.data(), r.data(), r.size()) == 0)
			return false;
	return true;
}

} // namespace

qarn_request_handle_base::qarn_request_handle_base(const request_context &context, qarn_select &loop,
						   request_ptr request)
	: context_(context), loop_(loop), request_(std::move(request))
{
}

qarn_request_handle_base::~qarn_request_handle_base() = default;

// Null without a collector, so callers test the pointer before they count anything.
qarn_metrics *qarn_request_handle_base::metrics() const
{
	return context_.metrics != nullptr ? &context_.metrics->get_metrics() : nullptr;
}

// The pattern, not the real path, labels the series, so ids inside paths do not each create a new
// one. follow_redirect() clears the pattern, and a redirected hop is therefore recorded as
// "<unknown>".
std::map<std::string, std::string> qarn_request_handle_base::timing_labels() const
{
	const qarn_request_data &req = request_->req;
	return {{"host", req.url.host},
		{"path_pattern", req.path_pattern.empty() ? std::string("<unknown>") : req.path_pattern},
		{"method", req.method},
		{"status", std::to_string(request_->resp.resp_code)}};
}

qarn_config *qarn_request_handle_base::config() const
{
	return context_.session != nullptr ? &context_.session->get_config() : nullptr;
}

json_ptr qarn_request_handle_base::to_json()
{
	json_ptr out = json_make_object();
	// json_object_object_add() takes over the reference, hence release(); a json_ptr that kept it
	// would free the object a second time.
	json_object_object_add(out.get(), "request", request_->to_json().release());
	return out;
}

void qarn_request_handle_base::perform()
{
	// A fresh record refused here was never started: time_started is still 0, and on_complete()
	// reports a time_taken of 0.
	if (ret_t refused = should_perform()) {
		completeCallback(refused);
		return;
	}
	ret_t prepared = prepare_request(false);
	if (!prepared)
		return;
	// A failure to prepare ends the request here, past on_complete() and count_error(), so it is
	// neither timed nor counted against its host.
	request_->resp.state = REQUEST_STATE_DONE;
	// Moved out and cleared before the call, so it cannot fire again, and what it captured is
	// freed when this method returns.
	request_completion_fn callback = std::move(request_->req.completion_callback);
	request_->req.completion_callback = nullptr;
	ret_t outcome = std::move(prepared);
	// outcome now holds what the callback returned. Without a callback it stays the preparation
	// error, which is then logged instead of being lost.
	if (callback)
		outcome = callback(request_, std::move(outcome));
	if (outcome)
		log_ret(outcome, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

ret_t qarn_request_handle_base::should_perform()
{
	// Only the api and content hosts have a device error for rate limiting.
	// check_circuit_breaker(), content_rate_limit() and graphql_judgement() set it, and this is
	// where the wait they chose takes effect.
	const int32_t kind = request_->req.host_kind;
	if ((kind != HOST_API && kind != HOST_CONTENT) || context_.errors == nullptr)
		return {};
	const int32_t code = kind == HOST_CONTENT ? DEVICE_ERROR_RATE_LIMITED_CDN : DEVICE_ERROR_RATE_LIMITED_API;
	if (!device_error_is_set(*context_.errors, code))
		return {};
	const char *name = kind == HOST_CONTENT ? "content" : "api";
	const time_point_ns now = steady_now();
	time_point_ns last = last_rate_limit_log.load();
	// When several threads see the same old time, the exchange lets one of them through, so the
	// warning appears once per interval. The refusal below is returned either way.
	if ((last == 0 || now - last >= RATE_LIMIT_LOG_INTERVAL) && last_rate_limit_log.compare_exchange_strong(last, now)) {
		QARN_LOG(LOG_REQUEST, log_severity::WARN)
			.append_string(std::string("Request to ") + name + " host is rate limited");
	}
	return QARN_RET(FAIL_RATE_LIMIT, "Request to %s is rate limited", name);
}

ret_t qarn_request_handle_base::set_authorization()
{
	qarn_request_data &req = request_->req;
	const int32_t mode = req.send_access_token;
	if (mode == AUTH_BEARER_REQUIRED || mode == AUTH_BEARER_IF_AVAILABLE) {
		std::optional<std::string> token =
			context_.auth != nullptr ? context_.auth->get_qarn_access_token() : std::nullopt;
		// Without a token the required mode fails the request before it is sent, while the
		// if-available mode goes on with no token attached.
		if (!token || token->empty()) {
			if (mode == AUTH_BEARER_REQUIRED)
				return QARN_RET(FAIL_MISS_DATA,
						"Trying to send qarn access_token with a request, but it's empty (url: %s)",
						req.url.to_string());
			return {};
		}
		req.set_header("Authorization", "Bearer " + *token);
		// The quotes stay empty: the record tells that a token was attached without showing it.
		QARN_LOG(LOG_REQUEST, log_severity::INFO)
			.append_cstr("REQUEST HEADER(qarn_oauth): '")
			.append_cstr("'");
	} else if (mode == AUTH_BASIC) {
		const std::string credential =
			config() != nullptr ? config()->get_string("request", "basic_credential", nullptr) : "";
		// Without a configured credential nothing is sent rather than an
		// empty "Basic " that the server would take as a failed login.
		if (credential.empty())
			return QARN_RET(FAIL_MISS_DATA, "No request.basic_credential configured (url: %s)",
					req.url.to_string());
		req.set_header("Authorization", "Basic " + credential);
	}
	return {};
}

ret_t qarn_request_handle_base::prepare_request(bool redirect)
{
	qarn_request_data &req = request_->req;
	qarn_response_data &resp = request_->resp;
	// A record is sent once; in this class only follow_redirect() puts the state back to IDLE, for
	// the next hop.
	if (resp.state != REQUEST_STATE_IDLE)
		return QARN_RET(FAIL, "Request is running or completed already");
	// Taken anew for each hop, so time_taken covers the last hop and not the whole chain.
	resp.time_started = qarn_now();
	resp.state = REQUEST_STATE_RUNNING;
	reset();
	response_body_.clear();
	setUrl(req.url);
	// The first entry is the original URL, so redirects_to_string() shows the chain from where the
	// request began.
	resp.redirects.push_back({req.url, getResponseHeaders()});
	// The callback runs after the new URL is in place and before the headers are built, so it can
	// still add headers or stop the hop by returning an error.
	if (redirect && req.redirect_callback)
		if (ret_t r = req.redirect_callback(request_))
			return r;

	count_request(redirect);
	// A later hop belongs to a request that has already passed the breaker and is not denied
	// halfway.
	if (!redirect)
		if (ret_t r = check_circuit_breaker())
			return r;

	req.method = request_verb(req);
	setTimeout(req.timeout);
	// Must come before the check for credentials in the clear, because set_authorization() adds
	// the Authorization header in here.
	if (ret_t r = set_request_headers())
		return r;
	if (ret_t r = refuse_credentials_in_clear(req))
		return r;
	if (ret_t r = prepare_body())
		return r;

	// Comes after set_request_headers() and prepare_body(), since both add headers whose values
	// come from the configuration, the modules or the request.
	if (ret_t r = check_head_texts(req))
		return r;
	// Headers with an empty value are not sent. set_request_headers() relies on this for the zone
	// headers, which are empty without a soundzone module.
	for (const auto &[name, value] : req.headers)
		if (!value.empty())
			setHeader(name, value);
	QARN_LOG(LOG_HTTP_CURL, log_severity::INFO).append_kv({"curl", curl_text()});
	return prepare();
}

void qarn_request_handle_base::count_request(bool redirect)
{
	qarn_metrics *metrics = this->metrics();
	if (metrics == nullptr)
		return;
	const qarn_request_data &req = request_->req;
	// Each hop counts in the series by method, but the host's own counter rises once per request.
	// The series goes by body and PUT flag alone, so a HEAD or DELETE without a body counts as
	// get. Requests that the breaker then denies are included.
	const http_method_series &methods = metrics->families().http_requests_total;
	(!has_body(req) ? methods.get : (req.flags & REQUEST_FLAG_PUT) ? methods.put : methods.post).Increment();
	if (!redirect)
		metrics->http_requests_counter(req.host_kind).Increment();
}

ret_t qarn_request_handle_base::check_circuit_breaker()
{
	const qarn_request_data &req = request_->req;
	// No failures are kept for kind 0; count_error() leaves it out as well.
	if (req.host_kind == 0 || context_.circuit_breaker == nullptr)
		return {};
	const time_point_ns now = qarn_now();
	const int64_t e1 = context_.circuit_breaker->sum(now, req.host_kind, WINDOW_1MIN);
	const int64_t e10 = context_.circuit_breaker->sum(now, req.host_kind, WINDOW_10MIN);
	const qarn_config *cfg = config();
	const int32_t limit1 = cfg != nullptr ? error_limit(*cfg, "1min") : INT32_MAX;
	const int32_t limit10 = cfg != nullptr ? error_limit(*cfg, "10min") : INT32_MAX;
	// The limit is the first count that denies: with a limit of 5 for one minute, 4 failures pass
	// and 5 do not. One window at its limit is enough.
	if (e1 < limit1 && e10 < limit10)
		return {};
	// For these two hosts the denial also becomes a device error of 600 seconds. While it is set,
	// should_perform() refuses their requests before this check is reached, even if the windows
	// have emptied meanwhile.
	if (context_.errors != nullptr && (req.host_kind == HOST_CONTENT || req.host_kind == HOST_API)) {
		const bool cdn = req.host_kind == HOST_CONTENT;
		if (ret_t set = context_.errors->do_set_error(
			    cdn ? DEVICE_ERROR_RATE_LIMITED_CDN : DEVICE_ERROR_RATE_LIMITED_API,
			    now + CIRCUIT_BREAKER_ERROR_TIME,
			    cdn ? "Circuit breaker rate limited CDN" : "Circuit breaker rate limited API"))
			log_ret(set, LOG_REQUEST, log_severity::ERROR, QARN_FFL);
	}
	QARN_LOG(LOG_REQUEST, log_severity::WARN)
		.append_kv({"message", std::string("Denying request since too many requests have "
						   "recently failed to host")})
		.append_cstr(" request url: ")
		.append_kv({"request_urls", req.url.to_string()})
		.append_cstr(", ")
		.append_cstr(" host: ")
		.append_kv({"host", req.url.host})
		.append_cstr(", ")
		.append_cstr(" errors 1m: ")
		.append_kv({"error_1min", e1})
		.append_cstr("/")
		.append_kv({"limit_1min", limit1})
		.append_cstr(", ")
		.append_cstr(" errors 10m: ")
		.append_kv({"error_10min", e10})
		.append_cstr("/")
		.append_kv({"limit_10min", limit10});
	return ret_chain(qarn_make_ret(FAIL_REQUEST, QARN_FFL),
			 QARN_RET(FAIL_RATE_LIMIT,
				  "Too many requests have recently failed to '%s', last 1 min: %lld "
				  "(limit %d), last 10 min: %lld (limit %d).",
				  req.url.host, static_cast<long long>(e1), limit1, static_cast<long long>(e10),
				  limit10));
}

ret_t qarn_request_handle_base::set_request_headers()
{
	qarn_request_data &req = request_->req;
	if (context_.session != nullptr)
		req.set_header("User-Agent", context_.session->get_user_agent());
	if (req.flags & REQUEST_FLAG_API_VERSION)
		req.set_header("X-API-Version", fmt::sprintf("%d", req.api_version));
	// An offset of 1000 asks for "bytes=1000-". current_offset starts at 1000 too, so that it
	// stays a position in the whole resource and not in the part received.
	if (req.request_offset != 0) {
		req.set_header("Range", fmt::sprintf("bytes=%d-", req.request_offset));
		request_->resp.current_offset = req.request_offset;
	}
	if (ret_t r = set_authorization())
		return r;
	if ((req.flags & REQUEST_FLAG_DEVICE_KEY) && context_.auth != nullptr) {
		const std::string device_id = context_.auth->get_device_id();
		if (!device_id.empty()) {
			req.set_header("X-Device-Id-0", device_id);
			req.set_header("X-Device-Key-0", "eth0");
		}
	}
	if (req.flags & REQUEST_FLAG_ZONE_IDENTITY) {
		qarn_soundzone_interface *zone = context_.soundzone;
		req.set_header("X-SoundZone-Id", zone != nullptr ? zone->get_soundzone_id() : "");
		req.set_header("X-Location-Id", zone != nullptr ? zone->get_location_id() : "");
		req.set_header("X-Account-Id", zone != nullptr ? zone->get_account_id() : "");
		req.set_header("X-Device-Id", zone != nullptr ? zone->get_device_id() : "");
	}
	if ((req.flags & REQUEST_FLAG_GZIP) && config() != nullptr && config()->get_bool("enable_gzip_encoding", nullptr))
		req.set_header("Accept-Encoding", "gzip");
	return {};
}

ret_t qarn_request_handle_base::prepare_body()
{
	qarn_request_data &req = request_->req;
	// The order is file, JSON, buffer. get_upload_chunk() must choose in the same order, or
	// Content-Length would describe other bytes than those sent.
	if ((req.flags & REQUEST_FLAG_FILE_BODY) && !req.request_file.empty()) {
		upload_file_ = std::make_unique<qarn_base_file>();
		if (ret_t r = upload_file_->open(req.request_file, qarn_file_mode::READ))
			return r;
		const int64_t size = upload_file_->get_size();
		// Upload offsets are int32_t, so a larger file could not be addressed to its end.
		if (size < 0 || size > INT32_MAX)
			return QARN_RET(FAIL_READ_FILE, "Unable to size upload file '%s'", req.request_file);
		upload_size_ = static_cast<uint32_t>(size);
		// -1 says that upload_buf_ holds no chunk yet; it equals no valid offset.
		upload_offset_ = -1;
		req.set_header("Content-Length", fmt::sprintf("%u", upload_size_));
	} else if ((req.flags & REQUEST_FLAG_JSON) && req.request_json) {
		const char *text = json_object_to_json_string_ext(req.request_json.get(), JSON_C_TO_STRING_PLAIN);
		if (text == nullptr)
			return QARN_RET(FAIL, "Unable to serialize post json");
		// json-c owns the text and may replace it when the object is serialised again, so it is
		// copied. The copy also keeps the bytes sent in step with the Content-Length set below.
		json_body_ = text;
		if (json_body_.empty())
			return QARN_RET(FAIL, "Empty post json");
		req.set_header("Content-Type", "application/json");
		req.set_header("Content-Length", fmt::sprintf("%u", static_cast<unsigned>(json_body_.size())));
	} else if (!req.request_buf.empty()) {
		QARN_LOG(LOG_REQUEST, log_severity::DEBUG).append_string("Body: '" + req.request_buf + "'");
		req.set_header("Content-Length", fmt::sprintf("%u", static_cast<unsigned>(req.request_buf.size())));
		req.set_header("Content-Type", req.request_buf_content_type);
	}
	return {};
}

std::string qarn_request_handle_base::curl_text() const
{
	const qarn_request_data &req = request_->req;
	std::string out = "curl -X " + req.method + " --compressed -H 'Connection: close' ";
	for (const auto &[name, value] : req.headers)
		if (!is_secret_header(name))
			out += "-H '" + name + ":" + value + "' ";
	// The empty JSON branch keeps such a body out of the text; without it the chain would go on to
	// request_buf.
	if ((req.flags & REQUEST_FLAG_FILE_BODY) && !req.request_file.empty())
		out += "--upload-file '" + req.request_file + "' ";
	else if ((req.flags & REQUEST_FLAG_JSON) && req.request_json)
		;
	else if (!req.request_buf.empty())
		out += "--data-binary '" + req.request_buf + "' ";
	// An empty path is shown as "/" and "a/b" as "/a/b"; req.url itself is not changed.
	std::string path = req.url.path;
	if (path.empty() || path[0] != '/')
		path = "/" + path;
	out += "'" + req.url.scheme + "://" + req.url.host + ":" + std::to_string(req.url.port) + path;
	if (!req.url.query.empty())
		out += "?" + req.url.query;
	return out + "'";
}

ret_t qarn_request_handle_base::get_upload_chunk(int32_t offset, const char *&data, size_t &length)
{
	// offset must not lie beyond the body's end, since the length left is an unsigned subtraction
	// that would wrap. Without a body, data and length stay as the caller set them. A pointer into
	// upload_buf_ holds only until another chunk is loaded.
	const qarn_request_data &req = request_->req;
	if ((req.flags & REQUEST_FLAG_FILE_BODY) && !req.request_file.empty()) {
		// The last chunk is kept, so a second call with the same offset does not read the file
		// again.
		if (offset != upload_offset_) {
			const uint32_t left = upload_size_ - static_cast<uint32_t>(offset);
			// A file of 25000 bytes gives 10240 at offset 0, 10240 at 10240, 4520 at 20480 and
			// none at 25000, where the read is skipped.
			upload_buf_.resize(std::min<uint32_t>(left, 10240));
			if (ret_t r = upload_file_->seek_to(offset))
				return r;
			if (!upload_buf_.empty())
				if (ret_t r = upload_file_->read(upload_buf_.data(), static_cast<int32_t>(upload_buf_.size())))
					return r;
			upload_offset_ = offset;
		}
		data = upload_buf_.data();
		length = upload_buf_.size();
	} else if ((req.flags & REQUEST_FLAG_JSON) && req.request_json) {
		// A body in memory is handed out in one piece: everything after offset.
		data = json_body_.data() + offset;
		length = json_body_.size() - static_cast<size_t>(offset);
	} else if (!req.request_buf.empty()) {
		data = req.request_buf.data() + offset;
		length = req.request_buf.size() - static_cast<size_t>(offset);
	}
	return {};
}

ret_t qarn_request_handle_base::dataCallback(const char *data, size_t size, int32_t content_length,
					     int response_code, size_t &consumed)
{
	QARN_LOG(LOG_REQUEST, log_severity::DEBUG)
		.append_string(fmt::sprintf("dataCallback buf: %p size: %zu content_length: %d ret_code: %d",
					    static_cast<const void *>(data), size, content_length, response_code));
	qarn_request_data &req = request_->req;
	qarn_response_data &resp = request_->resp;
	resp.resp_code = response_code;
	// The announced length covers only the part being sent, so a resumed request adds its offset:
	// from 1000 with 500 bytes to come, the total is 1500. A negative length leaves total_size as
	// it was.
	if (content_length >= 0)
		resp.total_size = req.request_offset + content_length;
	resp.content_length = content_length;
	resp.content_type = getResponseHeader("content-type");

	// Without a consumer the body is collected here. A consumer is not offered the body of a reply
	// outside 200 to 299, which could be an error text in place of the data it asked for.
	if (!req.data_callback || response_code < 200 || response_code > 299) {
		// A reply to be read as JSON is refused as soon as it passes its
		// bound, before it is held whole.
		const bool json = !req.data_callback && response_code >= 200 && response_code <= 399 &&
				  has_flag(*request_, REQUEST_FLAG_JSON);
		const size_t limit = json ? MAX_JSON_REPLY_BYTES : MAX_BUFFERED_BODY;
		// The announced length only guides the first reservation, and only
		// up to the limit: a hostile header must not allocate memory.
		if (response_body_.size() + size > limit) {
			// A body of exactly limit bytes is still accepted; of the piece that would pass the
			// limit nothing is taken.
			consumed = 0;
			return QARN_RET(FAIL_BAD_DATA, "%s larger than %zu bytes", json ? "JSON reply" : "Response body",
					limit);
		}
		if (content_length > 0 && response_body_.capacity() < static_cast<size_t>(content_length))
			response_body_.reserve(std::min<size_t>(static_cast<size_t>(content_length), limit));
		response_body_.append(data, size);
		resp.current_offset += static_cast<int32_t>(size);
		consumed = size;
		return {};
	}

	// An error that the consumer reported after its offer had returned is delivered here, before
	// more data is offered.
	if (consumer_result_) {
		consumed = 0;
		return std::exchange(consumer_result_, nullptr);
	}
	// offered_ is non-zero while the consumer owes an answer, so there is one offer at a time.
	// consumed_ counts bytes it took that the transport has not been told of. If it took 100 bytes
	// late and the transport now presents 150, the new offer starts at byte 100 and holds 50.
	if (offered_ == 0 && size > consumed_) {
		offered_ = size - consumed_;
		inside_callback_ = true;
		// Observed once per request, at the first offer to the consumer.
		if (!req.first_byte_seen) {
			req.first_byte_seen = true;
			if (qarn_metrics *metrics = this->metrics())
				metrics->families()
					.http_request_ttfb_seconds.Add(timing_labels(), request_duration_buckets())
					.Observe(static_cast<double>(qarn_now() - resp.time_started) / 1e9);
		}
		// The captured pointer keeps the handle alive as long as the consumer holds its answer
		// function. The size is copied because consume() checks the answer against the offer it
		// belongs to.
		auto self = shared_from_this();
		const size_t offered = offered_;
		req.data_callback(request_, data + consumed_, offered_,
				  [self, offered](ret_t result, size_t n) { self->consume(std::move(result), n, offered); });
		inside_callback_ = false;
	}
	// Zero while the consumer has not answered, so the transport must keep the bytes and present
	// them again.
	consumed = consumed_;
	consumed_ = 0;
	return std::exchange(consumer_result_, nullptr);
}

void qarn_request_handle_base::consume(ret_t result, size_t n, size_t offered)
{
	// Taking more than was offered would skip bytes the consumer never saw and falsify
	// current_offset, so it ends in a panic and not in an error result.
	if (n > offered)
		qarn_panic(QARN_FFL, fmt::sprintf("Cant consume more %zu then size %zu", n, offered));
	// Allows the next offer, so it must come before pump(), which may bring more data at once. No
	// lock guards these members: the answer has to come on the handle's own loop.
	offered_ = 0;
	consumer_answered_at_ = steady_now();
	consumed_ += n;
	request_->resp.current_offset += static_cast<int32_t>(n);
	consumer_result_ = std::move(result);
	// A late answer has no dataCallback() to return through, so the transport is told to go on. An
	// answer given inside the callback is returned by dataCallback() itself, and pumping there
	// could enter it a second time.
	if (!inside_callback_)
		pump();
}

void qarn_request_handle_base::completeCallback(ret_t &result)
{
	bool redirected = false;
	// Written back through the reference, so the caller sees the judged result and not just the
	// transport's.
	result = on_complete(std::move(result), redirected);
	// The next hop is under way, so the callback stays in the record until the last hop ends.
	if (!result && redirected)
		return;
	request_completion_fn callback = std::move(request_->req.completion_callback);
	request_->req.completion_callback = nullptr;
	if (callback) {
		ret_t returned = callback(request_, result);
		if (returned) {
			QARN_LOG(LOG_REQUEST, log_severity::WARN)
				.append_cstr("Request callback returned an error, this is inappropriate behavior and "
					     "error should be handled by the callback. '")
				.append_cstr("url: '")
				.append_kv({"url", request_->req.url.to_string()})
				.append_cstr("' callback_error: '")
				.append_kv({"ret_string", ret_to_string(returned)})
				.append_cstr("'");
		}
	} else if (result) {
		log_ret(result, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
}

void qarn_request_handle_base::count_error(const ret_t &result)
{
	// A 404 counts in the metrics only. A 503 counts there and against the host, and so does a
	// timeout without any status. 429 is the one 4xx status that counts against the host by
	// itself. A consumer's FAIL_PARAM on a 200 counts nowhere.
	qarn_request &r = *request_;
	const int status = r.resp.resp_code;
	qarn_metrics *metrics = this->metrics();
	// The counters see every error response; the host's limit only the
	// failures that speak of the host.
	if (metrics != nullptr && (status >= 400 || ret_has_code(result, FAIL_TIMEOUT))) {
		metrics->families().http_errors_legacy_total.Increment();
		if (status >= 400 && status < 500)
			metrics->families().http_errors_client_legacy_total.Increment();
		if (prometheus::Counter *counter = metrics->http_error_counter(r.req.host_kind, status))
			counter->Increment();
	}
	if (status < 500 && status != 429 && !ret_has_any_code(result, transport_failure_codes))
		return;
	if (r.req.host_kind == 0)
		return;
	QARN_LOG(LOG_REQUEST, log_severity::INFO)
		.append_cstr("Increasing error counter for '")
		.append_kv({"value", std::string(http_error_counter_name(r.req.host_kind))})
		.append_cstr("' since '")
		.append_kv({"url", r.req.url.to_string()})
		.append_cstr("' returned ")
		.append_kv({"response_code", r.resp.resp_code})
		.append_cstr(", ")
		.append_kv({"ret_string", ret_to_string(result)});
	if (context_.circuit_breaker != nullptr)
		context_.circuit_breaker->add(qarn_now(), r.req.host_kind, 1);
}

void qarn_request_handle_base::take_server_time()
{
	const std::string header = getResponseHeader("x-utc-time");
	if (header.empty())
		return;
	// req.url is still the hop that sent the header, because on_complete() calls this before
	// follow_redirect() changes it.
	const qarn_request_data &req = request_->req;
	// Only the back end's own hosts over TLS may move the player's clock.
	if (req.url.scheme != "https" || config() == nullptr ||
	    !config_service_hosts(*config()).is_service_host(req.url.host))
		return;
	char *end = nullptr;
	// strtod() also accepts "inf" and "nan", which the isfinite() test below turns away. Text
	// after the number is ignored.
	const double seconds = std::strtod(header.c_str(), &end);
	// Checked before it is converted: a time beyond the nanoseconds' range
	// does not convert at all.
	if (end == header.c_str() || !(std::isfinite(seconds) && seconds * 1e9 > static_cast<double>(SANE_TIME_MIN) &&
				       seconds * 1e9 < static_cast<double>(SANE_TIME_MAX))) {
		QARN_LOG(LOG_REQUEST, log_severity::WARN)
			.append_cstr("Ignoring server time ")
			.append_kv({"x_utc_time", header});
		return;
	}
	// Seconds with a fraction become nanoseconds: "1700000000.25" gives 1700000000250000000.
	const auto server_time = static_cast<time_point_ns>(seconds * 1e9);
	if (context_.auth == nullptr || context_.app == nullptr)
		return;
	// The clock is set on the application's loop, not on this handle's. The task holds a bare
	// pointer, so the auth module must live until the posted work has run.
	qarn_auth_interface *auth = context_.auth;
	if (ret_t posted = context_.app->post([auth, server_time] { return auth->set_qarn_server_time(server_time); },
					      QARN_FFL))
		log_ret(posted, LOG_REQUEST, log_severity::ERROR, QARN_FFL);
}

ret_t qarn_request_handle_base::on_complete(ret_t result, bool &redirected)
{
	qarn_request &r = *request_;
	const time_point_ns now = qarn_now();
	// Code and headers are copied into the record first, because a followed redirect clears and
	// resets the transport.
	r.resp.resp_code = getResponseCode();
	r.resp.response_headers = getResponseHeaders();
	r.resp.time_taken = r.resp.time_started != 0 ? now - r.resp.time_started : 0;
	r.resp.state = REQUEST_STATE_DONE;
	// The file is closed before a possible redirect; prepare_body() opens it again for the next
	// hop.
	upload_file_.reset();
	upload_size_ = 0;
	upload_offset_ = -1;

	if (qarn_metrics *metrics = this->metrics()) {
		std::map<std::string, std::string> labels = timing_labels();
		labels.emplace("error", std::string(ret_code_name(ret_code(result))));
		metrics->families()
			.http_request_duration_seconds.Add(labels, request_duration_buckets())
			.Observe(static_cast<double>(r.resp.time_taken) / 1e9);
	}
	// Stands before the early return so that transport errors are counted too.
	count_error(result);
	if (result)
		return result;

	// From here the sizes tell what arrived, not what was announced: from offset 1000 with 500
	// bytes received, total_size is 1500 and content_length 500.
	r.resp.total_size = r.resp.current_offset;
	r.resp.content_length = r.resp.current_offset - r.req.request_offset;
	r.resp.content_type = getResponseHeader("content-type");
	take_server_time();
	r.resp.response_buf.clear();
	if (!r.req.data_callback)
		r.resp.response_buf.swap(response_body_);

	const int status = r.resp.resp_code;
	if (status >= 200 && status <= 399 && has_flag(r, REQUEST_FLAG_JSON)) {
		if (!r.resp.response_buf.empty()) {
			// Checked on the text, before the parser builds a tree that takes more memory than the
			// text itself.
			if (ret_t refused = check_json_reply(r.resp.response_buf)) {
				std::string().swap(r.resp.response_buf);
				return refused;
			}
			json_ptr parsed = json_parse_string(r.resp.response_buf);
			// A quiet request's reply may hold credentials: none of it goes
			// into a message or a record.
			const bool quiet = has_flag(r, REQUEST_FLAG_QUIET);
			if (!parsed)
				return QARN_RET(FAIL_REQUEST, "json_tokener_parse() failed: '%s'",
						quiet ? std::string("(quiet)") : truncate_for_log(r.resp.response_buf));
			r.resp.response_json = std::move(parsed);
			// Its room as well: the request may live on while the module reads.
			std::string().swap(r.resp.response_buf);
			if (!quiet)
				QARN_LOG(LOG_REQUEST, log_severity::DEBUG)
					.append_cstr("json response: ")
					.append_kv({"json", truncate_for_log(json_object_to_json_string_ext(
								    r.resp.response_json.get(), JSON_C_TO_STRING_PRETTY))});
		} else {
			// An empty reply reads as {}, so the owner of a JSON request finds an object here and
			// not null.
			r.resp.response_json = json_make_object();
		}
		// GraphQL can report a failure in the body of a 200, so for this host the parsed reply
		// decides.
		if (r.req.host_kind == HOST_API)
			return graphql_judgement();
	}

	if (status >= 200 && status <= 299)
		return {};
	if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
	    has_flag(r, REQUEST_FLAG_FOLLOW_REDIRECTS)) {
		ret_t followed = follow_redirect(status);
		// Only a hop that was prepared counts as redirected. If that failed, completeCallback()
		// passes the error to the owner.
		redirected = !followed;
		return followed;
	}
	return judge_status(status);
}

ret_t qarn_request_handle_base::check_json_reply(std::string_view body)
{
	if (body.size() > MAX_JSON_REPLY_BYTES)
		return QARN_RET(FAIL_BAD_DATA, "JSON reply larger than %zu bytes", MAX_JSON_REPLY_BYTES);
	// A small text can hold very many tiny members, each with its own cost in memory, so the byte
	// limit alone does not bound the parsed tree.
	if (const size_t members = json_text_members(body); members > MAX_JSON_REPLY_MEMBERS)
		return QARN_RET(FAIL_BAD_DATA, "JSON reply of %zu members, more than %zu", members,
				MAX_JSON_REPLY_MEMBERS);
	return {};
}

ret_t qarn_request_handle_base::judge_status(int status)
{
	qarn_request &r = *request_;
	const std::string chain = redirects_to_string(r.resp.redirects);
	// A refusal speaks of the access token only when the request carried
	// it: the sign-in and the pairing, sent without one, handle their own,
	// and a hop to another host has dropped it.
	const auto fire = [&](t_event type) {
		const auto bearer = r.req.headers.find("Authorization");
		if (context_.app == nullptr || !has_flag(r, REQUEST_FLAG_API_VERSION) || bearer == r.req.headers.end() ||
		    !bearer->second.starts_with("Bearer "))
			return;
		qarn_event event;
		event.type = type;
		event.time = qarn_now();
		event.ffl = QARN_FFL;
		// "Bearer " has 7 characters; the rest is the token. Read from the request and not from
		// the auth module, it is the token that was refused, even if the module holds a newer one
		// by now.
		event.data = qarn_event_refusal{status, access_token_identity(std::string_view(bearer->second).substr(7))};
		if (ret_t fired = context_.app->fire_event(std::move(event)))
			log_ret(fired, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	};
	switch (status) {
	// Not a success here: a caller that sent a conditional header must look for
	// T_FAIL_NOT_MODIFIED in its result.
	case 304:
		return QARN_RET(T_FAIL_NOT_MODIFIED, "not modified: %s", r.req.url.to_string());
	case 401:
		fire(GOT_QARN_401_UNAUTHORIZED);
		return QARN_RET(FAIL_AUTH, "401 Unauthorized! '%s'", chain);
	case 403:
		fire(GOT_QARN_403_FORBIDDEN);
		return QARN_RET(FAIL_REQUEST, "403 Forbidden! '%s'", chain);
	case 404:
		return QARN_RET(FAIL_NOT_FOUND, "404 Not Found! '%s'", chain);
	case 429:
		return content_rate_limit(QARN_RET(T_FAIL_TOO_MANY_REQUESTS, "429 Too many requests! rate limit '%s", chain));
	case 451:
		return QARN_RET(T_FAIL_UNAVAILABLE_LEGAL_REASONS, "451 Unavailable For Legal Reasons '%s", chain);
	default:
		break;
	}
	// A quiet request's body may hold credentials, as its parse failure
	// says: none of it goes into the failure.
	const std::string body =
		has_flag(r, REQUEST_FLAG_QUIET) ? std::string("(quiet)") : truncate_for_log(r.resp.response_buf);
	if (status >= 500)
		return QARN_RET(T_FAIL_SERVER_ERROR, "request failed: '%s', code %d: '%s'", chain, status, body);
	if (r.resp.response_buf.empty())
		return QARN_RET(FAIL_REQUEST, "request failed: '%s' : %d", chain, status);
	return QARN_RET(FAIL_REQUEST, "request failed: '%s', code %d: '%s'", chain, status, body);
}

ret_t qarn_request_handle_base::content_rate_limit(ret_t too_many)
{
	const int32_t kind = request_->req.host_kind;
	if (kind == 0) {
		QARN_LOG(LOG_REQUEST, log_severity::WARN).append_cstr("Host not found in the config");
		return too_many;
	}
	// Only the content host's 429 sets the device error, and an error already set keeps its end
	// time.
	if (kind != HOST_CONTENT || context_.errors == nullptr ||
	    device_error_is_set(*context_.errors, DEVICE_ERROR_RATE_LIMITED_CDN))
		return too_many;
	const time_point_ns now = qarn_now();
	int64_t seconds = parse_retry_after(now, getResponseHeader("retry-after"));
	// Without a usable Retry-After the wait is 600 to 900 seconds. With a value of 120 the error
	// is set to end 120 seconds from now, and should_perform() refuses content requests while it
	// stands.
	if (seconds <= 0)
		seconds = 60 * random_minutes(10, 15);
	ret_t set = context_.errors->do_set_error(DEVICE_ERROR_RATE_LIMITED_CDN, now + seconds * NS_PER_SEC,
					  "Request rate limited CDN");
	return ret_chain(too_many, std::move(set));
}

ret_t qarn_request_handle_base::graphql_judgement()
{
	ret_t result = ret_t_from_graphql_errors(request_->resp.response_json.get());
	// The API tells of its limit inside the reply, so this does for FAIL_RATE_LIMIT what
	// content_rate_limit() does for a 429. Other errors are returned as they are.
	if (!ret_has_code(result, FAIL_RATE_LIMIT) || context_.errors == nullptr ||
	    device_error_is_set(*context_.errors, DEVICE_ERROR_RATE_LIMITED_API))
		return result;
	const time_point_ns now = qarn_now();
	int64_t seconds = parse_retry_after(now, getResponseHeader("retry-after"));
	// The fallback is shorter than the content host's: 240 to 360 seconds.
	if (seconds <= 0)
		seconds = 60 * random_minutes(4, 6);
	ret_t set = context_.errors->do_set_error(DEVICE_ERROR_RATE_LIMITED_API, now + seconds * NS_PER_SEC,
					  "Request rate limited API");
	return ret_chain(result, std::move(set));
}

ret_t qarn_request_handle_base::follow_redirect(int status)
{
	qarn_request &r = *request_;
	const std::string location = getResponseHeader("location");
	if (location.empty())
		return QARN_RET(FAIL_REQUEST, "A %d without a location header!", status);
	if (r.resp.redirects.size() > MAX_REDIRECTS)
		return QARN_RET(FAIL_REQUEST, "Max %d redirects are allowed. '%s'", MAX_REDIRECTS,
				redirects_to_string(r.resp.redirects));
	const http::url parsed(location);
	QARN_LOG(LOG_REQUEST, log_severity::INFO)
		.append_cstr("Redirect: ")
		.append_kv({"response_code", status})
		.append_cstr(" parsed_org: '")
		.append_kv({"parsed_org", r.req.url.to_string()})
		.append_cstr("' parsed_loc: '")
		.append_kv({"parsed_loc", parsed.to_string()})
		.append_cstr("'");
	// Scheme, host and port missing from the location keep their current values, so one with only
	// a path stays on the same host. Path and query are replaced in any case: a location without a
	// query drops the old one.
	http::url next = r.req.url;
	if (!parsed.scheme.empty())
		next.scheme = parsed.scheme;
	if (parsed.port > 0)
		next.port = parsed.port;
	if (!parsed.host.empty() && parsed.host != next.host) {
		next.host = parsed.host;
		// Credentials in the URL were meant for the first host only.
		next.username.clear();
		next.password.clear();
	}
	next.path = parsed.path;
	next.query = parsed.query;
	// Decided before the record is changed, so after a refusal req.url still names the hop that
	// redirected.
	if (r.req.url.scheme == "https" && next.scheme != "https")
		return QARN_RET(FAIL_REQUEST, "Redirect from https to '%s' refused. '%s'", next.to_string(),
				redirects_to_string(r.resp.redirects));
	const header_map response_headers = r.resp.response_headers;

	r.req.url = next;
	r.req.path_pattern.clear();
	r.req.flags &= ~uint32_t{REQUEST_FLAG_API_VERSION};
	// Dropped even when the host stays the same: set_authorization() adds no token on later hops,
	// and the headers of the earlier hop are cleared below.
	r.req.send_access_token = AUTH_NONE;
	r.req.headers.clear();
	r.resp.total_size = -1;
	r.resp.resp_code = 0;
	r.resp.content_length = -1;
	// prepare_request() accepts only an IDLE record, so without this the next hop would be refused
	// as already completed.
	r.resp.state = REQUEST_STATE_IDLE;
	r.resp.current_offset = 0;
	r.resp.response_buf.clear();
	clearHeaders();
	setUrl(next);
	static constexpr std::string_view prefix = "x-redirect-";
	for (const auto &[name, value] : response_headers) {
		// The prefix is matched in lower case. "x-redirect-range" asks for "range"; the bare
		// prefix leaves an empty name, which redirect_header_allowed() refuses.
		if (name.compare(0, prefix.size(), prefix) != 0)
			continue;
		const std::string key = name.substr(prefix.size());
		if (!redirect_header_allowed(key)) {
			QARN_LOG(LOG_REQUEST, log_severity::NOTICE)
				.append_cstr("Ignoring redirect header ")
				.append_kv({"key", key});
			continue;
		}
		QARN_LOG(LOG_REQUEST, log_severity::INFO)
			.append_cstr("Appending header ")
			.append_kv({"key", key})
			.append_cstr(": ")
			.append_kv({"value", value})
			.append_cstr(" to redirect request");
		setHeader(key, value);
	}
	QARN_LOG(LOG_REQUEST, log_severity::INFO)
		.append_cstr("Redirect to: '")
		.append_kv({"url", next.to_string()})
		.append_cstr("'");
	// Passing true lets redirect_callback run and skips the circuit breaker and the host's request
	// count.
	return prepare_request(true);
}

} // namespace qarn
