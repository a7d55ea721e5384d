#include "qarn/session/error_set.h"

#include "qarn/app.h"
#include "qarn/log/log.h"
#include "util/panic.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

[[nodiscard]] ret_t make_error_set(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_error_set>(app);
	return {};
}

} // namespace

const qarn_module_descriptor error_module_descriptor{"error", MODULE_ERROR, make_error_set};

qarn_error_set::qarn_error_set(qarn_application *app)
	: qarn_module_instance(MODULE_ERROR, "error"), app_(app)
{
}

qarn_error_t qarn_error_set::get_error(int32_t code)
{
	if (code < DEVICE_ERROR_NO_ERROR || code >= DEVICE_ERROR_SLOTS)
		qarn_panic(QARN_FFL, fmt::sprintf("Bad error code %d", code));
	const std::lock_guard lock(mutex_);
	qarn_error_t error = errors_[code];
	if (!error.resolved && error.resolve_deadline != 0 && qarn_now() >= error.resolve_deadline) {
		error.resolved = true;
		error.resolved_at = error.resolve_deadline;
	}
	return error;
}

ret_t qarn_error_set::set_error(int32_t code, const std::string &message)
{
	return app_->post([this, code, message] { return apply_set(code, message); }, QARN_FFL);
}

ret_t qarn_error_set::do_set_error(int32_t code, time_point_ns resolve_deadline, const std::string &message)
{
	return app_->post([this, code, resolve_deadline, message] { return apply_set(code, message, resolve_deadline); },
			  QARN_FFL);
}

ret_t qarn_error_set::do_clear_error(int32_t code, const std::string &message)
{
	return app_->post([this, code, message] { return apply_clear(code, message); }, QARN_FFL);
}

ret_t qarn_error_set::apply_set(int32_t code, const std::string &message, time_point_ns resolve_deadline)
{
	if (code <= DEVICE_ERROR_NO_ERROR || code >= DEVICE_ERROR_SLOTS)
		return QARN_RET(FAIL, "Invalid error code: %d", code);
	const time_point_ns now = qarn_now();
	const std::lock_guard lock(mutex_);
	qarn_error_t &error = errors_[code];
	error.last_checked = now;
	error.info = message;
	error.resolve_deadline = resolve_deadline;
	if (!error.resolved && (resolve_deadline == 0 || now < resolve_deadline))
		return {};
	error.resolved = false;
	error.occurred_at = now;
	error.resolved_at = 0;
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
		.append_cstr("Marking error ")
		.append_kv({"error_code", code})
		.append_cstr(" as unresolved, Info: ")
		.append_kv({"message", message});
	return {};
}

ret_t qarn_error_set::apply_clear(int32_t code, const std::string &message)
{
	if (code < DEVICE_ERROR_NO_ERROR || code >= DEVICE_ERROR_SLOTS)
		return QARN_RET(FAIL_BAD_INDEX, "Bad error code %d", code);
	const time_point_ns now = qarn_now();
	const std::lock_guard lock(mutex_);
	qarn_error_t &error = errors_[code];
	error.last_checked = now;
	error.info = message;
	error.resolve_deadline = 0;
	if (error.resolved)
		return {};
	QARN_LOG(LOG_ERRSYNC, log_severity::INFO)
		.append_cstr("Marking error ")
		.append_kv({"error_code", code})
		.append_cstr(" as resolved");
	error.resolved = true;
	error.resolved_at = now;
	return {};
}

} // namespace qarn
