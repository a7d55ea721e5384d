#pragma once

#include "qarn/interfaces/module_id.h"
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
