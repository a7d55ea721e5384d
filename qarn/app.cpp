/*
 * Builds the application from a module table, hands out its modules and configuration, and passes
 * work to the loop. new_application fills the slots by id and leaves each module in the allocated
 * state; init_module later runs a module's own initialisation. The application owns the modules,
 * while session_ and errors_ are plain pointers into the same table. Destruction accepts only
 * modules that were never initialised or are shut down.
 */
#include "qarn/app.h"

#include "qarn/config.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "util/panic.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

namespace qarn {

// The table gets its full size at once with empty slots, so get_module already works while
// new_application is still filling it.
qarn_application::qarn_application(const qarn_application_setup &setup)
	: audio_api_factory_(setup.audio_api_factory), log_handler_factory_(setup.log_handler_factory),
	  runtime_info_(setup.runtime_info), modules_(MODULE_COUNT)
{
}

qarn_application::~qarn_application()
{
	QARN_LOG(LOG_MODULE, log_severity::INFO).append_cstr("~qarn_application() is destructing");
	// Has to come before the loop below, which panics on a module that is still initialised.
	wind_down_failed_start();
	// Modules go in reverse id order, the opposite of their creation.
	for (auto slot = modules_.rbegin(); slot != modules_.rend(); ++slot) {
		if (!*slot)
			continue;
		const int32_t state = (*slot)->get_state();
		if (state != MODULE_SHUT_DOWN && state != MODULE_ALLOCATED)
			qarn_panic(QARN_FFL, fmt::sprintf("Module %s is in bad state %d when destructing",
							  (*slot)->name, state));
		slot->reset();
	}
	session_ = nullptr;
	playback_ = nullptr;
	errors_ = nullptr;
	// A start that failed and was never shut down must not block the next one.
	qarn_application *self = this;
	// Clears the slot only if it holds this object; another running application stays registered.
	running_application.compare_exchange_strong(self, nullptr);
}

void qarn_application::wind_down_failed_start()
{
	// Nothing to do after a completed start or when the loop is not running. Otherwise the loop is
	// disposed even if the shutdown reports a failure.
	if (initialized_.load() || loop_.get_state() != qarn_select::RUNNING)
		return;
	QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("Winding down a start that failed");
	if (ret_t down = qarn_shutdown())
		log_ret(down, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	loop_.dispose();
}

std::unique_ptr<qarn_application> new_application(const qarn_application_setup &setup)
{
	QARN_LOG(LOG_MODULE, log_severity::DEBUG).append_cstr("new_application");
	auto app = std::make_unique<qarn_application>(setup);
	// Bounded by both the slot count and the table given, so a shorter table is fine. A null
	// descriptor or factory leaves its slot null.
	for (int32_t id = 0; id < MODULE_COUNT && id < static_cast<int32_t>(setup.modules.size()); ++id) {
		const qarn_module_descriptor *descriptor = setup.modules[id];
		if (descriptor == nullptr || descriptor->factory == nullptr)
			continue;
		const char *name = descriptor->name != nullptr ? descriptor->name : "<null>";
		QARN_LOG(LOG_MODULE, log_severity::DEBUG)
			.append_cstr("Allocating module: ")
			.append_kv({"name", name});
		std::unique_ptr<qarn_module_instance> module;
		// A factory fails either by returning a failure or by leaving module empty; both end the
		// process, as no caller could go on with a gap.
		if (descriptor->factory(app.get(), module) || !module)
			qarn_panic(QARN_FFL, fmt::sprintf("Unable to allocate module '%s'", name));
		module->set_state(MODULE_ALLOCATED);
		app->modules_[id] = std::move(module);
		// Modules made after the session (the log module first) read the
		// configuration as they are made.
		if (app->session_ == nullptr)
			app->session_ = app->find<qarn_session_interface>();
	}
	// Looked up after the loop, when every slot that will be filled is filled.
	app->errors_ = app->find<qarn_error_set_interface>();
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("Allocated ")
		.append_kv({"count", static_cast<int32_t>(setup.modules.size())})
		.append_cstr(" modules");
	return app;
}

json_ptr qarn_application::modules_to_json() const
{
	json_ptr array{json_object_new_array()};
	for (size_t i = 0; i < modules_.size(); ++i) {
		// An empty slot still gets an object, holding just its index, so array positions match
		// module ids.
		json_object *obj = json_object_new_object();
		json_object_object_add(obj, "index", json_object_new_int(static_cast<int32_t>(i)));
		if (const auto &module = modules_[i]) {
			json_object_object_add(obj, "name", json_object_new_string(module->name.c_str()));
			json_object_object_add(obj, "state", json_object_new_int(module->get_state()));
			// json-c takes over the reference on adding, so release gives up ours to avoid freeing
			// it twice.
			json_object_object_add(obj, "module", module->get_json().release());
		}
		json_object_array_add(array.get(), obj);
	}
	return array;
}

ret_t qarn_application::init_module(qarn_module_instance *module)
{
	QARN_ASSERT_APPLICATION_THREAD();
	return module->qarn_init(this);
}

qarn_module_instance *qarn_application::get_module(int32_t id) const
{
	// Checked before indexing. The null result also makes find return null, since dynamic_cast of
	// a null pointer is null.
	if (id < 0 || id >= static_cast<int32_t>(modules_.size()))
		return nullptr;
	return modules_[id].get();
}

qarn_config &qarn_application::get_config() const
{
	// The return type is a reference, so a missing session cannot be reported as null.
	if (session_ == nullptr)
		qarn_panic(QARN_FFL, "The configuration is read before the session module exists");
	return session_->get_config();
}

ret_t qarn_application::post(app_job fn, qarn_ffl ffl)
{
	// The lambda is mutable because calling the move-only job needs non-const access. The returned
	// value tells only whether posting worked; the job's own failure ends in the log.
	return loop_.post(
		[fn = std::move(fn), ffl]() mutable {
			ret_t result = fn();
			if (!result)
				return;
			// Keeps the original code and adds the poster's position, which would otherwise be
			// lost once the job runs from the loop.
			result = ret_chain(result, qarn_make_ret(ret_code(result), ffl, "Post job failed"));
			log_ret(result, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		},
		ffl);
}

ret_t qarn_application::post_and_wait(select_wait_fn fn, qarn_ffl ffl)
{
	// The caller blocks until the loop has run fn, so the loop's own thread would wait for itself.
	return loop_.post_and_wait(std::move(fn), ffl);
}

ret_t qarn_application::post_and_wait_with_timeout(select_wait_fn fn, qarn_ffl ffl, duration_ns timeout)
{
	return loop_.post_and_wait_with_timeout(std::move(fn), ffl, timeout);
}

ret_t qarn_application::post_and_wait_for_promise(select_promise_fn fn, qarn_ffl ffl,
						  duration_ns timeout)
{
	return loop_.post_and_wait_for_promise(std::move(fn), ffl, timeout);
}

} // namespace qarn
