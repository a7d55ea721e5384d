/*
 * Admits HTTP requests under a parallel limit, hands each to a handle made by the factory, and
 * keeps it in running_ until the loop purges it. perform_promise adds promise resolution on top of
 * perform_sync, which checks for room, wraps the completion callback and starts the handle. When
 * the handle completes, on_completed reports reachability, may dump the reply, calls the wrapped
 * callback and posts purge, which frees the slot and announces the room. Shutdown first closes
 * accepting_, then aborts what runs, except for requests flagged to survive, which get a time
 * limit instead. qarn_init must come before the first request, since it sets up the factory and
 * opens admission.
 */
#include "qarn/request/request_manager.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/request/circuit_breaker.h"
#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "qarn/util/promise.h"
#include "qarn/request/request_tinyhttp.h"
#include "qarn/service_hosts.h"
#include "qarn/util/dump_file_name.h"
#include "util/panic.h"
#include "util/stdio_ptr.h"

#include <fmt/printf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qarn {
namespace {

[[nodiscard]] ret_t make_request_manager(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_request_manager>(app);
	return {};
}

// Failures that on_completed reports as "not reachable". A failure with none of these codes sends
// no reachability event at all, so adding or removing a code changes what listeners of
// WEB_REQUEST_STATUS_UPDATED hear. Requests cancelled or ended by the shutdown count as
// unreachable too.
constexpr ret_code_t unreachable_codes[] = {
	FAIL_CONNECT,	   FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST,	 DNS_ERROR,
	FAIL_TIMEOUT,	   FAIL_SOCKET_ERROR,  FAIL_END_OF_FILE,	 FAIL_REQUEST_QUEUE_FULL,
	FAIL_CANCEL,	   FAIL_SHUTTING_DOWN, T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS,
};

// The first environment variable that is set wins, even when its value is empty; the configuration
// is asked when neither is set.
std::string test_data_root(qarn_config &config)
{
	for (const char *name : {"CORVO_TESTDATA_ROOT", "CORVO_ROOT"})
		if (const char *value = std::getenv(name))
			return value;
	return config.get_string("test_data_root", nullptr);
}

// A dump is read by whoever debugs the device, so it holds no more than a
// log record would: secrets masked, and the file for its owner only.
void write_dump(const std::string &path, std::string bytes)
{
	redact_log_text(bytes);
	// The mode passed to open applies just to a file it creates, so fchmod narrows one left from
	// before with wider permissions. O_NOFOLLOW makes the open fail when the last path component
	// is a symbolic link.
	const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	stdio_ptr file{fd >= 0 && ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "wb") : nullptr};
	if (!file) {
		// Without a stream nothing has taken over the descriptor, so it is closed here if fchmod
		// or fdopen failed. Once fdopen succeeds, the stream owns it.
		if (fd >= 0)
			::close(fd);
		QARN_LOG(LOG_REQUEST, log_severity::ERROR)
			.append_cstr("Unable to open '")
			.append_kv({"file", path})
			.append_cstr("' for writing");
		return;
	}
	std::fwrite(bytes.data(), 1, bytes.size(), file.get());
}

} // namespace

const qarn_module_descriptor request_manager_module_descriptor{"request_manager", MODULE_REQUEST_MANAGER,
								make_request_manager};

qarn_request_manager::qarn_request_manager(qarn_application *app)
	: qarn_request_manager_interface(MODULE_REQUEST_MANAGER, "request_manager"), app_(app)
{
}

qarn_request_manager::~qarn_request_manager()
{
	// A request allowed to outlive shutdown may still run when the
	// application goes: its owners and the modules it reports to are gone or
	// going, so it ends without calling anyone, and its connection closes
	// before the loop does.
	for (const auto &[request, handle] : running_) {
		// Entries that have completed but await their purge are also in running_; their callbacks
		// have had their turn.
		if (request->resp.state != REQUEST_STATE_RUNNING)
			continue;
		QARN_LOG(LOG_REQUEST, log_severity::WARN)
			.append_cstr("Request still running when the application goes: ")
			.append_kv({"url", request->req.url.to_string()});
		if (handle)
			handle->abandon();
		// The completion callback set by perform_sync captures this manager, so it must not stay
		// callable on a request that outlives it.
		request->req.completion_callback = nullptr;
		request->req.data_callback = nullptr;
		request->req.redirect_callback = nullptr;
	}
}

