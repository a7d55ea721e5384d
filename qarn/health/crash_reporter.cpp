#include "qarn/health/crash_reporter.h"

#include "qarn/config.h"
#include "qarn/health/crash_dsn.h"
#include "qarn/health/crash_envelope.h"
#include "qarn/health/crash_signal.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_entry.h"
#include "qarn/log/log_secrets.h"
#include "qarn/port_unix.h"
#include "qarn/request/request_manager.h"
#include "qarn/util/promise.h"
#include "util/dir_walk.h"
#include "util/errno_text.h"
#include "util/file_ops.h"
#include "util/panic.h"
#include "util/string.h"
#include "util/unique_fd.h"

#include <fmt/printf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

namespace qarn {
namespace {

constexpr size_t MAX_QUEUED_REPORTS = 10;
// The reports of this player hold a few tens of KiB: a larger file is none
// of them, and read whole it could take the memory the player needs.
constexpr int64_t MAX_REPORT_BYTES = 256 * 1024;
constexpr duration_ns SEND_TIMEOUT = 60 * NS_PER_SEC;

// Masked as the log masks its records: a report never carries a secret.
std::string masked(std::string text)
{
	redact_log_text(text);
	return text;
}

// A report of the error-report service: no token, never a web-request
// status.
struct qarn_request_sentry final : qarn_request {
	explicit qarn_request_sentry(const std::string &url) : qarn_request(url)
	{
		req.timeout = SEND_TIMEOUT;
		req.flags |= REQUEST_FLAG_NO_STATUS_REPORT;
	}
};

class sentry_context_impl;

// A breadcrumb as the reports list it.
nlohmann::json crumb_json(const crash_breadcrumb &crumb)
{
	nlohmann::json entry = {{"message", crumb.message}};
	if (!crumb.category.empty())
		entry["category"] = crumb.category;
	if (!crumb.level.empty())
		entry["level"] = crumb.level;
	return entry;
}

// The breadcrumb's text for a fatal signal's report, its message shortened
// until it fits the handler's slot.
std::string fitted_crumb_text(crash_breadcrumb crumb)
{
	std::string text = report_text(crumb_json(crumb));
	while (text.size() > FATAL_BREADCRUMB_BYTES && !crumb.message.empty()) {
		const size_t over = text.size() - FATAL_BREADCRUMB_BYTES + 8;
		crumb.message.resize(crumb.message.size() - std::min(crumb.message.size(), over));
		text = report_text(crumb_json(crumb));
	}
	return text;
}

// The process's one reporter state: the scope every report carries, the
// session of this run and the context that sends. Never destroyed: a panic
// during exit still finds it.
class reporter_state final : public qarn_crash_reporter_interface {
public:
	void add_breadcrumb(crash_breadcrumb crumb)
	{
		crumb.message = masked(std::move(crumb.message));
		const std::string fitted = fitted_crumb_text(crumb);
		const std::lock_guard lock(mutex_);
		(void)add_fatal_signal_breadcrumb(fitted);
		crumbs_.push_back(std::move(crumb));
		while (crumbs_.size() > CRASH_BREADCRUMB_LIMIT)
			crumbs_.pop_front();
	}

	std::vector<crash_breadcrumb> breadcrumbs()
	{
		const std::lock_guard lock(mutex_);
		return {crumbs_.begin(), crumbs_.end()};
	}

	void add_log_breadcrumb(const log_entry &entry) override
	{
		add_breadcrumb({entry.to_text(), log_tags().name_of(entry.tags),
				log_severity_report_names().name_of(entry.severity)});
	}

	void set_shutdown_started() override { set_tag("shutdown_started", "yes"); }
	// Sends the session's update "exited"; once.
	void end_session() override;

	void set_tag(const std::string &name, const std::string &value)
	{
		const std::lock_guard lock(mutex_);
		scope_.tags[name] = masked(value);
		publish_locked();
	}

	void set_context(const std::string &name, nlohmann::json value)
	{
		const std::lock_guard lock(mutex_);
		scope_.contexts[name] = std::move(value);
		publish_locked();
	}

	void set_user(nlohmann::json user)
	{
		const std::lock_guard lock(mutex_);
		scope_.user = std::move(user);
		publish_locked();
	}

	void set_release(std::string release, std::string environment)
	{
		const std::lock_guard lock(mutex_);
		scope_.release = std::move(release);
		scope_.environment = std::move(environment);
		publish_locked();
	}

