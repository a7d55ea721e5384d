/*
 * Collects trace events as JSON texts in memory and writes them, on a flush or at shutdown, into
 * one file as elements of a "traceEvents" array. A single process-wide state holds the file, the
 * pending texts and an active flag; the mutex guards all of it except the flag, which is atomic so
 * that event sites can test it without locking. An event is built and turned into text outside the
 * lock, and only the append takes it. trace_shutdown writes the end of the array, so the file is
 * complete JSON only after that call.
 */
#include "qarn/trace.h"

#include "qarn/log/log.h"
#include "util/clock.h"
#include "util/errno_text.h"
#include "util/json.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace qarn {
namespace {

struct trace_state {
	std::atomic<bool> active{false};
	std::mutex mutex;
	FILE *file = nullptr;
	// Events since the last flush, each one JSON object text.
	std::vector<std::string> pending;
	// Chooses the separator: the first event in a file gets "\n", later ones ",\n", so no comma
	// trails.
	bool wrote_event = false;
};

trace_state &state()
{
	// Built on first use, which the language makes thread-safe, so no start order matters.
	static trace_state s;
	return s;
}

// The caller holds the mutex.
void write_pending(trace_state &s)
{
	if (s.file == nullptr)
		return;
	for (const std::string &event : s.pending) {
		std::fputs(s.wrote_event ? ",\n" : "\n", s.file);
		std::fputs(event.c_str(), s.file);
		s.wrote_event = true;
	}
	s.pending.clear();
	std::fflush(s.file);
}

} // namespace

void trace_start(const std::string &path)
{
	trace_state &s = state();
	std::lock_guard lock(s.mutex);
	if (s.file != nullptr)
		return;
	s.file = std::fopen(path.c_str(), "w");
	if (s.file == nullptr) {
		// Saved before the logging calls, which may overwrite errno.
		const int error = errno;
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_cstr("Unable to open trace file ")
			.append_kv({"file", path})
			.append_cstr(": ")
			.append_string(errno_text(error));
		return;
	}
	std::fputs("{\"traceEvents\":[", s.file);
	s.wrote_event = false;
	// Reached only after a successful open, so callers can read a failed start from the flag.
	s.active.store(true);
}

void trace_flush()
{
	trace_state &s = state();
	std::lock_guard lock(s.mutex);
	write_pending(s);
}

void trace_shutdown()
{
	trace_state &s = state();
	std::lock_guard lock(s.mutex);
	// Turns new events away first. One that passed the check earlier waits for the lock in
	// keep_event and is then dropped, because the file is null.
	s.active.store(false);
	write_pending(s);
	if (s.file == nullptr)
		return;
	std::fputs("\n]}\n", s.file);
	std::fclose(s.file);
	s.file = nullptr;
}

bool trace_is_active() noexcept
{
	// Relaxed is enough because the flag is only an early filter; keep_event looks at the file
	// again under the mutex.
	return state().active.load(std::memory_order_relaxed);
}

namespace {

json_ptr make_event(const char *category, const std::string &name, char phase, time_point_ns steady_time)
{
	json_ptr event = json_make_object();
	json_add_cstr(event.get(), "cat", category);
	json_add_string(event.get(), "name", name);
	json_add_string(event.get(), "ph", std::string(1, phase));
	json_object_object_add(event.get(), "pid", json_object_new_int64(::getpid()));
	json_object_object_add(event.get(), "tid", json_object_new_int64(::gettid()));
	// The format counts in microseconds; the cast comes before the division to keep the fraction,
	// so 2500 ns becomes 2.5.
	json_add_double(event.get(), "ts", static_cast<double>(steady_time) / NS_PER_US);
	return event;
}

void keep_event(const json_ptr &event)
{
	std::string text = json_to_string(event);
	trace_state &s = state();
	std::lock_guard lock(s.mutex);
	if (s.file != nullptr)
		s.pending.push_back(std::move(text));
}

} // namespace

void trace_event(const char *category, const std::string &name, char phase, uint64_t id,
		 const char *arg_name, const std::string &arg_value)
{
	if (!trace_is_active())
		return;
	json_ptr event = make_event(category, name, phase, steady_now());
	if (phase == 'S' || phase == 'F')
		json_add_string(event.get(), "id", std::to_string(id));
	if (arg_name != nullptr) {
		json_ptr args = json_make_object();
		json_add_string(args.get(), arg_name, arg_value);
		// json_object_object_add takes over the reference, hence release(); otherwise args would
		// be freed twice.
		json_object_object_add(event.get(), "args", args.release());
	}
	keep_event(event);
}

trace_scope::trace_scope(const char *category, const char *name) noexcept : category_(category), name_(name)
{
	if (trace_is_active())
		start_ = steady_now();
}

trace_scope::~trace_scope()
{
	// A start of 0 also drops a span that was already running when the profiler came on, as its
	// length is unknown.
	if (start_ == 0 || !trace_is_active())
		return;
	const duration_ns lasted = steady_now() - start_;
	if (lasted < MIN_DURATION)
		return;
	// Stamped with the start but appended at the end, so an inner span precedes its outer one in
	// the file.
	json_ptr event = make_event(category_, name_, 'X', start_);
	json_add_double(event.get(), "dur", static_cast<double>(lasted) / NS_PER_US);
	keep_event(event);
}

} // namespace qarn
