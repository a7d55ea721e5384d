#pragma once

#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/diskcache/resource_base.h"
#include "util/ffl.h"

#include <cstdint>
#include <memory>

namespace qarn {

class qarn_select;

// The resource of one registry slot. Its entry points are called on the
// thread of its loop and return at once: the work runs as a job on the
// loop's disk worker, one job after the other in the order posted, and the
// callback runs afterwards on the loop (or at once, inside the call, when
// the resource has no loop). A pending job keeps the resource alive.
class qarn_resource final : public qarn_resource_base, public std::enable_shared_from_this<qarn_resource> {
public:
	// Owned through a shared pointer; loop may be null (every entry point
	// then fails at once with FAIL_UNAVAILABLE).
	qarn_resource(int32_t id, const resource_context &context, qarn_select *loop);

	void diskcache_open(resource_request request, diskcache_close_completion callback);
	void diskcache_close(diskcache_close_completion callback);
	void diskcache_read(resource_request request, diskcache_io_completion callback);
	void diskcache_write(resource_request request, diskcache_io_completion callback);
	// Any thread: diskcache_close through a job posted to the resource's
	// loop. Should the loop take no more work, the callback gets that
	// failure at once.
	void post_close(diskcache_close_completion callback);
	// The slot is given up: the open file is closed by a job that keeps the
	// resource alive until it ran. Any thread.
	void close_on_release();

	int32_t get_id() const noexcept { return id_; }
	// The base's JSON with "id".
	json_ptr to_json() const;

private:
	using io_work = ret_t (*)(qarn_resource &resource, const resource_request &request, int32_t &bytes);

	std::shared_ptr<qarn_resource> self();
	// Runs work as a disk job; the callback gets its result and the count it
	// left in the job's context.
	void enqueue_io(resource_request request, diskcache_io_completion callback, const char *no_loop,
			int32_t job_context::*bytes, io_work work);

	qarn_select *const loop_;
	const int32_t id_;
};

// The synchronous twin, used on its owner's thread without a worker (the
// metadata view). A file still open at destruction is closed with the
// completeness check.
class qarn_resource_sync final : public qarn_resource_base {
public:
	qarn_resource_sync(const resource_context &context, qarn_ffl ffl);
	~qarn_resource_sync() override;
};

} // namespace qarn
