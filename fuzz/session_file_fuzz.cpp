// Session files as a crash, a full disk or an older build may leave them:
// every module of the built-in table restores what it can and the load ends
// with a result, whatever the records hold.

#include "fuzz/fuzz_target.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/log/log_handler_interface.h"
#include "qarn/module.h"
#include "qarn/registry/module_registry.h"

#include <json-c/json_object.h>

#include <memory>
#include <sstream>

namespace fuzz_session_file {

qarn::qarn_application &application()
{
	static const std::unique_ptr<qarn::qarn_application> app = [] {
		qarn::qarn_application_setup setup;
		qarn::register_modules(setup.modules);
		setup.log_handler_factory = [](qarn::qarn_application *a) {
			// Nothing on the console while inputs run by the thousand.
			a->get_config().set_value(qarn::config_level::DEFAULT, qarn::json_ptr{json_object_new_object()},
						  "logfilter", nullptr);
			return std::unique_ptr<qarn::qarn_log_handler_interface>();
		};
		return qarn::new_application(setup);
	}();
	return *app;
}

} // namespace fuzz_session_file

FUZZ_TARGET(session_file)
{
	std::istringstream in{std::string(data)};
	// Failures are results; what a load restored stays for the next input,
	// as a later load would find it.
	(void)fuzz_session_file::application().qarn_load(in);
}
