#include "qarn/log_handlers/log_module.h"

#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/console_log_handler.h"
#include "qarn/log/log_buffer.h"
#include "qarn/log/log_filter.h"
#include "qarn/log/log_secrets.h"
#include "util/thread_name.h"

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

namespace qarn {
namespace {

// What global_log_state points to while a log module lives. It is never
// destroyed, and the module's destructor waits until no caller is inside it,
// so a thread that read the logger pointer just before the module went never
// calls into a destroyed module; such a record goes to the default logger.
class module_gate final : public qarn_logger_interface {
public:
	void log(std::unique_ptr<log_entry> &entry) noexcept override
	{
		callers_.fetch_add(1);
		if (qarn_log_module *module = module_.load())
			module->log(entry);
		else
			basic_log_ctx::instance().log(entry);
		callers_.fetch_sub(1);
	}

	// The first module of the process takes the gate; a second one (the
	// player of a refused second start) gets false and leaves it alone.
	bool open(qarn_log_module *module)
	{
		qarn_log_module *none = nullptr;
		return module_.compare_exchange_strong(none, module);
	}

	void close(qarn_log_module *module)
	{
		module_.compare_exchange_strong(module, nullptr);
		while (callers_.load() != 0)
			std::this_thread::yield();
	}

	static module_gate &instance()
	{
		static module_gate *gate = new module_gate;
		return *gate;
	}

private:
	std::atomic<qarn_log_module *> module_{nullptr};
	std::atomic<int32_t> callers_{0};
};

// Configuration values that are secrets, as key paths and as the dotted
// text of their CONFIG_CHANGED events.
struct secret_config_key {
	const char *dotted;
	std::array<const char *, 3> path;
};

constexpr secret_config_key secret_config_keys[] = {
	{"qarn_password", {"qarn_password", nullptr, nullptr}},
	{"soft_pair_key", {"soft_pair_key", nullptr, nullptr}},
	{"exception_handler.sentry_dsn", {"exception_handler", "sentry_dsn", nullptr}},
	{"vendor_secret", {"vendor_secret", nullptr, nullptr}},
};

constexpr duration_ns initialised_poll_interval = 50 * NS_PER_MS;
// How often an idle log thread looks for counts to tell.
constexpr duration_ns count_check_interval = NS_PER_SEC;

const char *failed_track_kind_name(int32_t kind)
{
	switch (kind) {
	case 0:
		return "None";
	case 1:
		return "PlayFrom";
	case 2:
		return "PlayFromAny";
	case 3:
		return "Queue";
	default:
		return "undefined";
	}
}

[[nodiscard]] ret_t make_log_module(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_log_module>(app);
	return {};
}

} // namespace

const qarn_module_descriptor log_module_descriptor{"log", MODULE_LOG, make_log_module};

qarn_log_module::qarn_log_module(qarn_application *app)
	: qarn_log_module_interface(MODULE_LOG, "log"),
	  session(app != nullptr ? app->get_session() : nullptr)
{
	if (qarn_config *cfg = config()) {
		max_entry_size.store(static_cast<uint32_t>(cfg->get_int("log_buffer_max_entry_size", nullptr)));
		max_bytes = static_cast<uint32_t>(cfg->get_int("log_buffer_max_bytes", nullptr));
	}
	buffer = std::make_unique<log_buffer>(max_bytes);

	// The logger, the masks, the secrets and the early records are the
	// process's: only the module that holds the gate changes them.
	owns_process_log = module_gate::instance().open(this);
	read_config_secrets();
	if (owns_process_log) {
		// The records of a new player's start are its own.
		restart_log_site_bounds();
		global_log_state.logger.store(&module_gate::instance());
	}
	thread_running.store(true);

	{
		const std::lock_guard lock(mutex);
		handlers.reserve(4);
	}
	if (app != nullptr && app->get_log_handler_factory())
		initial_handler = app->get_log_handler_factory()(app);
	if (!initial_handler)
		initial_handler = create_console_log_handler();
	add_log_handler(initial_handler.get());
	update_log_filters();

	if (owns_process_log)
		take_over_default_queue();
	thread = qarn_thread("log", [this] { log_thread_main(); });
}

qarn_log_module::~qarn_log_module()
{
	// What the bounds hold back is told while the handlers still take it.
	if (owns_process_log)
		tell_held_log_counts();
	QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Shutting down logging thread");
	// No record comes in any more, the thread delivers every one it holds,
	// and only then do the handlers go: what was written before this module
	// ended reaches the host, a start that failed before the thread ran too.
	if (owns_process_log) {
		global_log_state.logger.store(&basic_log_ctx::instance());
		module_gate::instance().close(this);
	}

	if (thread_running.load()) {
		initialized.store(true);
		thread_running.store(false);
		buffer->shutdown();
		thread.join();
	}
	const log_masks host_masks = initial_handler->enabled_masks();
	remove_log_handler(initial_handler.get());
	initial_handler.reset();
	handlers.clear();
	buffer.reset();
	// What is written from here on waits in the default queue, as the
	// host's handler would have taken it, for the host to be handed it at
	// the player's end (or the next module of the process to take over).
	if (owns_process_log)
		for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
			global_log_state.enabled_tags[s].store(host_masks[s], std::memory_order_relaxed);
}

qarn_config *qarn_log_module::config() const
{
	return session != nullptr ? &session->get_config() : nullptr;
}

void qarn_log_module::read_config_secrets()
{
	qarn_config *cfg = config();
	if (cfg == nullptr || !owns_process_log)
		return;
	std::vector<std::string> values;
	for (const secret_config_key &key : secret_config_keys)
		values.push_back(cfg->get_string_at(key.path.data()));
	set_log_secrets("config", std::move(values));
}

void qarn_log_module::take_over_default_queue()
{
	basic_log_ctx &queue = basic_log_ctx::instance();
	queue.drain([this](std::unique_ptr<log_entry> entry) {
		if (!log_enabled(entry->tags, entry->severity))
			return;
		// Not cut to size: a record too large for the buffer is refused and freed.
		redact_log_entry(*entry);
		buffer->push(entry);
	});

	// Reported once per loss, not again by a later module of the same run
	// nor by a hand-over to the host.
	if (const uint64_t dropped = queue.take_unreported_drops(); dropped > 0) {
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_cstr("Dropped ")
			.append_kv({"count", dropped})
			.append_cstr(basic_log_ctx::DROPPED_TEXT);
	}
}

ret_t qarn_log_module::qarn_init(qarn_application *app)
{
	if (app != nullptr)
		session = app->find<qarn_session_interface>();
	update_log_filters();
	read_config_secrets();
	if (auto *cmds = app != nullptr ? app->find<qarn_cmd_interface>() : nullptr)
		cmds->register_command(qarn_cmd_def{"test_error_log",
						    [](qarn_cmd_args, qarn_cmd_done done) {
							    QARN_LOG(LOG_CORVO, log_severity::ERROR)
								    .append_cstr("This is a test error.");
							    done(nullptr);
						    },
						    CMD_ON_APP_THREAD | CMD_FROM_PUSHER,
						    {}});
	initialized.store(true);
	return {};
}

void qarn_log_module::log(std::unique_ptr<log_entry> &entry) noexcept
{
	if (!entry)
		return;
	try {
		// Before the cut, so that a cut never leaves part of a secret behind.
		redact_log_entry(*entry);
		const uint32_t limit = max_entry_size.load(std::memory_order_relaxed);
		if (limit < entry->bytes)
			entry->shrink_to(limit);
		if (buffer->push(entry))
			return;
		const std::string line = fmt::sprintf("*Emergency* [%s] %s\n", log_tags().name_of(entry->tags),
						      entry->to_text());
		std::fputs(line.c_str(), stderr);
	} catch (...) {
		// No memory to redact or format: the record is dropped unseen.
	}
}

void qarn_log_module::log_thread_main()
{
	set_thread_priority(1);
	log_entry entry;
	while (!initialized.load())
		qarn_sleep(initialised_poll_interval);
	while (thread_running.load()) {
		if ((buffer->get_unread_count() > 0 || buffer->wait_for_unread(count_check_interval)) &&
		    !buffer->pop(entry))
			dispatch_entry(entry);
		if (owns_process_log)
			tell_due_log_counts();
		tell_buffer_drops(false);
	}
	while (buffer->get_unread_count() >= 1) {
		if (buffer->pop(entry))
			break;
		dispatch_entry(entry);
	}
	tell_buffer_drops(true);
}

void qarn_log_module::tell_buffer_drops(bool at_end)
{
	const uint64_t dropped = buffer->get_dropped_count();
	if (dropped == drops_told)
		return;
	// Once the thread has caught up, so that a burst is told in one
	// record; in a flood that never lets it, once an interval.
	const time_point_ns now = steady_now();
	if (!at_end && buffer->get_unread_count() > 0 && now - drops_told_at < log_site_bound::INTERVAL)
		return;
	const uint64_t count = dropped - drops_told;
	drops_told = dropped;
	drops_told_at = now;
	// Delivered, not pushed: pushed, it would only make the buffer drop
	// another record.
	dispatch_entry(lost_records_entry("Dropped ", count, qarn_log_buffer_interface::DROPPED_TEXT, QARN_FFL));
}

void qarn_log_module::dispatch_entry(const log_entry &entry)
{
	const auto severity = static_cast<size_t>(entry.severity);
	if (severity >= LOG_SEVERITY_COUNT)
		return;
	const bool running = thread_running.load();
	{
		const std::lock_guard lock(mutex);
		delivering = handlers;
		delivery_active = true;
		++delivery_count;
	}
	for (qarn_log_handler_interface *handler : delivering) {
		if ((entry.tags & handler->enabled(entry.severity)) == 0)
			continue;
		try {
			handler->log(entry, running);
		} catch (const std::exception &e) {
			// The other handlers still get the record, and the thread lives on.
			std::fprintf(stderr, "Log handler '%s' failed: %s\n", handler->get_name(), e.what());
		} catch (...) {
			std::fprintf(stderr, "Log handler '%s' failed\n", handler->get_name());
		}
	}
	{
		const std::lock_guard lock(mutex);
		delivery_active = false;
	}
	delivery_done.notify_all();
}

void qarn_log_module::add_log_handler(qarn_log_handler_interface *handler)
{
	if (handler == nullptr)
		return;
	{
		const std::lock_guard lock(mutex);
		handlers.push_back(handler);
	}
	update_log_filters();
}

void qarn_log_module::remove_log_handler(qarn_log_handler_interface *handler)
{
	if (handler == nullptr)
		return;
	bool found = false;
	{
		std::unique_lock lock(mutex);
		const auto at = std::find(handlers.begin(), handlers.end(), handler);
		found = at != handlers.end();
		if (found) {
			handlers.erase(at);
			// A delivery that started before holds the handler in its copy
			// of the list; one that starts later does not.
			const uint64_t started = delivery_count;
			delivery_done.wait(lock, [&] { return !delivery_active || delivery_count != started; });
		}
	}
	if (!found)
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf("log handler '%s' being removed not found", handler->get_name()));
	update_log_filters();
}

