// The log call through the log module: what a site pays for a disabled and
// an enabled record (secret masking, cut to size and the buffer push), and
// how many records per second many threads get through buffer, thread "log"
// and the gzip file handler, with how many the buffer drops under a burst.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/log_handlers/file_log_handler.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/log/log_secrets.h"
#include "qarn/session/session.h"

#include <benchmark/benchmark.h>
#include <json-c/json_object.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace {

using namespace qarn;
namespace fs = std::filesystem;

// One application with the log module and a gzip file handler for every
// benchmark of this program; corvo records at NOTICE and up reach the file.
struct log_world {
	fs::path dir;
	std::unique_ptr<qarn_application> app;
	std::unique_ptr<file_log_handler> file;
	qarn_log_module *module = nullptr;

	log_world()
	{
		std::string pattern = (fs::temp_directory_path() / "qarn_log_bench_XXXXXX").string();
		if (mkdtemp(pattern.data()) == nullptr)
			std::abort();
		dir = pattern;
		qarn_application_setup setup;
		qarn_register(setup.modules, session_module_descriptor);
		qarn_register(setup.modules, log_module_descriptor);
		setup.log_handler_factory = [](qarn_application *a) {
			// Nothing on the console: only the file handler writes.
			a->get_config().set_value(config_level::DEFAULT, json_ptr{json_object_new_object()},
						  "logfilter", nullptr);
			return nullptr;
		};
		app = new_application(setup);
		qarn_config &config = app->get_config();
		config.set_string(config_level::RUNTIME, dir.string(), "log_dir", nullptr);
		config.set_string(config_level::RUNTIME, "notice", "logfilter", "file", "corvo", nullptr);
		config.set_string(config_level::RUNTIME, "warn", "logfilter", "console", "corvo", nullptr);
		module = app->find<qarn_log_module>();
		file = std::make_unique<file_log_handler>(config);
		module->add_log_handler(file.get());
		if (ret_t started = module->qarn_init(app.get()))
			throw std::runtime_error(ret_to_string(started));
		set_log_secrets("bench", {"a-configured-password"});
	}

	~log_world()
	{
		module->remove_log_handler(file.get());
		file.reset();
		app.reset();
		fs::remove_all(dir);
	}

	// Until the log thread has read everything pushed so far.
	void wait_until_read() const
	{
		while (module->get_log_buffer().get_unread_count() > 0)
			qarn_sleep(NS_PER_MS);
	}

	static log_world &get()
	{
		static log_world world;
		return world;
	}
};

void BM_disabled_call(benchmark::State &state)
{
	log_world::get();
	int32_t value = 0;
	for (auto _ : state) {
		QARN_LOG(LOG_CORVO, log_severity::DEBUG)
			.append_cstr("slot_pos: ")
			.append_kv({"slot_pos", value})
			.append_string(std::to_string(value));
		benchmark::ClobberMemory();
		++value;
	}
}
BENCHMARK(BM_disabled_call);

// The caller's side only: the log thread writes the file meanwhile. A mix
// of a literal, a key/value and an owned text, as most sites log.
void BM_enabled_call(benchmark::State &state)
{
	log_world &world = log_world::get();
	const std::string track = "track-5f3a1c9e";
	int32_t value = 0;
	for (auto _ : state) {
		QARN_LOG(LOG_CORVO, log_severity::NOTICE)
			.append_cstr("slot_pos: ")
			.append_kv({"slot_pos", value})
			.append_cstr(" track: '")
			.append_string(track)
			.append_cstr("'");
		++value;
	}
	world.wait_until_read();
}
BENCHMARK(BM_enabled_call);

// A reply body of 2 KB with a token in it, as a parse error logs it.
void BM_enabled_call_with_secret(benchmark::State &state)
{
	log_world &world = log_world::get();
	std::string body = R"({"access_token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkIn0.c2ln","items":[)";
	while (body.size() < 2000)
		body += R"({"id":"abcdef","name":"some title"},)";
	body += "]}";
	for (auto _ : state)
		QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("Reply: ").append_string(body);
	world.wait_until_read();
}
BENCHMARK(BM_enabled_call_with_secret);

// Records per second from many threads into the gzip file; the buffer keeps
// 256 KiB, so a burst faster than the log thread loses the oldest unread
// records: "dropped" counts them per run.
void BM_burst_to_gzip_file(benchmark::State &state)
{
	log_world &world = log_world::get();
	static std::mutex mutex;
	static uint64_t dropped_before = 0;
	if (state.thread_index() == 0) {
		world.wait_until_read();
		const std::lock_guard lock(mutex);
		dropped_before = world.module->get_log_buffer().get_dropped_count();
	}
	int32_t value = 0;
	for (auto _ : state) {
		QARN_LOG(LOG_CORVO, log_severity::NOTICE)
			.append_cstr("burst record ")
			.append_kv({"n", value})
			.append_cstr(" of a thread that logs as fast as it can");
		++value;
	}
	state.SetItemsProcessed(state.iterations());
	if (state.thread_index() == 0) {
		world.wait_until_read();
		const std::lock_guard lock(mutex);
		state.counters["dropped"] = static_cast<double>(world.module->get_log_buffer().get_dropped_count() -
								 dropped_before);
	}
}
BENCHMARK(BM_burst_to_gzip_file)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_redact_clean_text(benchmark::State &state)
{
	log_world::get();
	const std::string text = "Failed to fetch collection 'c-123' at slot_pos: 7, retrying in 30 s";
	for (auto _ : state) {
		std::string copy = text;
		benchmark::DoNotOptimize(redact_log_text(copy));
	}
}
BENCHMARK(BM_redact_clean_text);

} // namespace
