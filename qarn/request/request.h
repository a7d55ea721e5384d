#pragma once

// The record of one exchange with a back-end service: what to send, how, and
// what came back. The owner fills the request data, hands the record to the
// request manager (or to a handle of its own loop) and reads the response
// data when its completion callback or promise fires.

#include "qarn/http/url.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class service_host_set;
struct qarn_request;

enum request_flag : uint32_t {
	REQUEST_FLAG_PUT = 0x1,
	REQUEST_FLAG_API_VERSION = 0x2,
	REQUEST_FLAG_JSON = 0x4,
	REQUEST_FLAG_DELETE = 0x8,
	REQUEST_FLAG_DEVICE_KEY = 0x10,
	REQUEST_FLAG_FILE_BODY = 0x20,
	REQUEST_FLAG_HEAD = 0x40,
	REQUEST_FLAG_ZONE_IDENTITY = 0x80,
	// Few records of the exchange, none of its reply: for requests whose
	// reply carries credentials, and for the log upload itself.
	REQUEST_FLAG_QUIET = 0x100,
	REQUEST_FLAG_GZIP = 0x200,
	REQUEST_FLAG_NO_STATUS_REPORT = 0x400,
	REQUEST_FLAG_FOLLOW_REDIRECTS = 0x800,
	REQUEST_FLAG_SURVIVE_SHUTDOWN = 0x1000,
	// A check of the network itself: it runs in a reserve of its own that
	// the parallel limit never refuses, so that a queue full of the
	// catalogue's requests never reads as an offline box.
	REQUEST_FLAG_NETWORK_CHECK = 0x2000,
};

// Values of send_access_token; any other value sends no Authorization.
enum request_auth : int32_t {
	AUTH_NONE = 0,
	AUTH_BEARER_REQUIRED = 1,
	AUTH_BEARER_IF_AVAILABLE = 2,
	AUTH_BASIC = 3,
};

enum request_state : int32_t {
	REQUEST_STATE_IDLE = 0,
	REQUEST_STATE_RUNNING = 1,
	REQUEST_STATE_DONE = 2,
};

using request_ptr = std::shared_ptr<qarn_request>;
using header_map = std::map<std::string, std::string>;

using request_completion_fn = absl::AnyInvocable<ret_t(const request_ptr &, ret_t)>;
// Called once per offer; n is how many of the offered bytes were taken.
using request_consume_fn = absl::AnyInvocable<void(ret_t, size_t)>;
using request_data_fn = absl::AnyInvocable<void(const request_ptr &, const char *, size_t, request_consume_fn)>;
using request_redirect_fn = absl::AnyInvocable<ret_t(const request_ptr &)>;

struct qarn_request_data {
	http::url url;
	json_ptr request_json;
	std::string request_buf;
	std::string request_buf_content_type;
	std::string request_file;
	std::string request_key;
	std::string path_pattern;
	int32_t request_id = 0;
	int32_t send_access_token = AUTH_NONE;
	duration_ns timeout = 30 * NS_PER_SEC;
	uint32_t flags = 0;
	int32_t request_offset = 0;
	int32_t api_version = 0;
	int32_t tag = 0;
	int32_t host_kind = 0;
	header_map headers;
	std::string method;
	request_completion_fn completion_callback;
	request_data_fn data_callback;
	bool first_byte_seen = false;
	request_redirect_fn redirect_callback;

	void set_header(const std::string &name, const std::string &value) { headers[name] = value; }
	void remove_header(const std::string &name) { headers.erase(name); }

	// Headers are shown without their credentials.
	json_ptr to_json() const;
};

// One followed hop: its target and the response headers that led there.
struct request_hop {
	http::url url;
	header_map headers;
};

struct qarn_response_data {
	int32_t state = REQUEST_STATE_IDLE;
	std::string response_buf;
	json_ptr response_json;
	int32_t resp_code = 0;
	int32_t content_length = -1;
	int32_t total_size = -1;
	int32_t current_offset = 0;
	header_map response_headers;
	std::vector<request_hop> redirects;
	std::string content_type;
	time_point_ns time_scheduled = 0;
	time_point_ns time_started = 0;
	duration_ns time_elapsed = 0;
	duration_ns time_taken = 0;

	// The parsed reply in nlohmann's form; JSON null when there is none or
	// when nlohmann refuses json-c's text (invalid UTF-8 from the server).
	nlohmann::json get_response_json() const;
	json_ptr to_json() const;
};

struct qarn_request {
	qarn_request() = default;
	explicit qarn_request(std::string_view url_text) { req.url = http::url(url_text); }
	virtual ~qarn_request() = default;
	qarn_request(const qarn_request &) = delete;
	qarn_request &operator=(const qarn_request &) = delete;

	// {"req": ..., "resp": ...}
	json_ptr to_json() const;

	qarn_request_data req;
	qarn_response_data resp;
};

// A request to the service's own API: bearer token, API version, JSON, gzip
// and redirects.
struct qarn_request_qarn : qarn_request {
	qarn_request_qarn();
};

struct qarn_request_qarn_basic : qarn_request {
	explicit qarn_request_qarn_basic(std::string_view url_text);
};

// The hop URLs joined with " -> ".
std::string redirects_to_string(const std::vector<request_hop> &hops);

// True for the header names of the player's own credentials (any case):
// Authorization and Proxy-Authorization, never sent over plain http nor set
// by a redirect.
bool is_credential_header(std::string_view name) noexcept;

// True for header names whose values are never written to a log, a debug
// text or a JSON view (any case): the credential headers, Cookie, Set-Cookie
// and every name the log's secret-key rule matches (X-Api-Key, X-Auth-Token).
bool is_secret_header(std::string_view name) noexcept;

// Builds a request from the JSON description the local web interface
// receives. The player's token is only attached (with_qarn) when the URL is
// https and its host is one of hosts; otherwise the request is refused.
[[nodiscard]] ret_t qarn_create_request_from_json(json_object *description, const service_host_set &hosts,
				    request_ptr &out);

} // namespace qarn
