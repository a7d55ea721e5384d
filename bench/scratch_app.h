#pragma once

// An application of the benchmark's modules over a scratch directory, which
// is its cache directory: started at once, then quit, shut down and removed
// at the end. A start that fails ends the program: without its application a
// benchmark measures nothing.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/health/metric_collector.h"
#include "qarn/session/error_set.h"
#include "qarn/session/session.h"
#include "util/clock.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qarn::bench {

class scratch_app {
public:
	// name: the stem of the directory's name; configure runs before the start.
	scratch_app(const std::string &name, const qarn_application_setup &setup,
		    const std::function<void(qarn_config &)> &configure = {})
	{
		std::string pattern = (std::filesystem::temp_directory_path() / (name + "_XXXXXX")).string();
		if (::mkdtemp(pattern.data()) == nullptr)
			std::abort();
		dir = pattern;
		app = new_application(setup);
		app->get_config().set_string(config_level::ARGUMENT, dir.string(), "diskcache_dir", nullptr);
		if (configure)
			configure(app->get_config());
		if (app->start())
			std::abort();
	}

	~scratch_app()
	{
		app->get_session()->request_quit("bench", QARN_FFL);
		for (int i = 0; i < 1000 && app->loop_iteration(qarn_now(), 10 * NS_PER_MS); ++i) {
		}
		app->shutdown_modules();
		app.reset();
		std::filesystem::remove_all(dir);
	}

	scratch_app(const scratch_app &) = delete;
	scratch_app &operator=(const scratch_app &) = delete;

	std::filesystem::path dir;
	std::unique_ptr<qarn_application> app;
};

// The session, the error set, the metrics and the disk cache: the modules
// under the cache's own benchmarks.
inline qarn_application_setup cache_modules()
{
	qarn_application_setup setup;
	qarn_register(setup.modules, session_module_descriptor);
	qarn_register(setup.modules, error_module_descriptor);
	qarn_register(setup.modules, diskcache_module_descriptor);
	qarn_register(setup.modules, metric_collector_module_descriptor);
	return setup;
}

} // namespace qarn::bench