	// This run's session, when tracked; none otherwise.
	void start_session(bool tracked, time_point_ns now)
	{
		const std::lock_guard lock(mutex_);
		session_.reset();
		if (tracked)
			session_ = crash_session{new_event_id(), now, 0};
		publish_locked();
	}

	// An error event was captured: the session counts it.
	void count_error()
	{
		const std::lock_guard lock(mutex_);
		if (session_) {
			++session_->errors;
			publish_locked();
		}
	}

	// The scope with the breadcrumbs, as a report takes it.
	crash_scope snapshot()
	{
		const std::lock_guard lock(mutex_);
		crash_scope scope = scope_;
		for (const crash_breadcrumb &crumb : crumbs_)
			scope.breadcrumbs.push_back(crumb_json(crumb));
		return scope;
	}

	// Written at set-up and at shutdown; read by a panic on any thread.
	void set_crash_dir(const std::string &dir)
	{
		const std::lock_guard lock(mutex_);
		crash_dir_ = dir;
	}

	std::string crash_dir()
	{
		const std::lock_guard lock(mutex_);
		return crash_dir_;
	}

	std::atomic<sentry_context_impl *> active{nullptr};

private:
public:
	// The session's update with that status, ending it; null without one.
	nlohmann::json take_session_update(const char *status, time_point_ns now)
	{
		const std::lock_guard lock(mutex_);
		return take_session_update_locked(status, now);
	}

private:
	nlohmann::json take_session_update_locked(const char *status, time_point_ns now)
	{
		if (!session_)
			return nullptr;
		nlohmann::json update = make_session_update(*session_, status, scope_.user.value("id", ""), scope_, now);
		session_.reset();
		publish_locked();
		return update;
	}

	// What a fatal signal's report takes of the scope and the session,
	// formatted now: the handler cannot.
	void publish_locked()
	{
		const nlohmann::json members = {{"release", scope_.release},
						{"environment", scope_.environment},
						{"tags", scope_.tags},
						{"contexts", scope_.contexts},
						{"user", scope_.user}};
		const std::string text = report_text(members);
		(void)set_fatal_signal_scope(std::string_view(text).substr(1, text.size() - 2));
		std::string session;
		if (session_) {
			crash_session crashed = *session_;
			++crashed.errors;
			session = report_text(make_session_update(crashed, "crashed", scope_.user.value("id", ""), scope_, 0));
			session.pop_back();
		}
		(void)set_fatal_signal_session(session);
	}

