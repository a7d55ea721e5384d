#pragma once

#include "qarn/event.h"
#include "qarn/module.h"
#include "qarn/socket/select.h"
#include "util/unique_fd.h"

#include <atomic>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

class qarn_audio_interface;
class qarn_error_set_interface;
class qarn_log_handler_interface;
class qarn_playback_interface;
class qarn_promise;
class qarn_session_interface;
class qarn_config;

// The binding's own name ("vantrelapi-5") and a second text it leaves empty.
struct runtime_info_t {
	std::string name;
	std::string extra;
};

using log_handler_factory_t =
	std::function<std::unique_ptr<qarn_log_handler_interface>(qarn_application *)>;
using audio_api_factory_t = std::function<std::unique_ptr<qarn_audio_interface>(qarn_application *)>;
using event_listener = std::function<ret_t(const qarn_event &)>;
// Work posted to the application loop; a failure it returns is logged.
using app_job = absl::AnyInvocable<ret_t()>;

// What the binding hands to new_application.
struct qarn_application_setup {
	qarn_module_table modules = make_module_table();
	// Makes the handler that forwards records to the host's log callback;
	// empty: the log module uses its console handler.
	log_handler_factory_t log_handler_factory;
	// Makes the audio output over the host's callbacks.
	audio_api_factory_t audio_api_factory;
	runtime_info_t runtime_info;
};

// The application: the modules in a table by id, the application loop and
// the event listeners. Everything but the posting, waiting and firing calls
// runs on the application thread. At most one application runs per process.
class qarn_application {
public:
	// Takes the factories and the runtime information; new_application then
	// allocates the modules.
	explicit qarn_application(const qarn_application_setup &setup);
	virtual ~qarn_application();
	qarn_application(const qarn_application &) = delete;
	qarn_application &operator=(const qarn_application &) = delete;

	// Start-up: loads the session file, initialises and post-initialises
	// every module, saves the session and fires L_SESSION_LOADED.
	[[nodiscard]] ret_t start();
	[[nodiscard]] ret_t init_modules(const std::vector<std::string> &session_names);
	[[nodiscard]] ret_t qarn_init();
	[[nodiscard]] ret_t qarn_reset();
	// One step: handles a quit request and runs at most one handler of the
	// loop. False once the application has finished after a quit.
	bool loop_iteration(time_point_ns now, duration_ns timeout);
	// Fires the unload events, shuts the modules down in reverse id order,
	// waits at most 10 s for them to finish and disposes the loop.
	void shutdown_modules();
	[[nodiscard]] ret_t qarn_shutdown();
	bool is_finished();
	[[nodiscard]] ret_t check_alive(time_point_ns steady_now);

	// Any thread. Never runs the job inside the call.
	[[nodiscard]] ret_t post(app_job fn, qarn_ffl ffl);
	// Any thread but the application thread.
	[[nodiscard]] ret_t post_and_wait(select_wait_fn fn, qarn_ffl ffl);
	[[nodiscard]] ret_t post_and_wait_with_timeout(select_wait_fn fn, qarn_ffl ffl, duration_ns timeout);
	[[nodiscard]] ret_t post_and_wait_for_promise(select_promise_fn fn, qarn_ffl ffl, duration_ns timeout);

	// Any thread: delivered later on the application loop. Returns the
	// result of posting, never of delivery.
	[[nodiscard]] ret_t fire_event(qarn_event event);
	[[nodiscard]] ret_t fire_event_no_data(t_event type, time_point_ns time, qarn_ffl ffl);
	[[nodiscard]] ret_t fire_event_with_string(t_event type, time_point_ns time, qarn_ffl ffl, std::string track_id);
	// On the application thread: delivers now, to every initialised module in
	// id order, then to the listeners in name order.
	[[nodiscard]] ret_t fire_event_synchronously(const qarn_event &event);
	// Replaces a listener of the same name. Listeners run one event at a
	// time on the application thread, without the listener mutex held, so
	// one may add or remove listeners; a listener removed during a delivery
	// still hears that event.
	void add_event_listener(const std::string &name, event_listener listener);
	void remove_event_listener(const std::string &name);

