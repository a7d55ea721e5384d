/*
 * Keeps the hook in an atomic that each record loads once, so the null test and the call use the
 * same pointer.
 */
#include "util/log_hook.h"

#include <atomic>

namespace qarn {
namespace {

std::atomic<util_log_hook> installed_util_log_hook{nullptr};

} // namespace

void set_util_log_hook(util_log_hook hook) noexcept
{
	installed_util_log_hook.store(hook);
}

void util_log(util_log_severity severity, const qarn_ffl &ffl, std::initializer_list<util_log_part> parts)
{
	if (util_log_hook hook = installed_util_log_hook.load())
		hook(severity, ffl, parts);
}

} // namespace qarn
