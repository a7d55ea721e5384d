#pragma once

#include "qarn/log/log.h"
#include "qarn/log/log_buffer_interface.h"
#include "qarn/log/log_handler_interface.h"
#include "qarn/module.h"
#include "util/qarn_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <vector>

namespace qarn {

class qarn_config;
class qarn_session_interface;

// The process's logger while it lives, and the owner of the handler list,
// the per-handler filters, the log buffer and the thread "log".
class qarn_log_module_interface : public qarn_module_instance, public qarn_logger_interface {
public:
	static constexpr module_id module_slot = MODULE_LOG;
	using qarn_module_instance::qarn_module_instance;

	// The caller keeps ownership and removes the handler before destroying it.
	virtual void add_log_handler(qarn_log_handler_interface *handler) = 0;
	// When this returns, the handler is not being called and never will be.
	// Not from inside a handler's log().
	virtual void remove_log_handler(qarn_log_handler_interface *handler) = 0;
	virtual void get_logfilter_html(std::ostream &out) = 0;
	virtual qarn_log_buffer_interface &get_log_buffer() = 0;
};

// Module id 3. Records are pushed into the buffer by the threads that make
// them and delivered by the thread "log" to every handler whose masks enable
// them; the filters come from the "logfilter" configuration object.
class qarn_log_module final : public qarn_log_module_interface {
public:
	explicit qarn_log_module(qarn_application *app);
	~qarn_log_module() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	json_ptr get_json() override;

	void add_log_handler(qarn_log_handler_interface *handler) override;
	void remove_log_handler(qarn_log_handler_interface *handler) override;
	void get_logfilter_html(std::ostream &out) override;
	qarn_log_buffer_interface &get_log_buffer() override { return *buffer; }

	// Any thread; waits at most for the buffer's 50 ms lock attempt.
	void log(std::unique_ptr<log_entry> &entry) noexcept override;

	// Recomputes every handler's masks and the published union from the
	// configuration.
	void update_log_filters();

private:
	qarn_config *config() const;
	// The handler's masks as the "logfilter" settings give them.
	log_masks read_filter_masks(const std::string &handler_name) const;
	void read_config_secrets();
	void take_over_default_queue();
	void log_thread_main();
	void dispatch_entry(const log_entry &entry);
	// Delivers a count of the records the buffer dropped since the last.
	void tell_buffer_drops(bool at_end);

	qarn_session_interface *session = nullptr;
	std::unique_ptr<qarn_log_buffer_interface> buffer;
	// Set once at construction: this module holds the process's log gate.
	bool owns_process_log = false;
	std::atomic<bool> initialized{false};
	std::atomic<bool> thread_running{false};
	std::atomic<uint32_t> max_entry_size{0};
	uint32_t max_bytes = 0;
	// Guards the list and the delivery state below; never held while a
	// handler or the configuration is called.
	std::mutex mutex;
	std::vector<qarn_log_handler_interface *> handlers;
	// The log thread delivers each record to a copy of the list; a removal
	// waits until the delivery that may hold the handler is over.
	std::vector<qarn_log_handler_interface *> delivering;
	bool delivery_active = false;
	uint64_t delivery_count = 0;
	std::condition_variable delivery_done;
	std::unique_ptr<qarn_log_handler_interface> initial_handler;
	// The log thread's own.
	uint64_t drops_told = 0;
	time_point_ns drops_told_at = steady_now();
	qarn_thread thread;
};

extern const qarn_module_descriptor log_module_descriptor;

} // namespace qarn