log_masks qarn_log_module::read_filter_masks(const std::string &handler_name) const
{
	log_masks masks{};
	qarn_config *cfg = config();
	for (const auto &[tag, tag_name] : log_tags().entries) {
		std::string value;
		std::string full;
		if (cfg != nullptr) {
			value = cfg->get_string("logfilter", handler_name.c_str(), tag_name.c_str(), nullptr);
			full = cfg->get_string("logfilter", handler_name.c_str(), (tag_name + "_full").c_str(), nullptr);
		}
		const auto threshold = static_cast<size_t>(log_filter_threshold(value, full));
		for (size_t s = threshold; s < LOG_SEVERITY_COUNT; ++s)
			masks[s] |= tag;
	}
	return masks;
}

void qarn_log_module::update_log_filters()
{
	// The configuration is read without the lock; the masks then go to the
	// handlers that are still registered.
	std::vector<std::pair<qarn_log_handler_interface *, std::string>> names;
	{
		const std::lock_guard lock(mutex);
		for (qarn_log_handler_interface *handler : handlers)
			names.emplace_back(handler, handler->get_name());
	}
	std::vector<log_masks> masks;
	for (const auto &[handler, name] : names)
		masks.push_back(read_filter_masks(name));

	log_masks all{};
	{
		const std::lock_guard lock(mutex);
		for (size_t i = 0; i < names.size(); ++i)
			if (std::find(handlers.begin(), handlers.end(), names[i].first) != handlers.end())
				names[i].first->set_enabled_masks(masks[i]);
		for (const qarn_log_handler_interface *handler : handlers) {
			const log_masks own = handler->enabled_masks();
			for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
				all[s] |= own[s];
		}
	}
	if (!owns_process_log)
		return;
	for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
		global_log_state.enabled_tags[s].store(all[s], std::memory_order_relaxed);
}

