/*
 * Reports the cache's state outward: sizes go to the metrics, and low disk space goes to the
 * device errors. Both functions work on copies of the state that the size account keeps, and
 * return success without doing anything when their receiver is absent.
 */
#include "qarn/diskcache/diskcache.h"
#include "qarn/diskcache/resource_kinds.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"

#include <fmt/printf.h>

namespace qarn {

ret_t qarn_diskcache::sample_metrics()
{
	if (metric_collector_ == nullptr)
		return {};
	metric_families &families = metric_collector_->get_metrics().families();
	const disk_sample sample = get_disk_sample();
	families.diskcache_available_bytes.Add({{"bucket", "unused"}})
		.Set(static_cast<double>(sample.info.available_bytes));
	// Taken from the same sample as the unused bytes, so the two figures belong to one moment.
	families.diskcache_available_bytes.Add({{"bucket", "used"}})
		.Set(static_cast<double>(sample.synced_estimated_size));
	cache_subtotals subtotals;
	{
		// Copied so that the lock is not held while the metrics are updated.
		const std::lock_guard lock(mutex_);
		subtotals = subtotals_;
	}
	for (const auto &[type, category] : resource_type_categories().entries) {
		const auto found = subtotals.find(type);
		// A type without a subtotal is set to 0; otherwise its gauge would keep the old value
		// after reset_registry().
		families.diskcache_bytes.Add({{"category", category}})
			.Set(found != subtotals.end() ? static_cast<double>(found->second) : 0.0);
	}
	return {};
}

ret_t qarn_diskcache::check_availability()
{
	if (error_set_ == nullptr)
		return {};
	if (!is_enabled()) {
		QARN_LOG_FAILURE(error_set_->do_clear_error(DEVICE_ERROR_DISKCACHE_CRITICALLY_LOW, ""), LOG_DISKCACHE,
			     log_severity::WARN);
		QARN_LOG_FAILURE(error_set_->do_clear_error(DEVICE_ERROR_DISKCACHE_LOW, ""), LOG_DISKCACHE,
			     log_severity::WARN);
		return {};
	}
	if (ret_t updated = update_disk_info(false))
		return updated;
	const int64_t total = get_disk_sample().total_available();
	const std::string text = fmt::sprintf("%d MiB available", total / DISKCACHE_MB);
	const auto raise_if = [this, &text](bool raise, qarn_error_code code) {
		QARN_LOG_FAILURE(raise ? error_set_->set_error(code, text) : error_set_->do_clear_error(code, text),
			     LOG_DISKCACHE, log_severity::WARN);
	};
	// The thresholds are judged separately, so both errors can stand at once.
	raise_if(total < DISKCACHE_CRITICALLY_LOW_BYTES, DEVICE_ERROR_DISKCACHE_CRITICALLY_LOW);
	raise_if(total < low_disk_threshold(get_size_settings()), DEVICE_ERROR_DISKCACHE_LOW);
	return {};
}

} // namespace qarn
