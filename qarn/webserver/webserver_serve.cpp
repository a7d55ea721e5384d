// The request path: a worker thread of the server admits the client, hands
// the request to the application loop, waits for the reply built there and
// writes it.

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/webserver/webserver.h"
#include "util/thread_role.h"

#include <civetweb.h>
#include <fmt/format.h>
#include <strings.h>

namespace qarn {
namespace {

constexpr size_t MAX_FORM_BYTES = 64 * 1024;

bool is_quiet_miss(const std::string &uri)
{
	return uri == "/favicon.ico" || uri == "/css/foundation.css.map" || uri == "/events" ||
	       uri.rfind("/albumart", 0) == 0;
}

bool same_text(std::string_view a, std::string_view b)
{
	// Compares every byte, so the time says nothing about where they differ.
	if (a.size() != b.size())
		return false;
	unsigned char diff = 0;
	for (size_t i = 0; i < a.size(); ++i)
		diff |= static_cast<unsigned char>(a[i] ^ b[i]);
	return diff == 0;
}

} // namespace

std::string qarn_webserver::read_params(mg_connection *conn, civet_request &request, bool post)
{
	const mg_request_info *info = mg_get_request_info(conn);
	if (info->query_string != nullptr)
		request.params = parse_query(info->query_string);
	const char *type = mg_get_header(conn, "Content-Type");
	if (!post || type == nullptr || strncasecmp(type, "application/x-www-form-urlencoded", 33) != 0)
		return {};
	std::string body;
	char buffer[4096];
	for (int n; body.size() < MAX_FORM_BYTES && (n = mg_read(conn, buffer, sizeof(buffer))) > 0;)
		body.append(buffer, static_cast<size_t>(n));
	std::string token;
	for (web_param &p : parse_query(body)) {
		if (p.first == "token" && token.empty())
			token = p.second;
		else if (request.params.size() < WEB_MAX_PARAMS)
			request.params.push_back(std::move(p));
	}
	return token;
}

bool qarn_webserver::token_matches(mg_connection *conn, std::string_view form_token) const
{
	// Never from the query: a link or a logged address must not carry it.
	const char *header = mg_get_header(conn, "X-Qarn-Token");
	return same_text(header != nullptr ? std::string_view(header) : form_token, token_);
}

int qarn_webserver::serve(mg_connection *conn)
{
	const mg_request_info *info = mg_get_request_info(conn);
	connections_->header_read(conn, {info->remote_addr, info->remote_port});
	qarn_address_slots::ticket slot = slots_.take(info->remote_addr);
	if (!slot) {
		(void)civet_request(conn, *shedder_).refuse(503, json_error_text("too many requests from this address"));
		return 503;
	}
	if (!access_->admit(conn))
		return 401;
	// Undecoded no further than the server did, and not normalised: an id
	// holding "//" or "/../" reaches its route as it is.
	const std::string uri = info->local_uri_raw != nullptr ? info->local_uri_raw : "";
	if (uri == event_clients_.path()) {
		// A stream counts against the clients' own cap, not the address's requests.
		(void)qarn_address_slots::ticket(std::move(slot));
		return serve_event_stream(conn);
	}
	if (!ready_.load())
		return 0;
	QARN_LOG(LOG_WEBSERVER, log_severity::DEBUG).append_string(fmt::format("New request '{}'", uri));
	auto request = std::make_shared<civet_request>(conn, *shedder_);
	request->hold(std::move(slot));
	request->uri = uri;
	const std::string_view method = info->request_method != nullptr ? info->request_method : "";
	if (method != "GET" && method != "HEAD" && method != "POST") {
		(void)request->refuse_method("GET, HEAD, POST", json_error_text("only GET, HEAD and POST are served"));
		return 405;
	}
	const bool post = method == "POST";
	const std::string form_token = read_params(conn, *request, post);
	request->method = std::string(method);
	request->head_only = method == "HEAD";
	request->token_ok = post && token_matches(conn, form_token);
	// The token is the server's business; handlers see only their own parameters.
	std::erase_if(request->params, [](const web_param &p) { return p.first == "token"; });
	ret_t posted = app_->post(
		[this, request]() -> ret_t {
			dispatch(request);
			return {};
		},
		QARN_FFL);
	if (posted) {
		QARN_LOG_FAILURE(posted, LOG_CORVO, log_severity::ERROR);
		(void)request->refuse(503, json_error_text("the player is not taking requests"));
	}
	const bool handled = request->wait_and_detach(stopping_, timing_.reply_timeout);
	if (!handled && !is_quiet_miss(uri))
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_cstr("Did not find a match for page '")
			.append_string(uri)
			.append_cstr("'");
	return handled ? 200 : 0;
}

void qarn_webserver::dispatch(const std::shared_ptr<civet_request> &request)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const qarn_webserver_uri_handler *route = routes_.match(request->uri, request->matches);
	if (route == nullptr) {
		request->mark_unmatched();
		return;
	}
	request->mark_handled();
	if (route->access == web_access::CHANGES_STATE && request->method != "POST") {
		(void)request->refuse_method(
			"POST", json_error_text("This changes the player: send it as a POST with the page's token"));
		return;
	}
	if (route->access == web_access::CHANGES_STATE && !request->token_ok) {
		(void)request->refuse(403, json_error_text("The request token is missing or wrong: reload the page"));
		return;
	}
	run_route(*route, request);
}

} // namespace qarn
