#pragma once

#include "qarn/socket/blocking_queue.h"
#include "util/ffl.h"
#include "util/qarn_thread.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <atomic>

namespace qarn {

class qarn_select;

// Blocking work done on the worker thread; an empty result is success.
using diskio_operation = absl::AnyInvocable<ret_t()>;
// Receives the operation's result on the loop's thread.
using diskio_handler = absl::AnyInvocable<void(const ret_t &)>;

// A loop's disk worker: runs blocking file work one job after the other on
// its own thread and hands each result back to the loop. Called on the
// loop's thread only.
class qarn_diskio_interface {
public:
	virtual ~qarn_diskio_interface() = default;

	// Nothing queued and nothing running.
	virtual bool is_idle() const = 0;
	// Runs what is still queued, then ends the worker thread.
	virtual void dispose_and_wait() = 0;
	// Queues the operation; handler(result) is posted to the loop. Work
	// offered after the worker closed is not run: its handler gets
	// FAIL_SHUTTING_DOWN.
	virtual void enqueue(diskio_operation operation, qarn_ffl ffl, diskio_handler handler) = 0;
};

class qarn_diskio final : public qarn_diskio_interface {
public:
	explicit qarn_diskio(qarn_select &loop);
	~qarn_diskio() override;

	bool is_idle() const override;
	void dispose_and_wait() override;
	void enqueue(diskio_operation operation, qarn_ffl ffl, diskio_handler handler) override;

private:
	using job_t = absl::AnyInvocable<void(bq_status)>;

	void thread_main();

	qarn_select &loop_;
	std::atomic<bool> busy_{false};
	qarn_blocking_queue<job_t> jobs_;
	qarn_thread thread_;
};

} // namespace qarn
