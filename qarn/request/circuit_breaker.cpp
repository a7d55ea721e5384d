#include "qarn/request/circuit_breaker.h"

#include "protos/module-data/module_data.pb.h"
#include "proto-util/pack.h"
#include "qarn/app.h"
#include "qarn/interfaces/session_interface.h"

#include <algorithm>

namespace qarn {
namespace {

constexpr int64_t bucket_widths[CIRCUIT_BREAKER_WINDOWS] = {1, 10, 60, 1440, 10080};

[[nodiscard]] ret_t make_circuit_breaker(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_circuit_breaker>(app);
	return {};
}

bool valid(int32_t host_kind, int32_t window) noexcept
{
	return host_kind >= 0 && host_kind < CIRCUIT_BREAKER_HOST_KINDS && window >= 0 &&
	       window < CIRCUIT_BREAKER_WINDOWS;
}

int64_t bucket_of(time_point_ns now, int32_t window) noexcept
{
	const auto seconds = static_cast<int64_t>(static_cast<double>(now) / 1e9);
	return seconds / bucket_widths[window];
}

size_t slot_of(int64_t bucket) noexcept
{
	const int64_t slot = bucket % CIRCUIT_BREAKER_BUCKETS;
	return static_cast<size_t>(slot < 0 ? slot + CIRCUIT_BREAKER_BUCKETS : slot);
}

} // namespace

const qarn_module_descriptor circuit_breaker_module_descriptor{"circuit_breaker", MODULE_CIRCUIT_BREAKER,
								make_circuit_breaker};

const char *http_error_counter_name(int32_t host_kind) noexcept
{
	switch (host_kind) {
	case 1:
		return "http_errors_track_redirect";
	case 2:
		return "http_errors_auth";
	case 3:
		return "http_errors_log";
	case 4:
		return "http_errors_radio";
	case 5:
		return "http_errors_builds";
	case 6:
		return "http_errors_content-api";
	case 10:
		return "http_errors_monitor";
	default:
		return "N/A";
	}
}

qarn_circuit_breaker::qarn_circuit_breaker(qarn_application *app)
	: qarn_circuit_breaker_interface(MODULE_CIRCUIT_BREAKER, "circuit_breaker"), app_(app)
{
}

ret_t qarn_circuit_breaker::qarn_init(qarn_application *app)
{
	// Counts of another build say nothing about this one.
	qarn_session_interface *session = app != nullptr ? app->get_session() : nullptr;
	const std::string build = session != nullptr ? session->get_corvo_build() : std::string();
	if (build != version_) {
		version_ = build;
		clear();
	}
	return {};
}

ret_t qarn_circuit_breaker::qarn_reset(qarn_application *)
{
	const std::lock_guard lock(mutex_);
	clear_locked();
	version_.clear();
	return {};
}

void qarn_circuit_breaker::advance(int32_t host_kind, int32_t window, int64_t bucket)
{
	int64_t &position = positions_[host_kind][window];
	int64_t p = position;
	if (p < bucket - CIRCUIT_BREAKER_BUCKETS)
		p = bucket - CIRCUIT_BREAKER_BUCKETS;
	for (int64_t i = p + 1; i <= bucket; ++i) {
		const size_t slot = slot_of(i);
		sums_[host_kind][window][slot] = 0;
		minimums_[host_kind][window][slot] = 0;
		maximums_[host_kind][window][slot] = 0;
	}
	position = bucket;
}

void qarn_circuit_breaker::add(time_point_ns now, int32_t host_kind, int64_t count)
{
	if (count == 0 || !valid(host_kind, 0))
		return;
	const std::lock_guard lock(mutex_);
	totals_[host_kind] += count;
	for (int32_t window = 0; window < CIRCUIT_BREAKER_WINDOWS; ++window) {
		const int64_t bucket = bucket_of(now, window);
		advance(host_kind, window, bucket);
		sums_[host_kind][window][slot_of(bucket)] += count;
	}
}

int64_t qarn_circuit_breaker::sum(time_point_ns now, int32_t host_kind, int32_t window)
{
	if (!valid(host_kind, window))
		return 0;
	const std::lock_guard lock(mutex_);
	const int64_t bucket = bucket_of(now, window);
	advance(host_kind, window, bucket);
	int64_t total = 0;
	for (int64_t value : sums_[host_kind][window])
		if (value > 0)
			total += value;
	return total;
}

time_point_ns qarn_circuit_breaker::below_at(time_point_ns now, int32_t host_kind, int32_t window, int64_t limit)
{
	if (!valid(host_kind, window))
		return now;
	const std::lock_guard lock(mutex_);
	const int64_t bucket = bucket_of(now, window);
	advance(host_kind, window, bucket);
	const ring &counts = sums_[host_kind][window];
	int64_t total = 0;
	for (int64_t value : counts)
		if (value > 0)
			total += value;
	// The oldest bucket leaves the window first: bucket b is out of it from
	// bucket b + 60 on.
	for (int64_t oldest = bucket - CIRCUIT_BREAKER_BUCKETS + 1; total >= limit && oldest <= bucket; ++oldest) {
		total -= std::max<int64_t>(counts[slot_of(oldest)], 0);
		if (total < limit)
			return (oldest + CIRCUIT_BREAKER_BUCKETS) * bucket_widths[window] * NS_PER_SEC;
	}
	return now;
}

void qarn_circuit_breaker::clear()
{
	const std::lock_guard lock(mutex_);
	clear_locked();
}

void qarn_circuit_breaker::clear_locked()
{
	totals_ = {};
	sums_ = {};
	minimums_ = {};
	maximums_ = {};
	positions_ = {};
}

int64_t qarn_circuit_breaker::total(int32_t host_kind)
{
	const std::lock_guard lock(mutex_);
	return valid(host_kind, 0) ? totals_[host_kind] : 0;
}

std::string qarn_circuit_breaker::get_version()
{
	const std::lock_guard lock(mutex_);
	return version_;
}

ret_t qarn_circuit_breaker::pack_data(google::protobuf::Any *any)
{
	stats_module_data data;
	{
		const std::lock_guard lock(mutex_);
		for (int64_t total : totals_)
			data.add_counters(total);
		for (int32_t h = 0; h < CIRCUIT_BREAKER_HOST_KINDS; ++h) {
			array2d_data *min_entry = data.add_window_min();
			array2d_data *max_entry = data.add_window_max();
			array1d_data *pos_entry = data.add_window_pos();
			// A ring goes in as one run: added a value at a time, each
			// field would grow its storage again and again at every save.
			for (int32_t w = 0; w < CIRCUIT_BREAKER_WINDOWS; ++w) {
				const ring &mins = minimums_[h][w];
				const ring &maxs = maximums_[h][w];
				min_entry->add_data()->mutable_data()->Add(mins.begin(), mins.end());
				max_entry->add_data()->mutable_data()->Add(maxs.begin(), maxs.end());
			}
			pos_entry->mutable_data()->Add(positions_[h].begin(), positions_[h].end());
		}
		data.set_version(version_);
	}
	return qarn_pack_from(*any, data);
}

ret_t qarn_circuit_breaker::unpack_data(const google::protobuf::Any &any)
{
	stats_module_data data;
	if (ret_t r = qarn_unpack_to(any, data))
		return r;
	const auto restore_rings = [](rings &target, const auto &entries) {
		for (int i = 0; i < entries.size() && i < CIRCUIT_BREAKER_HOST_KINDS; ++i)
			for (int j = 0; j < entries[i].data_size() && j < CIRCUIT_BREAKER_WINDOWS; ++j) {
				const array1d_data &values = entries[i].data(j);
				for (int k = 0; k < values.data_size() && k < CIRCUIT_BREAKER_BUCKETS; ++k)
					target[i][j][k] = values.data(k);
			}
	};
	const std::lock_guard lock(mutex_);
	for (int i = 0; i < data.counters_size() && i < CIRCUIT_BREAKER_HOST_KINDS; ++i)
		totals_[i] = data.counters(i);
	restore_rings(minimums_, data.window_min());
	restore_rings(maximums_, data.window_max());
	for (int i = 0; i < data.window_pos_size() && i < CIRCUIT_BREAKER_HOST_KINDS; ++i)
		for (int j = 0; j < data.window_pos(i).data_size() && j < CIRCUIT_BREAKER_WINDOWS; ++j)
			positions_[i][j] = data.window_pos(i).data(j);
	version_ = data.version();
	return {};
}

} // namespace qarn