	// The session file. save with a parent promise flushes on the loop's
	// disk worker and resolves a child of it with the flush result.
	[[nodiscard]] ret_t save(qarn_promise *parent);
	[[nodiscard]] ret_t qarn_save(std::ostream &out);
	[[nodiscard]] ret_t load(const std::string &path);
	[[nodiscard]] ret_t qarn_load(std::istream &in);

	json_ptr modules_to_json() const;
	bool is_initialized() const noexcept { return initialized_.load(); }
	// Runs the module's initialisation, as start-up does.
	[[nodiscard]] ret_t init_module(qarn_module_instance *module);
	// Slot i holds the module of id i; an empty slot is null.
	const std::vector<std::unique_ptr<qarn_module_instance>> &get_modules() const noexcept { return modules_; }
	qarn_module_instance *get_module(int32_t id) const;
	// The module a unit needs, by its type: T names its slot with a static
	// `module_slot` member (usually the interface the module implements).
	// Null when the slot is empty or holds another kind of module.
	template <class T> T *find() const { return dynamic_cast<T *>(get_module(T::module_slot)); }
	qarn_session_interface *get_session() const noexcept { return session_; }
	qarn_config &get_config() const;
	qarn_select &get_loop() noexcept { return loop_; }
	const log_handler_factory_t &get_log_handler_factory() const noexcept { return log_handler_factory_; }
	const audio_api_factory_t &get_audio_api_factory() const noexcept { return audio_api_factory_; }
	const runtime_info_t &get_runtime_info() const noexcept { return runtime_info_; }
	// Steady time at which the last iteration started to run the loop.
	time_point_ns get_last_loop_time() const noexcept { return last_loop_time_.load(); }

private:
	friend std::unique_ptr<qarn_application> new_application(const qarn_application_setup &setup);

	// A start that failed and was never shut down leaves initialised modules
	// and a running loop with its disk worker: both are shut down so the
	// application can be destroyed.
	void wind_down_failed_start();

	// Installs a written temporary file as the session file, unless a newer
	// save got there first; a failure puts back the dirty bits the save took.
	[[nodiscard]] ret_t complete_save(const ret_t &written, uint64_t sequence, const std::string &temp,
					  uint8_t taken);

	// Takes the cache folder for this player alone; a refusal ends the start
	// before anything in the folder is read.
	[[nodiscard]] ret_t claim_cache_folder();

	// Whether any module left its allocated state: a start refused before
	// that has nothing to shut down.
	bool modules_began() const;
	// The end of every shutdown: the loop, the folder's lock, the slot of
	// the running application and the trace.
	void release_after_shutdown();

	// The application between start-up and the end of its shutdown; at most
	// one per process.
	static std::atomic<qarn_application *> running_application;

	const audio_api_factory_t audio_api_factory_;
	const log_handler_factory_t log_handler_factory_;
	const runtime_info_t runtime_info_;
	std::vector<std::unique_ptr<qarn_module_instance>> modules_;
	qarn_session_interface *session_ = nullptr;
	qarn_playback_interface *playback_ = nullptr;
	// Taken as the modules are made; a save that lands clears its error.
	qarn_error_set_interface *errors_ = nullptr;
	std::atomic<bool> initialized_{false};
	bool quit_handled_ = false;
	std::atomic<time_point_ns> last_loop_time_{0};
	qarn_select loop_;
	// The cache folder's lock, from the start to the end of the shutdown.
	unique_fd cache_lock_;

	std::map<std::string, std::shared_ptr<const event_listener>> listeners_;
	std::mutex listener_mutex_;
	// Saves are numbered; an older save finishing late never replaces a newer one.
	uint64_t save_sequence_ = 0;
	uint64_t installed_sequence_ = 0;
};

// Allocates one module per descriptor of the table, in id order.
std::unique_ptr<qarn_application> new_application(const qarn_application_setup &setup);

} // namespace qarn
