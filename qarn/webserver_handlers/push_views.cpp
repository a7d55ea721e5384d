// Requests of the push channel: matched against the server's own table and
// run by the same route runner, but only read-only routes, and the reply
// goes back to the push channel instead of a socket.

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/webserver_handlers/handlers.h"
#include "util/string.h"
#include "util/thread_role.h"

#include <mutex>

namespace qarn {
namespace {

// The reply of a view, handed to the push channel once, on the application
// loop. A view that drops its last reference without replying is answered
// as unavailable, so the back end is never left without an answer.
class view_request_context final : public qarn_request_context {
public:
	view_request_context(qarn_application *app, web_view_done done) : app_(app), done_(std::move(done))
	{
		via_push_channel = true;
	}
	~view_request_context() override
	{
		if (!has_replied())
			finish(QARN_RET(FAIL_UNAVAILABLE, "'%s' ended without an answer", uri), {});
	}

	// Answers without running a route: the request goes no further.
	void refuse(ret_t why)
	{
		if (claim_reply())
			finish(std::move(why), {});
	}

protected:
	ret_t send_buffer(int status, std::string_view body, std::string_view content_type) override
	{
		finish({}, {status, std::string(content_type), std::string(body)});
		return {};
	}
	// Files stay on the device: the push channel carries views only.
	ret_t send_file(const std::string &) override
	{
		ret_t refused = QARN_RET(FAIL_UNSUPPORTED, "'%s' is a file, not sent over the push channel", uri);
		finish({}, {500, "text/html", "500 Internal Server Error<br />" + html_escape(ret_to_string(refused))});
		return refused;
	}

private:
	void finish(ret_t served, web_view_reply reply)
	{
		web_view_done done;
		{
			const std::lock_guard lock(mutex_);
			done = std::move(done_);
			done_ = nullptr;
		}
		if (!done)
			return;
		if (in_thread_role(thread_role::APPLICATION)) {
			done(served, std::move(reply));
			return;
		}
		QARN_LOG_FAILURE(app_->post(
					 [done = std::move(done), served, reply = std::move(reply)]() mutable -> ret_t {
						 done(served, std::move(reply));
						 return {};
					 },
					 QARN_FFL),
				 LOG_CORVO, log_severity::ERROR);
	}

	qarn_application *app_;
	std::mutex mutex_;
	web_view_done done_;
};

} // namespace

void qarn_webserver_handlers::get_view(web_view_request request, web_view_done done)
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto context = std::make_shared<view_request_context>(peers_.app, std::move(done));
	context->uri = std::move(request.uri);
	context->params = std::move(request.query);
	const qarn_webserver_uri_handler *found =
		peers_.webserver != nullptr ? peers_.webserver->get_handlers().match(context->uri, context->matches) : nullptr;
	if (found == nullptr) {
		context->refuse(QARN_RET(FAIL_NOT_FOUND, "No route for '%s'", context->uri));
		return;
	}
	if (found->access == web_access::CHANGES_STATE) {
		context->refuse(QARN_RET(FAIL_ACCESS_DENIED, "'%s' changes the player and is not served over the push channel",
					 context->uri));
		return;
	}
	// A handler may add routes; it runs from its own copy of the entry.
	const qarn_webserver_uri_handler route = *found;
	run_route(route, context);
}

} // namespace qarn