	std::mutex mutex_;
	std::deque<crash_breadcrumb> crumbs_;
	crash_scope scope_;
	std::optional<crash_session> session_;
	std::string crash_dir_;
};

reporter_state &state()
{
	static reporter_state *s = new reporter_state;
	return *s;
}

// Writes the whole text to the report file stem + REPORT_FILE_SUFFIX,
// flushed to the disk, under a name the queue reads only once the file is
// complete; false when any step fails. Plain system calls: the process is
// about to end.
bool write_report_file(const std::string &stem, const std::string &text)
{
	const std::string unfinished = stem + UNFINISHED_REPORT_SUFFIX;
	const std::string path = stem + REPORT_FILE_SUFFIX;
	const int fd = ::open(unfinished.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	size_t done = 0;
	while (done < text.size()) {
		const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
		if (n <= 0) {
			::close(fd);
			return false;
		}
		done += static_cast<size_t>(n);
	}
	const bool synced = ::fsync(fd) == 0;
	return ::close(fd) == 0 && synced && ::rename(unfinished.c_str(), path.c_str()) == 0;
}

class sentry_context_impl final : public qarn_sentry_context {
public:
	sentry_context_impl(sentry_peers peers, crash_dsn dsn) : peers_(std::move(peers)), dsn_(std::move(dsn)) {}
	~sentry_context_impl() override
	{
		sentry_context_impl *self = this;
		state().active.compare_exchange_strong(self, nullptr);
	}

	void set_enabled(bool enabled) override { enabled_.store(enabled); }
	const sentry_peers &peers() const noexcept { return peers_; }

	// Hands the envelope to the request layer; on success the file it came
	// from, when any, goes. Application thread.
	void send(const std::string &envelope, const std::string &file = {})
	{
		if (!enabled_.load()) {
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_cstr("Failed to send envelope since sentry transport is not enabled");
			return;
		}
		if (peers_.requests == nullptr) {
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_cstr("Failed to send the sentry envelope since corvo request manager is not "
					     "available yet.");
			return;
		}
		if (!dsn_.valid())
			return;
		if (envelope.empty()) {
			QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("Failed to serialize the sentry envelope");
			return;
		}
		auto request = std::make_shared<qarn_request_sentry>(dsn_.envelope_url());
		request->req.set_header("x-sentry-auth", dsn_.auth_header());
		request->req.request_buf = envelope;
		request->req.request_buf_content_type = "application/x-sentry-envelope";
		auto *root = new qarn_root_promise(
			[file](qarn_root_promise *, const ret_t &result) {
				if (result) {
					log_ret(result, LOG_CORVO, log_severity::WARN, QARN_FFL);
					return;
				}
				if (!file.empty() && ::unlink(file.c_str()) != 0) {
					const int error = errno;
					QARN_LOG(LOG_CORVO, log_severity::WARN)
						.append_string("Cannot remove the sent crash report " + file + ": " +
							       errno_text(error));
				}
			},
			QARN_FFL);
		root->resolve(peers_.requests->perform_promise(std::move(request), root, QARN_FFL));
	}

private:
	const sentry_peers peers_;
	const crash_dsn dsn_;
	std::atomic<bool> enabled_{true};
};

void reporter_state::end_session()
{
	sentry_context_impl *context = active.load();
	if (context == nullptr)
		return;
	const time_point_ns now = qarn_now();
	const nlohmann::json update = take_session_update("exited", now);
	if (!update.is_null())
		context->send(make_session_envelope(update, now));
}

// The report of a panic or a fatal error, written at once to a file that
// the next start sends: the process may not live to send it. A panic's
// report also ends the session as "crashed", and the fault that ends the
// process files no second one.
void file_report(const std::string &line, bool ends_process)
{
	qarn_sentry_add_breadcrumb(line);
	const std::string dir = state().crash_dir();
	if (dir.empty())
		return;
	(void)::mkdir(dir.c_str(), 0700);
	const time_point_ns now = qarn_now();
	state().count_error();
	const nlohmann::json event =
		make_message_event("error", "corvo", masked(line), state().snapshot(), current_stack(), now);
	const nlohmann::json session = ends_process ? state().take_session_update("crashed", now) : nullptr;
	if (ends_process)
		mark_fatal_report_filed();
	(void)write_report_file(dir + "/" + std::to_string(now) + "-" + event.value("event_id", ""),
				make_event_envelope(event, now, session));
}

enum class report_read { whole, too_large, unreadable, no_file };

struct queued_report {
	report_read outcome = report_read::unreadable;
	std::string text;
	// What the file held as far as it was read, or its size, the larger.
	int64_t bytes = 0;
};

// A queued report, read up to one byte past the bound whatever its size
// said, so a file that grows or lies about its size costs no more: never
// through a link nor waiting on a FIFO.
queued_report read_report(const std::string &path)
{
	queued_report out;
	const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
	if (!fd.is_valid()) {
		// A link, a socket.
		if (errno == ELOOP || errno == ENXIO)
			out.outcome = report_read::no_file;
		return out;
	}
	struct stat info {};
	if (::fstat(fd.get(), &info) != 0)
		return out;
	if (!S_ISREG(info.st_mode)) {
		out.outcome = report_read::no_file;
		return out;
	}
	std::string &text = out.text;
	text.resize(static_cast<size_t>(MAX_REPORT_BYTES) + 1);
	size_t done = 0;
	while (done < text.size()) {
		const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return out;
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
	}
	out.bytes = std::max<int64_t>(static_cast<int64_t>(done), info.st_size);
	text.resize(done);
	out.outcome = done > static_cast<size_t>(MAX_REPORT_BYTES) ? report_read::too_large : report_read::whole;
	return out;
}

// What lies under a report's name without being a report file goes once,
// with one record, so that no later start warns of it again: a link itself
// (never what it leads to), a FIFO, an empty folder. A folder with files in
// it is moved aside, out of the reports' names: its files are not the
// player's to delete.
void remove_no_report(const std::string &path)
{
	if (::unlink(path.c_str()) == 0 || (errno == EISDIR && ::rmdir(path.c_str()) == 0)) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string("Removed " + path + " from the crash folder: it is no report file");
		return;
	}
	const std::string aside = path + ".aside";
	if ((errno == ENOTEMPTY || errno == EEXIST) && ::rename(path.c_str(), aside.c_str()) == 0) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string("Moved the folder " + path + " aside to " + aside + ": it is no report file");
		return;
	}
	const int error = errno;
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_string("Cannot remove " + path + ", no report file, from the crash folder: " + errno_text(error));
}

// The reports earlier runs left, oldest name first.
void send_queued_reports(sentry_context_impl &context, const std::string &dir)
{
	std::vector<std::string> files;
	if (list_directory_paths(dir, files, false, true))
		return;
	std::sort(files.begin(), files.end());
	std::vector<std::string> reports;
	for (const std::string &path : files) {
		const std::string_view name(path);
		if (name.ends_with(REPORT_FILE_SUFFIX))
			reports.push_back(path);
		else if (name.ends_with(UNFINISHED_REPORT_SUFFIX))
			(void)::unlink(path.c_str()); // a write the crash cut short
	}
	// A report is sent only where it can be removed once sent: from a
	// folder the player cannot write, every start would send it again.
	if (!reports.empty() && ::access(dir.c_str(), W_OK | X_OK) != 0) {
		const int error = errno;
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("The crash folder %s is not writable (%s): its %zu reports stay unsent "
						    "until it is",
						    dir, errno_text(error), reports.size()));
		return;
	}
	// The disk keeps the newest few while the service cannot be reached.
	const size_t drop = reports.size() > MAX_QUEUED_REPORTS ? reports.size() - MAX_QUEUED_REPORTS : 0;
	for (size_t i = 0; i < drop; ++i) {
		QARN_LOG(LOG_CORVO, log_severity::WARN).append_string("Dropping old crash report " + reports[i]);
		(void)::unlink(reports[i].c_str());
	}
	for (size_t i = drop; i < reports.size(); ++i) {
		const std::string &path = reports[i];
		const queued_report report = read_report(path);
		switch (report.outcome) {
		case report_read::whole:
			context.send(report.text, path);
			break;
		case report_read::too_large:
			QARN_LOG(LOG_CORVO, log_severity::WARN)
				.append_string(fmt::sprintf(
					"Dropping crash report %s of %lld bytes, over the bound of %lld bytes", path,
					static_cast<long long>(report.bytes), static_cast<long long>(MAX_REPORT_BYTES)));
			(void)::unlink(path.c_str());
			break;
		case report_read::unreadable:
			QARN_LOG(LOG_CORVO, log_severity::WARN).append_string("Cannot read crash report " + path);
			break;
		case report_read::no_file:
			remove_no_report(path);
			break;
		}
	}
}

