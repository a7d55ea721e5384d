#pragma once

// Failed back-end requests per kind of service host, counted over sliding
// windows from one minute to one week, so that a failing back end is not
// hammered. Shared by the request handles of every loop.

#include "qarn/module.h"
#include "util/clock.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace qarn {

constexpr int32_t CIRCUIT_BREAKER_HOST_KINDS = 14;
constexpr int32_t CIRCUIT_BREAKER_WINDOWS = 5;
constexpr int32_t CIRCUIT_BREAKER_BUCKETS = 60;

enum circuit_breaker_window : int32_t {
	WINDOW_1MIN = 0,
	WINDOW_10MIN = 1,
	WINDOW_60MIN = 2,
	WINDOW_24H = 3,
	WINDOW_1WEEK = 4,
};

// The counter name of a host kind in log records; "N/A" for kinds without one.
const char *http_error_counter_name(int32_t host_kind) noexcept;

class qarn_circuit_breaker_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_CIRCUIT_BREAKER;
	using qarn_module_instance::qarn_module_instance;

	// Host kinds outside 0..13 and windows outside 0..4 are ignored (sum: 0).
	virtual void add(time_point_ns now, int32_t host_kind, int64_t count) = 0;
	virtual int64_t sum(time_point_ns now, int32_t host_kind, int32_t window) = 0;
	// The first moment from now on at which the window holds fewer than
	// limit errors, if no more are added: now when it does already. Lets a
	// caller refused by the limit come back when it would pass.
	virtual time_point_ns below_at(time_point_ns now, int32_t host_kind, int32_t window, int64_t limit) = 0;
	virtual void clear() = 0;
};

class qarn_circuit_breaker final : public qarn_circuit_breaker_interface {
public:
	explicit qarn_circuit_breaker(qarn_application *app);

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_reset(qarn_application *app) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;

	void add(time_point_ns now, int32_t host_kind, int64_t count) override;
	int64_t sum(time_point_ns now, int32_t host_kind, int32_t window) override;
	time_point_ns below_at(time_point_ns now, int32_t host_kind, int32_t window, int64_t limit) override;
	void clear() override;

	int64_t total(int32_t host_kind);
	std::string get_version();

private:
	using ring = std::array<int64_t, CIRCUIT_BREAKER_BUCKETS>;
	using rings = std::array<std::array<ring, CIRCUIT_BREAKER_WINDOWS>, CIRCUIT_BREAKER_HOST_KINDS>;

	// The caller holds the lock.
	void advance(int32_t host_kind, int32_t window, int64_t bucket);
	void clear_locked();

	qarn_application *app_;
	std::recursive_mutex mutex_;
	std::array<int64_t, CIRCUIT_BREAKER_HOST_KINDS> totals_{};
	rings sums_{};
	rings minimums_{};
	rings maximums_{};
	std::array<std::array<int64_t, CIRCUIT_BREAKER_WINDOWS>, CIRCUIT_BREAKER_HOST_KINDS> positions_{};
	std::string version_;
};

extern const qarn_module_descriptor circuit_breaker_module_descriptor;

} // namespace qarn
