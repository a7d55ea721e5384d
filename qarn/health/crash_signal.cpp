/*
 * Keeps finished report texts in static storage while the process runs, and on a fatal signal
 * joins them with a stack trace into one envelope file. The setters replace texts under the writer
 * mutex; each text carries its own sequence count, so the handler can read it without that mutex.
 * on_fatal_signal claims the single report through the filed flag, has write_report build and
 * store it, then puts back the action found at arming and raises the signal again. write_report
 * needs a directory and an event id, so nothing is filed before arming; scope, breadcrumbs and
 * session may be missing.
 */
#include "qarn/health/crash_signal.h"

#include "qarn/health/crash_envelope.h"
#include "qarn/health/crash_reporter.h"
#include "util/clock.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

namespace qarn {
namespace {

constexpr size_t DIR_BYTES = 512;
constexpr size_t SCOPE_BYTES = 16384;
constexpr size_t SESSION_BYTES = 1024;
constexpr int MAX_FRAMES = 64;
// Room for everything the handler writes into the payload at its largest.
constexpr size_t PAYLOAD_BYTES =
	SCOPE_BYTES + CRASH_BREADCRUMB_LIMIT * (FATAL_BREADCRUMB_BYTES + 1) + MAX_FRAMES * 48 + 1024;

// Text built in a fixed buffer: an append goes in whole or not at all.
class report_buffer {
public:
	report_buffer(char *data, size_t capacity) noexcept : data_(data), capacity_(capacity) {}

	bool append(const char *text, size_t n) noexcept
	{
		// size_ stays at or below capacity_, so this subtraction cannot wrap, while size_ + n
		// could for a huge n.
		if (n > capacity_ - size_)
			return false;
		if (n > 0)
			std::memcpy(data_ + size_, text, n);
		size_ += n;
		return true;
	}
	bool append(std::string_view text) noexcept { return append(text.data(), text.size()); }

	// Digits come out lowest first and are reversed at the end; zeros are added until width is
	// reached, so 7 with width 3 gives "007". The loop body runs at least once, which makes 0
	// print as "0". The width must not pass the 24 places of digits; a 64-bit decimal needs 20.
	bool append_number(uint64_t value, int width = 1, unsigned base = 10) noexcept
	{
		char digits[24];
		int n = 0;
		do {
			digits[n++] = "0123456789abcdef"[value % base];
			value /= base;
		} while (value != 0 || n < width);
		std::reverse(digits, digits + n);
		return append(digits, static_cast<size_t>(n));
	}

	const char *data() const noexcept { return data_; }
	size_t size() const noexcept { return size_; }
	void truncate(size_t size) noexcept { size_ = std::min(size, size_); }

private:
	char *data_;
	size_t capacity_;
	size_t size_ = 0;
};

// A text the handler may read while a writer replaces it: its count is odd
// during a write, and a reader that sees the count move drops its copy.
template <size_t N>
class signal_text {
public:
	// Writers hold the writer lock.
	bool store(std::string_view text) noexcept
	{
		// Refused before the count is touched, so the old text stays readable.
		if (text.size() > N)
			return false;
		const uint32_t seq = seq_.load(std::memory_order_relaxed);
		seq_.store(seq + 1, std::memory_order_relaxed);
		// Orders the odd count before the new bytes and pairs with the acquire fence in append_to.
		// A count of 4 reads 5 during the write and 6 after it.
		std::atomic_thread_fence(std::memory_order_release);
		if (!text.empty())
			std::memcpy(text_, text.data(), text.size());
		size_.store(text.size(), std::memory_order_relaxed);
		seq_.store(seq + 2, std::memory_order_release);
		return true;
	}