// The panic routine and the floors that call the crash reporter sit below
// this unit and learn of it here, when the library is loaded.
const bool crash_reporter_installed =
	(set_panic_reporter(&qarn_sentry_panic), install_crash_reporter(&state()), true);

} // namespace

std::unique_ptr<qarn_sentry_context> qarn_sentry_init(const sentry_peers &peers)
{
	if (peers.session == nullptr)
		return nullptr;
	const qarn_config &config = peers.session->get_config();
	const std::string release = config.get_string("corvo_version", "release", nullptr);
	state().set_release(release, config.get_string("environment", nullptr));
	std::string dir = config.get_string("log_dir", nullptr);
	if (dir.empty())
		dir = config.get_string("diskcache_dir", nullptr) + "/sentry";
	QARN_LOG(LOG_CORVO, log_severity::NOTICE)
		.append_cstr("No sentry transport is specified, the corvo's implementation will be used");
	crash_dsn dsn = parse_crash_dsn(config.get_string("exception_handler", "sentry_dsn", nullptr));
	// Reports that could never be sent would only fill the disk.
	const bool files_reports = dsn.valid();
	if (!files_reports)
		QARN_LOG(LOG_CORVO, log_severity::NOTICE)
			.append_cstr("No valid sentry DSN is set, crashes leave no report");
	// Made by the first report that needs it.
	state().set_crash_dir(files_reports ? dir : std::string());
	if (files_reports)
		arm_fatal_signal_reports(dir, new_event_id());
	// A session belongs to a release: without one the service refuses it.
	state().start_session(config.get_bool("exception_handler", "track_sessions", nullptr) && !release.empty(),
			      qarn_now());

	auto context = std::make_unique<sentry_context_impl>(peers, std::move(dsn));
	state().active.store(context.get());
	qarn_sentry_set_tags_and_contexts(*context);
	send_queued_reports(*context, dir);
	return context;
}

