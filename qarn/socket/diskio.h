#pragma once

#include "qarn/socket/blocking_queue.h"
#include "util/ffl.h"
#include "util/file.h"
#include "util/qarn_thread.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <atomic>
#include <memory>
#include <string>

namespace qarn {

class qarn_select;

// Blocking work done on the worker thread; an empty result is success.
using diskio_operation = absl::AnyInvocable<ret_t()>;
// Receives the operation's result on the loop's thread.
using diskio_handler = absl::AnyInvocable<void(const ret_t &)>;
using diskio_file = std::shared_ptr<qarn_file_interface>;
// File work run on the worker with the file the caller handed over.
using diskio_file_operation = absl::AnyInvocable<ret_t(const diskio_file &)>;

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

	// File operations. The queued job keeps the file alive until it ran;
	// buffers stay the caller's and must outlive the handler's call.
	virtual void fs_sync(diskio_file file, diskio_handler handler) = 0;
	// Closes an open file first (that outcome is dropped), then unlinks path.
	virtual void fs_unlink(diskio_file file, std::string path, diskio_handler handler) = 0;
	virtual void fs_open(diskio_file file, std::string path, qarn_file_mode mode, diskio_handler handler) = 0;
	virtual void fs_close(diskio_file file, diskio_handler handler) = 0;
	// Seeks to offset, and reads only when that worked.
	virtual void fs_pread(diskio_file file, void *buffer, int32_t length, int64_t offset,
			      diskio_handler handler) = 0;
	virtual void fs_pwrite(diskio_file file, const void *buffer, int32_t length, int64_t offset,
			       diskio_handler handler) = 0;
	virtual void fs_run(diskio_file file, diskio_file_operation operation, qarn_ffl ffl,
			    diskio_handler handler) = 0;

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
	void fs_sync(diskio_file file, diskio_handler handler) override;
	void fs_unlink(diskio_file file, std::string path, diskio_handler handler) override;
	void fs_open(diskio_file file, std::string path, qarn_file_mode mode, diskio_handler handler) override;
	void fs_close(diskio_file file, diskio_handler handler) override;
	void fs_pread(diskio_file file, void *buffer, int32_t length, int64_t offset,
		      diskio_handler handler) override;
	void fs_pwrite(diskio_file file, const void *buffer, int32_t length, int64_t offset,
		       diskio_handler handler) override;
	void fs_run(diskio_file file, diskio_file_operation operation, qarn_ffl ffl,
		    diskio_handler handler) override;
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
