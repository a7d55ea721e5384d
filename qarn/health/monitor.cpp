#include "qarn/health/monitor.h"

#include "qarn/app.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/log/log.h"

namespace qarn {
namespace {

constexpr duration_ns CLEAR_PERIOD = 60 * NS_PER_SEC;

[[nodiscard]] ret_t make_monitor(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_monitor>();
	return {};
}

} // namespace

const qarn_module_descriptor monitor_module_descriptor{"monitor", MODULE_MONITOR, make_monitor};

qarn_monitor::qarn_monitor()
	: qarn_module_instance(MODULE_MONITOR, "monitor"),
	  clear_task_(make_task_def(
		  CLEAR_DUE_ERRORS_TASK, CLEAR_PERIOD, CLEAR_PERIOD,
		  [this](qarn_task_interface *, qarn_promise *, time_point_ns) {
			  (void)clear_due_errors(qarn_now());
			  return ret_t{};
		  },
		  0, 0, nullptr, 0))
{
}

ret_t qarn_monitor::qarn_init(qarn_application *app)
{
	errors_ = app->find<qarn_error_set_interface>();
	if (auto *tasks = app->find<qarn_task_manager_interface>()) {
		tasks->register_task(clear_task_);
		if (ret_t planned = tasks->run_in(CLEAR_DUE_ERRORS_TASK, CLEAR_PERIOD, QARN_FFL))
			log_ret(planned, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	}
	return {};
}

std::string qarn_monitor::clear_due_errors(time_point_ns now)
{
	std::string cleared;
	if (errors_ == nullptr)
		return cleared;
	errors_->for_each_error_code([&](int32_t code, const std::string &, const qarn_error_t &error) {
		if (error.resolved || error.resolve_deadline >= now)
			return;
		if (ret_t r = errors_->do_clear_error(code, "")) {
			log_ret(r, LOG_CORVO, log_severity::WARN, QARN_FFL);
			return;
		}
		cleared += (cleared.empty() ? "" : ", ") + errors_->get_error_name(code);
	});
	if (!cleared.empty())
		QARN_LOG(LOG_CORVO, log_severity::INFO).append_cstr("Cleared due errors: ").append_string(cleared);
	return cleared;
}

} // namespace qarn