void qarn_request_manager::read_max_parallel()
{
	max_parallel_ = app_->get_config().get_int("request", "max_parallel", nullptr);
}

ret_t qarn_request_manager::qarn_init(qarn_application *app)
{
	app_ = app;
	context_ = {app,
		    app->get_session(),
		    app->find<qarn_auth_interface>(),
		    app->find<qarn_soundzone_interface>(),
		    app->find<qarn_circuit_breaker_interface>(),
		    app->find<qarn_error_set_interface>(),
		    app->find<qarn_metric_collector_interface>()};
	// A factory a test set before start-up stays.
	if (!factory_)
		factory_ = make_tinyhttp_request_creator(app->get_loop(), context_);
	accepting_.store(true);
	read_max_parallel();
	return {};
}

ret_t qarn_request_manager::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	// A changed limit counts from the next admission on; requests already running are left alone
	// even when they now exceed it.
	if (event.type == CONFIG_CHANGED)
		read_max_parallel();
	else if (event.type == SHUTDOWN_INITIALIZED)
		cancel_on_quit();
	return {};
}

ret_t qarn_request_manager::qarn_shutdown(qarn_application *)
{
	abort_all_running_requests();
	return {};
}

json_ptr qarn_request_manager::get_json()
{
	json_ptr out = json_make_object();
	json_object *running = json_object_new_array();
	// The array takes over the reference that release() gives up. An entry without a handle shows
	// as a JSON null.
	for (const auto &[request, handle] : running_)
		json_object_array_add(running, handle ? handle->to_json().release() : nullptr);
	json_object_object_add(out.get(), "running", running);
	return out;
}

// A request counts as running until purge has removed it, which is later than its completion
// callback, so the loop must still run for this to become true.
bool qarn_request_manager::is_finished()
{
	if (log_enabled(LOG_REQUEST, log_severity::DEBUG))
		for (const auto &[request, handle] : running_) {
			QARN_LOG(LOG_REQUEST, log_severity::DEBUG)
				.append_string(fmt::sprintf("Still running: '%s' state %d", request->req.url.to_string(),
							    request->resp.state));
		}
	return running_.empty();
}

// Admission failures arrive through the promise, not the return value, which is always success. On
// completion the caller's own callback runs first and may replace the result; the child is then
// resolved with what it returned.
ret_t qarn_request_manager::perform_promise(request_ptr request, qarn_promise *parent, qarn_ffl ffl)
{
	auto *child = new qarn_promise_child(parent, ffl);
	if (!factory_) {
		child->resolve(QARN_RET(FAIL_UNINITIALIZED, "No request_factory available yet"));
		return {};
	}
	request_completion_fn client = std::move(request->req.completion_callback);
	request->req.completion_callback = [child, client = std::move(client)](const request_ptr &r,
									      ret_t result) mutable -> ret_t {
		if (client)
			result = client(r, std::move(result));
		if (!(r->req.flags & REQUEST_FLAG_QUIET)) {
			QARN_LOG(LOG_REQUEST, log_severity::INFO)
				.append_cstr("Resolving promise '")
				.append_kv({"url", r->req.url.to_string()})
				.append_cstr("' status: '")
				.append_kv({"ret_string", ret_to_string(result)})
				.append_cstr("'");
		}
		child->resolve(result);
		// The promise now carries the outcome, so on_completed sees success here, even for a
		// failed request.
		return {};
	};
	request->resp.time_scheduled = qarn_now();
	// perform_sync returns an error only before it wraps the callback or creates a handle, so the
	// child cannot also be resolved by the callback.
	if (ret_t r = perform_sync(request)) {
		// A refused request never calls its callbacks.
		request->req.completion_callback = nullptr;
		child->resolve(r);
	}
	return {};
}

