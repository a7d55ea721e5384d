#pragma once

// The one running application of the fuzz targets that need one (a process
// runs at most one): the session modules, the sound zone and an
// authentication that accepts the records naming a device, started on the
// calling thread with an empty session and quiet; shut down when the
// program ends.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/log/log_handler_interface.h"
#include "qarn/session/session_modules.h"
#include "qarn/soundzone/soundzone.h"
#include "util/json.h"

#include <json-c/json_object.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace fuzz {

// Accepts the records that name a device, as the authentication module does.
struct accepting_auth final : qarn::qarn_module_instance, qarn::qarn_auth_interface {
	accepting_auth() : qarn::qarn_module_instance(qarn::MODULE_AUTH, "auth") {}
	std::optional<std::string> get_qarn_access_token() override { return std::nullopt; }
	std::string get_device_id() override { return "dev"; }
	qarn::ret_t set_qarn_server_time(qarn::time_point_ns) override { return {}; }
	bool is_paired() override { return true; }
	qarn::ret_t load_soundzone(json_object *record) override
	{
		if (qarn::json_get_string(record, "device").empty())
			return QARN_RET(qarn::FAIL, "Soundzone auth failed");
		return {};
	}
};

inline const qarn::qarn_module_descriptor auth_descriptor{
	"auth", qarn::MODULE_AUTH, [](qarn::qarn_application *, std::unique_ptr<qarn::qarn_module_instance> &module) {
		module = std::make_unique<accepting_auth>();
		return qarn::ret_t{};
	}};

// The application, shut down again when the program ends: modules that
// were initialised are never destroyed running.
struct running_application {
	std::unique_ptr<qarn::qarn_application> app;
	std::filesystem::path dir;
	~running_application()
	{
		if (app && app->is_initialized())
			app->shutdown_modules();
		app.reset();
		std::error_code ignored;
		std::filesystem::remove_all(dir, ignored);
	}
};

// A directory of its own for what the session keeps.
inline std::filesystem::path scratch_dir()
{
	std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_application_XXXXXX").string();
	return ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
}

inline qarn::qarn_application &application()
{
	static const std::filesystem::path dir = scratch_dir();
	static const running_application running{[] {
		qarn::qarn_application_setup setup;
		qarn::register_session_modules(setup.modules);
		qarn::qarn_register(setup.modules, qarn::soundzone_module_descriptor);
		qarn::qarn_register(setup.modules, auth_descriptor);
		setup.log_handler_factory = [](qarn::qarn_application *a) {
			// Nothing on the console while inputs run by the thousand.
			a->get_config().set_value(qarn::config_level::DEFAULT, qarn::json_ptr{json_object_new_object()},
						  "logfilter", nullptr);
			return std::unique_ptr<qarn::qarn_log_handler_interface>();
		};
		auto made = qarn::new_application(setup);
		made->get_config().set_int(qarn::config_level::ARGUMENT, 0, "shutdown_wait_time_ms", nullptr);
		made->get_config().set_string(qarn::config_level::ARGUMENT, dir.string(), "diskcache_dir", nullptr);
		// No session file is read: the modules start empty, on this thread.
		(void)made->init_modules({});
		return made;
	}(), dir};
	return *running.app;
}

} // namespace fuzz