void qarn_sentry_set_tags_and_contexts(qarn_sentry_context &context)
{
	const sentry_peers &peers = static_cast<sentry_context_impl &>(context).peers();
	qarn_session_interface *session = peers.session;
	qarn_soundzone_interface *zone = peers.zone;
	if (session == nullptr || zone == nullptr)
		return;
	const qarn_config &config = session->get_config();
	const std::string device_id = zone->get_device_id();
	const std::pair<const char *, std::string> tags[] = {
		{"DeviceId", device_id},
		{"SoundZoneId", zone->get_soundzone_id()},
		{"AccountId", zone->get_account_id()},
		{"LocationId", zone->get_location_id()},
		{"TimeZone", zone->get_time_zone_name()},
		{"Platform", config.get_string("platform", nullptr)},
		{"tier", std::to_string(zone->get_tier())},
		{"is_demo", zone->is_demo() ? "yes" : "no"},
		{"is_dev", "no"},
		{"test_identity", config.get_string("test_identity", nullptr)},
		{"CorvoVersion", config.get_string("corvo_version", "version", nullptr)},
		{"AppVersion", config.get_string("app_version", "version", nullptr)},
		{"SDKVersion", config.get_string("sdk_version", "version", nullptr)},
	};
	for (const auto &[name, value] : tags)
		state().set_tag(name, value);
	state().set_context("os", {{"type", "os"},
				   {"name", masked(session->get_os_version())},
				   {"version", config.get_string("corvo_version", "version", nullptr)},
				   {"platform", config.get_string("platform", nullptr)},
				   {"api", peers.api_name}});
	state().set_context("runtime", {{"type", "runtime"},
					{"name", "Corvo"},
					{"version", config.get_string("corvo_version", "release", nullptr)}});
	state().set_user({{"id", masked(device_id)}});
}

std::string qarn_sentry_panic(const std::string &line)
{
	try {
		file_report(line, true);
	} catch (...) {
	}
	return masked(line);
}

void qarn_sentry_fatal(std::string_view message, qarn_ffl place)
{
	const std::string line = fmt::sprintf("Fatal: %s at %s", std::string(message), place.to_string());
	std::fputs((masked(line) + "\n").c_str(), stderr);
	std::fflush(stderr);
	try {
		file_report(line, false);
	} catch (...) {
	}
}

void qarn_sentry_add_breadcrumb(const std::string &message)
{
	state().add_breadcrumb({message, {}, {}});
}

void qarn_sentry_send_test_event()
{
	sentry_context_impl *context = state().active.load();
	if (context == nullptr)
		return;
	const time_point_ns now = qarn_now();
	const nlohmann::json event = make_message_event("info", "manual", "Test message", state().snapshot(), {}, now);
	context->send(make_event_envelope(event, now));
}

void qarn_sentry_shutdown()
{
	disarm_fatal_signal_reports();
	state().set_crash_dir({});
	if (sentry_context_impl *context = state().active.exchange(nullptr))
		context->set_enabled(false);
}

void qarn_sentry_set_memory_context(const memory_info &memory, uint64_t limit)
{
	const auto used = static_cast<int64_t>(memory.current_working_set);
	state().set_tag("memory_usage", static_cast<int64_t>(limit) >= used ? "ok" : "above limit");
	nlohmann::json context = nlohmann::json::object();
	context["proc_used"] = format_byte_size(used);
	context["proc_max"] = format_byte_size(static_cast<int64_t>(limit));
	if (memory.total_virtual_memory != 0)
		context["sys_total"] = format_byte_size(static_cast<int64_t>(memory.total_virtual_memory));
	if (memory.available_virtual_memory != 0)
		context["sys_used"] = format_byte_size(
			static_cast<int64_t>(memory.total_virtual_memory - memory.available_virtual_memory));
	state().set_context("memory", std::move(context));
}

std::vector<crash_breadcrumb> qarn_sentry_get_breadcrumbs()
{
	return state().breadcrumbs();
}

std::string qarn_sentry_get_tag(const std::string &name)
{
	const crash_scope scope = state().snapshot();
	return scope.tags.contains(name) ? scope.tags[name].get<std::string>() : std::string();
}

nlohmann::json qarn_sentry_get_context(const std::string &name)
{
	const crash_scope scope = state().snapshot();
	return scope.contexts.contains(name) ? scope.contexts[name] : nlohmann::json();
}

nlohmann::json qarn_sentry_get_user()
{
	return state().snapshot().user;
}

} // namespace qarn