ret_t qarn_log_module::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	if (event.type == CONFIG_CHANGED) {
		const std::string &key = event.get_data<qarn_event_config_key>().key_path;
		if (key.starts_with("logfilter."))
			update_log_filters();
		if (key.starts_with("log_buffer")) {
			if (qarn_config *cfg = config())
				max_entry_size.store(static_cast<uint32_t>(
					cfg->get_int("log_buffer_max_entry_size", nullptr)));
		}
		for (const secret_config_key &secret : secret_config_keys)
			if (key == secret.dotted)
				read_config_secrets();
	} else if (event.type == PLAYBACK_FAILED_TRACK) {
		if (!log_enabled(LOG_CORVO, log_severity::NOTICE))
			return {};
		const auto &failed = event.get_data<qarn_event_failed_track>();
		log_builder(LOG_CORVO, log_severity::NOTICE, QARN_FFL)
			.append_cstr("Failed track: ")
			.append_kv({"failed_track_reason", failed.failed_reason})
			.append_cstr(", ")
			.append_kv({"track_id", failed.track_id})
			.append_cstr(", ")
			.append_kv({"track_title", failed.track_title})
			.append_cstr(", ")
			.append_kv({"failed_track_ondemand", failed_track_kind_name(failed.on_demand)})
			.append_cstr(", at:")
			.append_kv({"ffl", event.ffl.to_string()});
	}
	return {};
}

} // namespace qarn
