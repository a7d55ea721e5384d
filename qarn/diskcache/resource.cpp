/*
 * Moves the blocking file work of a resource off its loop thread. An entry point packs the request
 * into a job for the loop's disk worker, the job calls the matching do_diskcache_ method of the
 * base, and the completion hands the result to the caller's callback. Jobs hold a shared pointer
 * from self(), so the object outlives its pending work. The synchronous variant calls the base
 * directly and closes its file on destruction.
 */
#include "qarn/diskcache/resource.h"

#include "qarn/app.h"
#include "qarn/diskcache/resource_kinds.h"
#include "qarn/log/log.h"
#include "qarn/socket/diskio.h"
#include "qarn/socket/select.h"
#include "util/json.h"
#include "util/panic.h"

#include <fmt/printf.h>

namespace qarn {

qarn_resource::qarn_resource(int32_t id, const resource_context &context, qarn_select *loop)
	: qarn_resource_base(context, fmt::sprintf("Resource %d", id)), loop_(loop), id_(id)
{
}

std::shared_ptr<qarn_resource> qarn_resource::self()
{
	// lock() gives null when no shared pointer owns the object, which includes the time of its
	// destruction, so no job can be posted from a destructor.
	std::shared_ptr<qarn_resource> shared = weak_from_this().lock();
	if (!shared)
		qarn_panic(QARN_FFL, "qarn_resource posts jobs only while owned by a shared pointer");
	return shared;
}

void qarn_resource::diskcache_open(resource_request request, diskcache_close_completion callback)
{
	if (loop_ == nullptr) {
		callback(QARN_RET(FAIL_UNAVAILABLE, "Disk Cache Open select not available!"));
		return;
	}
	loop_->get_diskio().enqueue(
		[resource = self(), request = std::move(request)] {
			QARN_LOG(LOG_DISKCACHE, log_severity::DEBUG)
				.append_cstr("FinishDiskCacheOpen resource_id: ")
				.append_kv({"resource_id", resource->id_});
			// The failure is logged here on the worker and also passed on to the callback.
			ret_t opened = resource->do_diskcache_open(request);
			QARN_LOG_FAILURE(opened, LOG_CORVO, log_severity::ERROR);
			return opened;
		},
		QARN_FFL, [callback = std::move(callback)](const ret_t &result) mutable { callback(result); });
}

void qarn_resource::diskcache_close(diskcache_close_completion callback)
{
	if (loop_ == nullptr) {
		callback(QARN_RET(FAIL_UNAVAILABLE, "Disk Cache Close select not available!"));
		return;
	}
	loop_->get_diskio().enqueue(
		[resource = self()] {
			// Logged inside the job, so is_open tells the state when the close runs, after the
			// jobs queued before it, and not when it was asked for.
			QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
				.append_cstr("diskcache_close resource_id: ")
				.append_kv({"resource_id", resource->id_})
				.append_cstr(" is_open: ")
				.append_kv({"open", resource->is_open()});
			return resource->do_diskcache_close(true);
		},
		QARN_FFL, [callback = std::move(callback)](const ret_t &result) mutable { callback(result); });
}

void qarn_resource::enqueue_io(resource_request request, diskcache_io_completion callback, const char *no_loop,
			       int32_t job_context::*bytes, io_work work)
{
	if (loop_ == nullptr) {
		// A count of -1 marks a request that never became a job.
		callback(qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL, no_loop), -1);
		return;
	}
	// Job and completion share this context: the job leaves its count there and the completion
	// reads it afterwards. The member pointer bytes picks the read or the write count.
	auto context = std::make_shared<job_context>();
	loop_->get_diskio().enqueue(
		[resource = self(), request = std::move(request), context, bytes, work] {
			return work(*resource, request, (*context).*bytes);
		},
		QARN_FFL,
		[callback = std::move(callback), context, bytes](const ret_t &result) mutable {
			callback(result, (*context).*bytes);
		});
}

void qarn_resource::diskcache_read(resource_request request, diskcache_io_completion callback)
{
	// io_work is a plain function pointer, so the lambda must not capture anything; the resource
	// comes in as an argument.
	enqueue_io(std::move(request), std::move(callback), "Disk Cache Read select not available!",
		   &job_context::bytes_read,
		   [](qarn_resource &resource, const resource_request &job, int32_t &bytes) {
			   return resource.do_diskcache_read(job, bytes);
		   });
}

void qarn_resource::diskcache_write(resource_request request, diskcache_io_completion callback)
{
	enqueue_io(std::move(request), std::move(callback), "Disk Cache Write select not available!",
		   &job_context::bytes_written,
		   [](qarn_resource &resource, const resource_request &job, int32_t &bytes) {
			   ret_t written = resource.do_diskcache_write(job, bytes);
			   qarn_application *app = resource.context_.app;
			   // A failed file write is also announced as an application event. The outcome of
			   // firing it is chained to the write failure, so the callback still learns of both.
			   if (ret_has_code(written, FAIL_WRITE_FILE) && app != nullptr)
				   written = ret_chain(app->fire_event_no_data(DISKCACHE_WRITE_ERROR, qarn_now(), QARN_FFL),
						       std::move(written));
			   return written;
		   });
}

void qarn_resource::post_close(diskcache_close_completion callback)
{
	if (loop_ == nullptr) {
		diskcache_close(std::move(callback));
		return;
	}
	// The job owns the callback; a refused post hands it back untouched.
	auto pending = std::make_shared<diskcache_close_completion>(std::move(callback));
	// The detour over the loop is what allows a call from another thread, since diskcache_close()
	// belongs to the loop's thread.
	const ret_t posted = loop_->post(
		[resource = self(), pending] { resource->diskcache_close(std::move(*pending)); }, QARN_FFL);
	// A callback still present means that the job did not take it, so it is told of the refused
	// post here.
	if (posted && *pending)
		(*pending)(posted);
}

void qarn_resource::close_on_release()
{
	std::shared_ptr<qarn_resource> resource = self();
	// The callback holds the resource as well, so it lives until the result is logged.
	post_close([resource](const ret_t &result) {
		QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
			.append_string(fmt::sprintf("qarn_resource %d is destructed now with ret:%s", resource->id_,
						    ret_to_string(result)));
	});
}

json_ptr qarn_resource::to_json() const
{
	json_ptr json = qarn_resource_base::to_json();
	json_add_string(json.get(), "id", resource_id_names().json_name_of(static_cast<resource_id>(id_)));
	return json;
}

qarn_resource_sync::qarn_resource_sync(const resource_context &context, qarn_ffl ffl)
	: qarn_resource_base(context, fmt::sprintf("qarn_resource_sync at '%s'", ffl.to_string()))
{
}

qarn_resource_sync::~qarn_resource_sync()
{
	// The base destructor does not save the block map, so this has to happen here; a destructor
	// cannot return the failure, hence the log.
	if (is_open())
		QARN_LOG_FAILURE(do_diskcache_close(true), LOG_CORVO, log_severity::WARN);
}

} // namespace qarn
