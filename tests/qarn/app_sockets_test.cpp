#include "qarn/app_sockets.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/session/session.h"
#include "qarn/session/session_modules.h"
#include "tests/qarn/socket/socket_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn {
namespace {

using layers = std::vector<std::string>;

class AppSocketsTest : public test::socket_test {};

TEST_F(AppSocketsTest, ApplicationHandsItsProxySettingAndMetrics)
{
	for (const bool with_collector : {false, true}) {
		SCOPED_TRACE(with_collector);
		qarn_application_setup setup;
		// The framework's modules with the metric collector; without it, only
		// the session module that holds the configuration.
		if (with_collector) {
			register_session_modules(setup.modules);
			register_framework_modules(setup.modules);
			register_health_modules(setup.modules);
		} else {
			qarn_register(setup.modules, session_module_descriptor);
		}
		const auto app = new_application(setup);
		auto *collector = app->find<qarn_metric_collector_interface>();

		const layers direct_expected =
			with_collector ? layers{"ssl", "stats", "tcp_socket"} : layers{"ssl", "tcp_socket"};
		EXPECT_EQ(layer_names(*create_socket(app->get_config(), collector, *loop, true)), direct_expected);

		// Read afresh for every stack.
		app->get_config().set_string(config_level::RUNTIME, "https://proxy:8443", "proxy_server", nullptr);
		const layers proxied_expected = with_collector ? layers{"proxy", "ssl", "stats", "tcp_socket"}
							      : layers{"proxy", "ssl", "tcp_socket"};
		EXPECT_EQ(layer_names(*create_socket(app->get_config(), collector, *loop, false)), proxied_expected);

		// A proxy in the clear, set at run time, is not used.
		app->get_config().set_string(config_level::RUNTIME, "http://proxy:3128", "proxy_server", nullptr);
		EXPECT_EQ(layer_names(*create_socket(app->get_config(), collector, *loop, true)), direct_expected);
	}
}

} // namespace
} // namespace qarn
