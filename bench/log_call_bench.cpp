// Cost of a log call at a site: disabled (the mask test alone), enabled with a
// logger that drops every record (building and destroying the record) on an
// unnamed and on a named thread, and the clock read that stamps each record.

#include "qarn/log/log.h"
#include "util/thread_name.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <thread>

namespace {

using qarn::global_log_state;
using qarn::log_entry;
using qarn::log_severity;

// Leaves every record with the builder, which destroys it.
class dropping_logger final : public qarn::qarn_logger_interface {
public:
	void log(std::unique_ptr<log_entry> &) noexcept override {}
};

class log_state_guard {
public:
	log_state_guard(qarn::qarn_logger_interface &logger, uint64_t mask)
		: previous_logger(global_log_state.logger.exchange(&logger))
	{
		for (size_t s = 0; s < qarn::LOG_SEVERITY_COUNT; ++s)
			previous_masks[s] = global_log_state.enabled_tags[s].exchange(mask);
	}
	~log_state_guard()
	{
		global_log_state.logger.store(previous_logger);
		for (size_t s = 0; s < qarn::LOG_SEVERITY_COUNT; ++s)
			global_log_state.enabled_tags[s].store(previous_masks[s]);
	}

private:
	qarn::qarn_logger_interface *previous_logger;
	std::array<uint64_t, qarn::LOG_SEVERITY_COUNT> previous_masks{};
};

void BM_disabled_log_call(benchmark::State &state)
{
	dropping_logger logger;
	log_state_guard guard(logger, ~qarn::LOG_HTTP);
	int32_t value = 0;
	for (auto _ : state) {
		QARN_LOG(qarn::LOG_HTTP, log_severity::DEBUG)
			.append_cstr("slot_pos: ")
			.append_kv({"slot_pos", value, 2})
			.append_string(std::to_string(value));
		benchmark::ClobberMemory();
		++value;
	}
}
BENCHMARK(BM_disabled_log_call);

void BM_enabled_log_call_literal(benchmark::State &state)
{
	dropping_logger logger;
	log_state_guard guard(logger, ~uint64_t{0});
	for (auto _ : state)
		QARN_LOG(qarn::LOG_HTTP, log_severity::NOTICE).append_cstr("Connection closed");
}
BENCHMARK(BM_enabled_log_call_literal);

// The same call on a thread the library named, as it names each of its own:
// the name comes from memory. The main thread above is unnamed, like a host
// thread, and its name is read from the kernel for every record.
void BM_enabled_log_call_named_thread(benchmark::State &state)
{
	dropping_logger logger;
	log_state_guard guard(logger, ~uint64_t{0});
	std::thread([&state] {
		qarn::set_os_thread_name("bench-named");
		for (auto _ : state)
			QARN_LOG(qarn::LOG_HTTP, log_severity::NOTICE).append_cstr("Connection closed");
	}).join();
}
BENCHMARK(BM_enabled_log_call_named_thread);

void BM_enabled_log_call_mixed(benchmark::State &state)
{
	dropping_logger logger;
	log_state_guard guard(logger, ~uint64_t{0});
	const std::string track = "a track id of some length";
	int32_t value = 0;
	for (auto _ : state) {
		QARN_LOG(qarn::LOG_PLAYBACK, log_severity::NOTICE)
			.append_cstr("slot_pos: ")
			.append_kv({"slot_pos", value, 2})
			.append_cstr(" track: '")
			.append_kv({"track_id", track, 2})
			.append_cstr("' gain: ")
			.append_kv({"gain", 0.5 * value, 2});
		++value;
	}
}
BENCHMARK(BM_enabled_log_call_mixed);

void BM_disabled_log_ret(benchmark::State &state)
{
	dropping_logger logger;
	log_state_guard guard(logger, 0);
	const qarn::ret_t ret = QARN_RET(qarn::FAIL_PARAM, "bad value %d", 3);
	for (auto _ : state)
		benchmark::DoNotOptimize(QARN_LOG_RET(ret, qarn::LOG_CORVO, log_severity::WARN));
}
BENCHMARK(BM_disabled_log_ret);

void BM_qarn_now(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(qarn::qarn_now());
}
BENCHMARK(BM_qarn_now);

} // namespace