ret_t qarn_request_manager::perform_sync(request_ptr request)
{
	// The number is taken before the checks, so refused requests leave gaps in the sequence.
	request->req.request_id = next_request_id_++;
	if (!factory_)
		return QARN_RET(FAIL_UNAVAILABLE, "No request_factory");
	if (!accepting_.load() && !(request->req.flags & REQUEST_FLAG_SURVIVE_SHUTDOWN))
		return QARN_RET(FAIL_SHUTTING_DOWN, "Request manager doesn't accept new requests");
	const bool network_check = (request->req.flags & REQUEST_FLAG_NETWORK_CHECK) != 0;
	// Network checks have their own slots and are subtracted from the ordinary count, so a full
	// queue does not block them. With max_parallel_ 4 and six entries of which two are checks, 4 <
	// 4 is false and a fifth ordinary request is admitted; the next sees 4 < 5 and is refused.
	// Completed entries take up room until purged.
	if (network_check ? network_checks_ >= NETWORK_CHECK_SLOTS
			  : static_cast<uint32_t>(max_parallel_) < running_.size() - network_checks_)
		return QARN_RET(FAIL_REQUEST_QUEUE_FULL, network_check ? "Maximum number of parallel network checks met"
								       : "Maximum number of parallel requests met");
	QARN_LOG(LOG_REQUEST, log_severity::INFO)
		.append_cstr("Performing HTTP request '")
		.append_kv({"url", request->req.url.to_string()})
		.append_cstr("'");
	// The earlier callback moves into the wrapper, so completion passes through on_completed
	// first, which calls it in turn.
	request_completion_fn previous = std::move(request->req.completion_callback);
	request->req.completion_callback = [this, previous = std::move(previous)](const request_ptr &r,
										  ret_t result) mutable {
		return on_completed(r, std::move(result), std::move(previous));
	};
	if (running_.contains(request))
		qarn_panic(QARN_FFL, "Request already running");
	auto &slot = running_[request];
	slot = factory_(request);
	network_checks_ += network_check ? 1 : 0;
	// This copy shares ownership, so the handle stays alive through perform() and the check after
	// it, whatever happens to the entry in running_ meanwhile.
	request_handle_ptr handle = slot;
	handle->perform();
	// A surviving request started after admission closed may have missed the pass of
	// abort_all_running_requests, so it gets its time limit here. The state is checked because
	// perform() may already have completed it.
	if (!accepting_.load() && request->resp.state == REQUEST_STATE_RUNNING)
		handle->end_within_timeout();
	return {};
}

