#pragma once

// Threads: set-up, tags, the test event, the session's end and the sends
// run on the application thread; breadcrumbs arrive on the log thread; a
// panic or a fatal error runs on whichever thread has it.
// Locks: the reporter's scope mutex, and under it the fatal-signal texts'
// writer lock; neither is held while calling out or writing a file.

#include "qarn/interfaces/crash_reporter_interface.h"
#include "util/ffl.h"

#include "util/nlohmann_json.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
struct memory_info;

// The modules the reporter reads and sends through, taken by its owner at
// initialisation; the zone and the request manager may be absent.
struct sentry_peers {
	qarn_session_interface *session = nullptr;
	qarn_soundzone_interface *zone = nullptr;
	qarn_request_manager_interface *requests = nullptr;
	// The name of the interface the host created the player through.
	std::string api_name;
};

// A crash-report breadcrumb: what led up to a report.
struct crash_breadcrumb {
	std::string message;
	// The tag name of a log record; empty for other breadcrumbs.
	std::string category;
	// "error", "warning", "info", "debug", "notice" or "no_severity"; empty
	// for other breadcrumbs.
	std::string level;
};

// The newest breadcrumbs the crash reporter keeps for its next report.
constexpr size_t CRASH_BREADCRUMB_LIMIT = 100;

// The reporter as its owner holds it: while enabled, reports leave through
// the request layer.
class qarn_sentry_context {
public:
	virtual ~qarn_sentry_context() = default;
	virtual void set_enabled(bool enabled) = 0;
};

// Sets the reporter up from the configuration ("exception_handler.sentry_dsn",
// "environment", "corvo_version.release", "log_dir" or else "diskcache_dir"
// for the reports a panic or a fatal signal leaves), begins the session of
// this run when "exception_handler.track_sessions" is on, tags the reports
// and sends the reports that earlier runs left on disk. Without a valid DSN
// nothing is ever filed. Application thread.
std::unique_ptr<qarn_sentry_context> qarn_sentry_init(const sentry_peers &peers);

// Tags the reports with the device's identity (ids only, never a name) and
// sets the "os" and "runtime" contexts and the user. Application thread.
void qarn_sentry_set_tags_and_contexts(qarn_sentry_context &context);

// Reports a panic: the panic line becomes a breadcrumb and an error event
// with the stack, written at once to a file that the next start sends.
// Installed as the panic routine's reporter when the library loads; returns,
// and the panic routine ends the process.
std::string qarn_sentry_panic(const std::string &line);

// Reports a fatal error as a panic is reported, with the line
// "Fatal: <message> at <place>", also written to standard error; the
// session goes on. Any thread.
void qarn_sentry_fatal(std::string_view message, qarn_ffl place);

// A breadcrumb with the message alone. Any thread.
void qarn_sentry_add_breadcrumb(const std::string &message);

// Sends an info event "Test message" now, when the reporter is set up.
void qarn_sentry_send_test_event();

// No report leaves or is filed after this; the set-up context stays with
// its owner.
void qarn_sentry_shutdown();

// Tags the reports "memory_usage" "ok" or "above limit" and gives them the
// context "memory": the process's use and the limit, and the system's total
// and use where the platform tells them, as byte sizes.
void qarn_sentry_set_memory_context(const memory_info &memory, uint64_t limit);

// The breadcrumbs held now, oldest first.
std::vector<crash_breadcrumb> qarn_sentry_get_breadcrumbs();

// The scope the next report carries: a tag's value ("" when unset), a
// context and the user (null when unset).
std::string qarn_sentry_get_tag(const std::string &name);
nlohmann::json qarn_sentry_get_context(const std::string &name);
nlohmann::json qarn_sentry_get_user();

} // namespace qarn