	// Appends the whole text; false, leaving out as it was, when the text is
	// empty, being replaced or does not fit.
	bool append_to(report_buffer &out) const noexcept
	{
		const uint32_t before = seq_.load(std::memory_order_acquire);
		// An empty text counts as absent, which is how storing an empty string switches a
		// directory, an id or a session off.
		const size_t size = std::min(size_.load(std::memory_order_relaxed), N);
		if ((before & 1) != 0 || size == 0)
			return false;
		const size_t mark = out.size();
		if (!out.append(text_, size))
			return false;
		// Keeps the copy above ahead of the second look at the count; if the load moved up, a text
		// replaced during the copy could pass as whole.
		std::atomic_thread_fence(std::memory_order_acquire);
		if (seq_.load(std::memory_order_relaxed) == before)
			return true;
		out.truncate(mark);
		return false;
	}

private:
	std::atomic<uint32_t> seq_{0};
	std::atomic<size_t> size_{0};
	char text_[N]{};
};

// Everything the handler needs lives here, so it allocates nothing and keeps its large buffers off
// the signal stack. The mutex guards installed and orders the writers of the texts.
struct fatal_state {
	std::mutex writer;
	bool installed = false;
	std::atomic<bool> filed{false};
	signal_text<DIR_BYTES> dir;
	signal_text<32> event_id;
	signal_text<SCOPE_BYTES> scope;
	signal_text<SESSION_BYTES> session;
	signal_text<FATAL_BREADCRUMB_BYTES> crumbs[CRASH_BREADCRUMB_LIMIT];
	// Counts every breadcrumb stored and is not capped; the slot is this count modulo the limit.
	std::atomic<uint64_t> crumb_count{0};
	// Indexed like FATAL_SIGNALS.
	struct sigaction previous[std::size(FATAL_SIGNALS)]{};
	// The one report a process writes is built here.
	char payload[PAYLOAD_BYTES]{};
	// The handler adds 14 bytes of key, 24 of time and 2 to close, 40 in all, so the longest
	// session text still fits.
	char session_item[SESSION_BYTES + 64]{};
	char head[256]{};
};

constinit fatal_state fatal;

const char *signal_name(int signal_number) noexcept
{
	switch (signal_number) {
	case SIGSEGV:
		return "SIGSEGV";
	case SIGBUS:
		return "SIGBUS";
	case SIGILL:
		return "SIGILL";
	case SIGFPE:
		return "SIGFPE";
	case SIGABRT:
		return "SIGABRT";
	default:
		return "signal";
	}
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a wall-clock time, by arithmetic alone.
bool append_time(report_buffer &out, time_point_ns t) noexcept
{
	const int64_t ns = std::max<int64_t>(t, 0);
	const int64_t secs = ns / NS_PER_SEC;
	const int64_t day_secs = secs % 86400;
	// Days to a civil date, proleptic Gregorian.
	const int64_t z = secs / 86400 + 719468;
	// Years are counted from 1 March here, which puts the leap day last; an era is 400 years or
	// 146097 days. For 1970-01-01 z is 719468, era 4, doe 135080, yoe 369 and doy 306.
	const int64_t era = z / 146097;
	const int64_t doe = z - era * 146097;
	const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	// Months count from March as 0. Day 306 gives mp 10, so day 1 of month 1, and January and
	// February belong to the next civil year: 369 + 1600 + 1 = 1970.
	const int64_t mp = (5 * doy + 2) / 153;
	const int64_t day = doy - (153 * mp + 2) / 5 + 1;
	const int64_t month = mp < 10 ? mp + 3 : mp - 9;
	const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
	const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
	return out.append_number(u(year), 4) && out.append("-") && out.append_number(u(month), 2) &&
	       out.append("-") && out.append_number(u(day), 2) && out.append("T") &&
	       out.append_number(u(day_secs / 3600), 2) && out.append(":") &&
	       out.append_number(u(day_secs / 60 % 60), 2) && out.append(":") && out.append_number(u(day_secs % 60), 2) &&
	       out.append(".") && out.append_number(u(ns % NS_PER_SEC / 1000000), 3) && out.append("Z");
}

// ",<text>" when the text is there; nothing otherwise.
template <size_t N>
void append_member(report_buffer &out, const signal_text<N> &text) noexcept
{
	const size_t mark = out.size();
	if (!out.append(",") || !text.append_to(out))
		out.truncate(mark);
}

void append_breadcrumbs(report_buffer &out) noexcept
{
	out.append(",\"breadcrumbs\":{\"values\":[");
	const uint64_t count = fatal.crumb_count.load(std::memory_order_acquire);
	bool first = true;
	// With a count three above the limit the loop starts at 3, whose slot holds the oldest
	// breadcrumb kept.
	for (uint64_t i = count > CRASH_BREADCRUMB_LIMIT ? count - CRASH_BREADCRUMB_LIMIT : 0; i < count; ++i) {
		const size_t mark = out.size();
		if (!first && !out.append(","))
			break;
		// A breadcrumb that is skipped takes its comma back with it, and first stays set until one
		// has gone in, so the array remains valid JSON.
		if (fatal.crumbs[i % CRASH_BREADCRUMB_LIMIT].append_to(out))
			first = false;
		else
			out.truncate(mark);
	}
	out.append("]}");
}

// The stack of the faulting thread, outermost frame first.
void append_stack(report_buffer &out) noexcept
{
	void *addresses[MAX_FRAMES];
	const int count = ::backtrace(addresses, MAX_FRAMES);
	out.append(",\"threads\":{\"values\":[{\"current\":true,\"crashed\":true,\"stacktrace\":{\"frames\":[");
	// backtrace lists the innermost frame first, so the walk runs backwards; the frame at index 0
	// is written last and takes no comma.
	for (int i = count - 1; i >= 0; --i) {
		// A frame takes at most 23 + 16 + 3 = 42 bytes with a 64-bit address, within the 48 that
		// PAYLOAD_BYTES allows for it.
		out.append("{\"instruction_addr\":\"0x");
		out.append_number(reinterpret_cast<uintptr_t>(addresses[i]), 1, 16);
		out.append(i > 0 ? "\"}," : "\"}");
	}
	out.append("]}}]}");
}

void build_event(report_buffer &out, const report_buffer &id, int signal_number, time_point_ns now) noexcept
{
	out.append("{\"event_id\":\"");
	out.append(id.data(), id.size());
	const auto t = static_cast<uint64_t>(std::max<time_point_ns>(now, 0));
	out.append("\",\"timestamp\":");
	out.append_number(t / NS_PER_SEC);
	out.append(".");
	// The padding matters: 5 ms has to read ".005", not ".5".
	out.append_number(t % NS_PER_SEC / 1000000, 3);
	out.append(",\"platform\":\"native\",\"level\":\"fatal\",\"logger\":\"corvo\",\"message\":{\"formatted\":"
		   "\"Fatal signal ");
	out.append(signal_name(signal_number));
	out.append("\"}");
	append_member(out, fatal.scope);
	append_breadcrumbs(out);
	append_stack(out);
	out.append("}");
}

// write may take only part of the data, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated.
bool write_all(int fd, const char *data, size_t size) noexcept
{
	while (size > 0) {
		const ssize_t n = ::write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

// The length covers the item's body alone, without the newline that write_report puts after it.
bool append_item_header(report_buffer &out, const char *type, size_t length) noexcept
{
	return out.append("{\"type\":\"") && out.append(type) && out.append("\",\"length\":") &&
	       out.append_number(length) && out.append("}\n");
}

// Header, event and, while a session runs, its update "crashed", into a
// file whose name the queue reads only once it is complete.
void write_report(int signal_number) noexcept
{
	char id_text[32];
	report_buffer id(id_text, sizeof(id_text));
	char path_text[DIR_BYTES + 96];
	report_buffer path(path_text, sizeof(path_text) - 1);
	// An emptied directory, a missing id or a text caught in mid-update ends the report before the
	// disk is touched.
	if (!fatal.dir.append_to(path) || !fatal.event_id.append_to(id))
		return;
	// mkdir makes the last path component alone. Its result is ignored since the directory may
	// exist already; a real failure shows when open fails.
	path_text[path.size()] = '\0';
	(void)::mkdir(path_text, 0700);
	const time_point_ns now = qarn_now();
	path.append("/");
	path.append_number(static_cast<uint64_t>(std::max<time_point_ns>(now, 0)));
	path.append("-");
	path.append(id.data(), id.size());
	const size_t stem = path.size();
	path.append(REPORT_FILE_SUFFIX);
	char final_path[sizeof(path_text)];
	std::memcpy(final_path, path_text, path.size());
	final_path[path.size()] = '\0';
	// Both paths share the stem "dir/time-id" and differ in the suffix, so the later rename stays
	// within one directory.
	path.truncate(stem);
	path.append(UNFINISHED_REPORT_SUFFIX);
	path_text[path.size()] = '\0';

	report_buffer event(fatal.payload, sizeof(fatal.payload));
	build_event(event, id, signal_number, now);
	report_buffer session(fatal.session_item, sizeof(fatal.session_item));
	// A session text that is absent or cannot be completed is dropped whole, and the size of 0
	// then leaves its item out.
	if (!fatal.session.append_to(session) || !session.append(",\"timestamp\":\"") || !append_time(session, now) ||
	    !session.append("\"}"))
		session.truncate(0);
	report_buffer head(fatal.head, sizeof(fatal.head));
	head.append("{\"event_id\":\"");
	head.append(id.data(), id.size());
	head.append("\",\"sent_at\":\"");
	append_time(head, now);
	head.append("\"}\n");
	// The event has to be built before this, because its header states the finished size.
	append_item_header(head, "event", event.size());

	// O_EXCL refuses a name that exists, so no earlier file is overwritten.
	const int fd = ::open(path_text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	char item_text[64];
	report_buffer item(item_text, sizeof(item_text));
	bool written = write_all(fd, head.data(), head.size()) && write_all(fd, event.data(), event.size()) &&
		       write_all(fd, "\n", 1);
	if (written && session.size() > 0)
		written = append_item_header(item, "session", session.size()) &&
			  write_all(fd, item.data(), item.size()) && write_all(fd, session.data(), session.size()) &&
			  write_all(fd, "\n", 1);
	// The data is flushed before the rename, so the final name does not stand for contents still
	// waiting to be written. fsync runs even after a failed write, but the failure is kept.
	written = ::fsync(fd) == 0 && written;
	if (::close(fd) == 0 && written)
		(void)::rename(path_text, final_path);
}

extern "C" void on_fatal_signal(int signal_number)
{
	const int saved_errno = errno;
	// The first signal wins; a second one, from another thread or from a fault inside
	// write_report, goes straight to the earlier action.
	if (!fatal.filed.exchange(true))
		write_report(signal_number);
	// The handler found at arming (the port's, or the default action) ends
	// the process: the signal raised here arrives once this one returns.
	for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i)
		if (FATAL_SIGNALS[i] == signal_number)
			(void)::sigaction(signal_number, &fatal.previous[i], nullptr);
	errno = saved_errno;
	(void)::raise(signal_number);
}

} // namespace

void arm_fatal_signal_reports(const std::string &dir, const std::string &event_id)
{
	const std::lock_guard lock(fatal.writer);
	// A directory that does not fit empties the stored one, so reports do not go on landing in the
	// previous place.
	if (!fatal.dir.store(dir))
		fatal.dir.store({});
	fatal.event_id.store(event_id.size() == 32 ? event_id : std::string());
	// A second installation would save on_fatal_signal as its own predecessor, and its closing
	// raise would enter it again without end.
	if (fatal.installed)
		return;
	// The unwinder loads, and allocates, on its first use: not in the handler.
	void *warm_up[4];
	(void)::backtrace(warm_up, 4);
	for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
		struct sigaction action {};
		action.sa_handler = on_fatal_signal;
		sigemptyset(&action.sa_mask);
		// Uses the thread's alternate stack if it has one, so that an overflowed stack can still
		// be reported. Without SA_NODEFER the signal stays blocked in its own handler, which
		// delays the raise until that returns.
		action.sa_flags = SA_ONSTACK;
		(void)::sigaction(FATAL_SIGNALS[i], &action, &fatal.previous[i]);
	}
	fatal.installed = true;
}

void disarm_fatal_signal_reports()
{
	const std::lock_guard lock(fatal.writer);
	fatal.dir.store({});
}

bool set_fatal_signal_scope(std::string_view members)
{
	const std::lock_guard lock(fatal.writer);
	return fatal.scope.store(members);
}

bool add_fatal_signal_breadcrumb(std::string_view object)
{
	const std::lock_guard lock(fatal.writer);
	const uint64_t count = fatal.crumb_count.load(std::memory_order_relaxed);
	// A refused text leaves both the count and the slot's old breadcrumb as they were.
	if (!fatal.crumbs[count % CRASH_BREADCRUMB_LIMIT].store(object))
		return false;
	fatal.crumb_count.store(count + 1, std::memory_order_release);
	return true;
}

bool set_fatal_signal_session(std::string_view open_object)
{
	const std::lock_guard lock(fatal.writer);
	return fatal.session.store(open_object);
}

void mark_fatal_report_filed() noexcept
{
	fatal.filed.store(true);
}

} // namespace qarn
