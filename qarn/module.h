#pragma once

#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace google::protobuf {
class Any;
}

namespace qarn {

class qarn_application;
struct qarn_event;

// The module ids: the slot of each built-in module in the application's
// table. Allocation and start-up run in this order, shutdown in reverse.
enum module_id : int32_t {
	MODULE_EXCEPTION_HANDLER = 0,
	MODULE_SESSION = 1,
	MODULE_TIMEZONE = 2,
	MODULE_LOG = 3,
	MODULE_FILE_LOG = 4,
	MODULE_LOGCENTER_LOG = 5,
	MODULE_SYSLOG_LOG = 6,
	MODULE_SENTRY_LOG = 7,
	MODULE_SOUNDZONE = 8,
	MODULE_ERROR = 9,
	MODULE_AUTH = 10,
	MODULE_DISKCACHE = 11,
	MODULE_REQUEST_MANAGER = 12,
	MODULE_COLLECTION_DB = 13,
	MODULE_TIMELINE = 14,
	MODULE_TRACK_DB = 15,
	MODULE_CHANNEL_DB = 16,
	MODULE_SCHEDULER = 17,
	MODULE_PREFETCH = 18,
	MODULE_PLAYBACK = 19,
	MODULE_PUSHER_CLIENT = 20,
	MODULE_LOOP = 21,
	MODULE_WEBSERVER = 22,
	MODULE_WEBSERVER_HANDLERS = 23,
	MODULE_CMDS = 24,
	MODULE_DSP = 25,
	MODULE_FETCH_ALBUM_IMAGE = 26,
	MODULE_UPGRADE_CORVO = 27,
	MODULE_CLEAN = 28,
	MODULE_MONITOR = 29,
	MODULE_BLOCKED_TRACK = 30,
	MODULE_TROUBLE = 31,
	MODULE_PORT = 32,
	MODULE_CIRCUIT_BREAKER = 33,
	MODULE_PUSHER_API = 34,
	MODULE_METRIC_COLLECTOR = 35,
	MODULE_SCROBBLER = 36,
	MODULE_PLAYBACK_PLAN = 37,
	MODULE_QUEUE_TRACK = 38,
	MODULE_FLAGS = 39,
};

constexpr int32_t MODULE_COUNT = 40;

enum module_state : int32_t {
	MODULE_CONSTRUCTED = 0,
	MODULE_ALLOCATED = 1,
	// Also after a failed qarn_init.
	MODULE_INITIALISED = 2,
	MODULE_SHUT_DOWN = 3,
};

// The base of every module. The application calls the hooks at fixed moments
// on the application thread; a hook a module does not override succeeds
// (is_finished: true) and does nothing.
class qarn_module_instance {
public:
	qarn_module_instance(int32_t id, std::string name) : id(id), name(std::move(name)) {}
	virtual ~qarn_module_instance() = default;

	qarn_module_instance(const qarn_module_instance &) = delete;
	qarn_module_instance &operator=(const qarn_module_instance &) = delete;

	[[nodiscard]] virtual ret_t qarn_init(qarn_application *app);
	[[nodiscard]] virtual ret_t qarn_post_init(qarn_application *app);
	[[nodiscard]] virtual ret_t qarn_shutdown(qarn_application *app);
	[[nodiscard]] virtual ret_t qarn_event_handler(qarn_application *app, const qarn_event &event);
	[[nodiscard]] virtual ret_t qarn_reset(qarn_application *app);
	// Packs the module's own module-data message into any.
	[[nodiscard]] virtual ret_t pack_data(google::protobuf::Any *any);
	// Restores from the entry of the session file (an empty Any when the
	// entry held none); called before qarn_init.
	[[nodiscard]] virtual ret_t unpack_data(const google::protobuf::Any &any);
	virtual json_ptr get_json();
	// Asked while the application winds down, until every module says true.
	virtual bool is_finished();

	int32_t get_state() const noexcept { return state_.load(); }
	// The application moves a module through its states.
	void set_state(module_state state) noexcept { state_.store(state); }

	const int32_t id;
	const std::string name;

private:
	std::atomic<int32_t> state_{MODULE_CONSTRUCTED};
};

// Makes a module known: the application allocates one module per descriptor.
struct qarn_module_descriptor {
	const char *name;
	int32_t id;
	ret_t (*factory)(qarn_application *app, std::unique_ptr<qarn_module_instance> &module);
};

// MODULE_COUNT descriptor slots, slot i holding the descriptor of id i.
using qarn_module_table = std::vector<const qarn_module_descriptor *>;

qarn_module_table make_module_table();

// A second descriptor for one id is a broken invariant.
void qarn_register(qarn_module_table &table, const qarn_module_descriptor &descriptor);
void qarn_unregister(qarn_module_table &table, const qarn_module_descriptor &descriptor);

} // namespace qarn