ret_t qarn_request_manager::on_completed(const request_ptr &request, ret_t result, request_completion_fn previous)
{
	const time_point_ns now = qarn_now();
	request->resp.time_elapsed = now - request->resp.time_started;
	QARN_LOG(LOG_REQUEST, log_severity::INFO)
		.append_string(fmt::sprintf("Completed HTTP request '%s' after %0.3fs - resp code: %d",
					    request->req.url.to_string(),
					    static_cast<double>(request->resp.time_elapsed) / 1e9,
					    request->resp.resp_code));
	if (!(request->req.flags & REQUEST_FLAG_NO_STATUS_REPORT)) {
		// Three outcomes: true on success, false for a listed code, and empty when the failure
		// says nothing about reachability, in which case no event is fired.
		std::optional<bool> reachable;
		if (!result)
			reachable = true;
		else if (ret_has_any_code(result, unreachable_codes))
			reachable = false;
		if (reachable) {
			qarn_event event;
			event.type = WEB_REQUEST_STATUS_UPDATED;
			event.time = now;
			event.ffl = QARN_FFL;
			event.data = *reachable;
			if (ret_t fired = app_->fire_event(std::move(event)))
				log_ret(fired, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		}
	}
	// Written before the callback gets the request, so the dump shows the reply as received even
	// if the callback changes or takes the buffer.
	dump_reply(*request);
	if (previous)
		result = previous(request, std::move(result));
	// The entry is not erased here, because this runs inside a call from the very handle that
	// running_ holds, possibly still within perform() or an abort. The captured copy keeps the
	// request alive until the purge.
	request_ptr kept = request;
	if (ret_t posted = app_->get_loop().post([this, kept] { purge(kept); },
						 qarn_ffl{__FILE__, __func__, __LINE__, "Purge http"}))
		log_ret(posted, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return result;
}

void qarn_request_manager::dump_reply(const qarn_request &request)
{
	if (request.resp.response_buf.empty() || !(request.req.flags & REQUEST_FLAG_JSON) ||
	    (request.req.flags & REQUEST_FLAG_QUIET) || !app_->get_config().get_bool("log_replies_to_file", nullptr))
		return;
	const std::string root = test_data_root(app_->get_config()) + "/testdata";
	const host_table &production = production_hosts();
	// The host table starts at zero while the host constants start at one, hence the subtraction.
	const reply_dump_host_names hosts{reply_dump_production_urls{
		production[HOST_LOG - 1], production[HOST_AUTH - 1], production[HOST_RADIO - 1],
		production[HOST_BUILD - 1], production[HOST_API - 1]}};
	// The key is the caller's text: it must not lead the dump elsewhere.
	const std::string key = sanitize_file_name(request.req.request_key);
	reply_dump_request dump{request.req.url.host, request.req.url.path, request.req.url.query, key, true};
	write_dump(reply_dump_file_name(hosts, dump, "", root), request.resp.response_buf);
	if (!request.req.request_buf.empty())
		write_dump(reply_dump_file_name(hosts, dump, "-request", root), request.req.request_buf);
}

void qarn_request_manager::purge(const request_ptr &request)
{
	QARN_LOG(LOG_REQUEST, log_severity::INFO)
		.append_string(fmt::sprintf("Purging HTTP request '%s' resp code: %d", request->req.url.to_string(),
					    request->resp.resp_code));
	// A request that is no longer listed changes no counter and announces no room, so a repeated
	// purge does no harm.
	if (running_.erase(request) == 0)
		return;
	// The flag must be the same as at admission, or network_checks_ drifts and the parallel limit
	// with it.
	if (request->req.flags & REQUEST_FLAG_NETWORK_CHECK) {
		// Nobody waits for the reserve: the parallel limit's room is as it was.
		--network_checks_;
		return;
	}
	if (ret_t fired = app_->fire_event(qarn_event{REQUEST_QUEUE_RELEASE, qarn_now(), QARN_FFL, room()}))
		log_ret(fired, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

int32_t qarn_request_manager::room() const
{
	// As perform_sync counts: max_parallel + 1 may run; a negative limit
	// (compared as unsigned) never refuses.
	if (max_parallel_ < 0)
		return std::numeric_limits<int32_t>::max();
	const auto limited = static_cast<int64_t>(running_.size() - network_checks_);
	// With a limit of 4 and four ordinary requests running, 4 + 1 - 4 leaves room for one. If the
	// limit was lowered to 2 meanwhile, 2 + 1 - 4 is -1 and is reported as 0.
	return static_cast<int32_t>(std::max<int64_t>(int64_t{max_parallel_} + 1 - limited, 0));
}

void qarn_request_manager::cancel_on_quit()
{
	// Admission closes at once, before the posted abort runs, so no ordinary request can slip in
	// between.
	accepting_.store(false);
	// The quit waits for every request to end, and a back end that never
	// answers would hold it for the whole time-out: those in flight end now
	// with FAIL_SHUTTING_DOWN, after the other modules have heard of the
	// quit (their last reports survive it on short time-outs of their own,
	// counted from the quit whatever the back end sends meanwhile).
	if (ret_t posted = app_->get_loop().post([this] { abort_all_running_requests(); },
						 qarn_ffl{__FILE__, __func__, __LINE__, "Cancel requests on quit"}))
		log_ret(posted, LOG_CORVO, log_severity::ERROR, QARN_FFL);
}

void qarn_request_manager::abort_all_running_requests()
{
	QARN_LOG(LOG_REQUEST, log_severity::DEBUG).append_cstr("stop");
	accepting_.store(false);
	// Aborting completes requests, whose callbacks may touch the set.
	std::vector<request_handle_ptr> to_abort;
	for (const auto &[request, handle] : running_) {
		// Idle requests have not started and done ones merely await their purge, so neither has
		// anything to abort.
		if (request->resp.state == REQUEST_STATE_IDLE || request->resp.state == REQUEST_STATE_DONE)
			continue;
		if (request->req.flags & REQUEST_FLAG_SURVIVE_SHUTDOWN)
			handle->end_within_timeout();
		else
			to_abort.push_back(handle);
	}
	// The vector shares ownership of the handles, so each stays valid even if an earlier abort
	// changes running_.
	for (const request_handle_ptr &handle : to_abort)
		handle->abort(qarn_make_ret(FAIL_SHUTTING_DOWN, QARN_FFL));
}

} // namespace qarn
