// What a host's GetVolume costs across the blocking call: the request posted
// to the application loop on its own thread, answered there from a cached
// value (as the playback service answers it) and taken back by the waiting
// host thread.

#include "protos/corvo-state/playback.pb.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/session/session_modules.h"
#include "vantrelapi/managers/call_service.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

using namespace qarn;

namespace {

// Answers GetVolume from a value it keeps, as the playback service does.
struct cached_volume {
	asyncapi2::lifetime GetVolume(corvo_state::GetVolumeRequest &&,
				      asyncapi2::response_context<corvo_state::VolumeResponse> context)
	{
		corvo_state::VolumeResponse response;
		response.set_volume(volume);
		context.resolve(std::move(response));
		return {};
	}
	int32_t volume = 50;
};

// The session modules' application with its loop on a thread of its own.
class threaded_app {
public:
	threaded_app()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "call_service_XXXXXX").string();
		if (::mkdtemp(pattern.data()) == nullptr)
			std::abort();
		dir_ = pattern;
		qarn_application_setup setup;
		register_session_modules(setup.modules);
		app = new_application(setup);
		app->get_config().set_string(config_level::ARGUMENT, dir_.string(), "diskcache_dir", nullptr);
		std::promise<bool> started;
		thread_ = std::thread([this, &started] {
			started.set_value(app->start() == nullptr);
			while (!stop_.load() && app->loop_iteration(qarn_now(), 5 * NS_PER_MS)) {
			}
			app->shutdown_modules();
		});
		if (!started.get_future().get())
			std::abort();
	}
	~threaded_app()
	{
		stop_ = true;
		thread_.join();
		app.reset();
		std::filesystem::remove_all(dir_);
	}

	std::unique_ptr<qarn_application> app;

private:
	std::filesystem::path dir_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

void BM_GetVolumeRoundTrip(benchmark::State &state)
{
	threaded_app host;
	auto service = std::make_shared<cached_volume>();
	for (auto _ : state) {
		auto outcome = call_blocking(*host.app, service, &cached_volume::GetVolume, corvo_state::GetVolumeRequest{},
					     call_deadline::after(nullptr, 15000));
		if (outcome.error)
			state.SkipWithError("the call failed");
		benchmark::DoNotOptimize(outcome.response.volume());
	}
}
BENCHMARK(BM_GetVolumeRoundTrip)->UseRealTime();

} // namespace
