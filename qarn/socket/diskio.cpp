#include "qarn/socket/diskio.h"

#include "qarn/log/log.h"
#include "qarn/socket/select.h"
#include "util/clock_advance.h"
#include "util/file_ops.h"

namespace qarn {

qarn_diskio::qarn_diskio(qarn_select &loop)
	: loop_(loop), jobs_("blocking_queue::diskio", QARN_FFL),
	  thread_("diskio", [this] { thread_main(); })
{
}

qarn_diskio::~qarn_diskio()
{
	// Work still queued belongs to a worker that was never disposed: it is
	// dropped unrun, and its handlers with it.
	std::deque<job_t> dropped;
	const auto was = jobs_.close(dropped);
	dropped.clear();
	if (was == qarn_blocking_queue<job_t>::OPEN) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_cstr("Dtor for qarn_diskio called without first calling "
				     "qarn_diskio::dispose_and_wait");
	}
	if (thread_.joinable())
		qarn_panic(QARN_FFL,
			   "Dtor for qarn_diskio called without first joining the internal thread");
}

bool qarn_diskio::is_idle() const
{
	return jobs_.empty() && !busy_.load();
}

void qarn_diskio::dispose_and_wait()
{
	QARN_LOG(LOG_FILE, log_severity::INFO).append_cstr("diskio::dispose_and_wait is started...");
	jobs_.shutdown();
	if (thread_.joinable())
		thread_.join();
	QARN_LOG(LOG_FILE, log_severity::INFO).append_cstr("diskio::dispose_and_wait is ending...");
}

void qarn_diskio::enqueue(diskio_operation operation, qarn_ffl ffl, diskio_handler handler)
{
	// The job lives until its handler is posted: under held clocks the host
	// sees work left all the way from here to the handler's end.
	job_t job = [this, operation = std::move(operation), ffl, handler = std::move(handler),
		     work = held_clock_work{}](bq_status status) mutable {
		ret_t result;
		if (status == bq_status::ok)
			result = operation();
		else
			result = qarn_make_ret_fmt(
				FAIL_SHUTTING_DOWN, QARN_FFL,
				"qarn_diskio operation at %s failed to queue during shutdown",
				ffl.to_string());
		QARN_LOG(LOG_FILE, log_severity::DEBUG)
			.append_cstr("Done with operation at ")
			.append_ffl(ffl);
		// A disposed loop refuses the post; the handler is then dropped.
		if (ret_t posted = loop_.post([handler = std::move(handler),
					       result = std::move(result)]() mutable { handler(result); },
					      ffl))
			QARN_LOG_FAILURE(posted, LOG_FILE, log_severity::DEBUG);
	};
	if (jobs_.push(job) == bq_status::closed)
		job(bq_status::closed);
}

void qarn_diskio::fs_sync(diskio_file file, diskio_handler handler)
{
	enqueue([file = std::move(file)] { return file->sync(); }, QARN_FFL, std::move(handler));
}

void qarn_diskio::fs_unlink(diskio_file file, std::string path, diskio_handler handler)
{
	enqueue(
		[file = std::move(file), path = std::move(path)] {
			// The unlink's result is the one that counts: a file that
			// fails to close is gone from the disk all the same.
			if (file && file->is_open())
				(void)file->close();
			return checked_unlink(path);
		},
		QARN_FFL, std::move(handler));
}

void qarn_diskio::fs_open(diskio_file file, std::string path, qarn_file_mode mode, diskio_handler handler)
{
	enqueue([file = std::move(file), path = std::move(path), mode] { return file->open(path, mode); },
		QARN_FFL, std::move(handler));
}

void qarn_diskio::fs_close(diskio_file file, diskio_handler handler)
{
	// A failed close can mean written data never reached the file, so the
	// caller hears of it.
	enqueue([file = std::move(file)] { return file->close(); }, QARN_FFL, std::move(handler));
}

void qarn_diskio::fs_pread(diskio_file file, void *buffer, int32_t length, int64_t offset,
			   diskio_handler handler)
{
	enqueue(
		[file = std::move(file), buffer, length, offset] {
			if (ret_t sought = file->seek_to(offset))
				return sought;
			return file->read(buffer, length);
		},
		QARN_FFL, std::move(handler));
}

void qarn_diskio::fs_pwrite(diskio_file file, const void *buffer, int32_t length, int64_t offset,
			    diskio_handler handler)
{
	enqueue(
		[file = std::move(file), buffer, length, offset] {
			if (ret_t sought = file->seek_to(offset))
				return sought;
			return file->write(buffer, length);
		},
		QARN_FFL, std::move(handler));
}

void qarn_diskio::fs_run(diskio_file file, diskio_file_operation operation, qarn_ffl ffl,
			 diskio_handler handler)
{
	enqueue([file = std::move(file), operation = std::move(operation)]() mutable { return operation(file); },
		ffl, std::move(handler));
}

void qarn_diskio::thread_main()
{
	QARN_LOG(LOG_SELECT, log_severity::INFO).append_cstr("Disk io thread created");
	const auto wait = [](std::condition_variable &condition, std::unique_lock<std::mutex> &lock) {
		condition.wait(lock);
		return bq_status::ok;
	};
	// Raised under the queue's lock, so the loop never sees an empty queue
	// and an idle worker while a taken batch is still running.
	const auto mark_busy = [this] { busy_.store(true); };
	std::deque<job_t> batch;
	while (jobs_.pop_all_or_wait(batch, wait, mark_busy) == bq_status::ok) {
		while (!batch.empty()) {
			job_t job = std::move(batch.front());
			batch.pop_front();
			job(bq_status::ok);
		}
		busy_.store(false);
	}
	QARN_LOG(LOG_SELECT, log_severity::INFO).append_cstr("Disk io thread finished");
}

} // namespace qarn
