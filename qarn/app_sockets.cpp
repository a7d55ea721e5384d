#include "qarn/app_sockets.h"

#include "qarn/config.h"
#include "qarn/http/url.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"
#include "qarn/service_hosts.h"

#include <mutex>
#include <string>
#include <utility>

namespace qarn {
namespace {

// Every socket reads the setting: a refused value is logged once.
bool first_refusal(const std::string &value)
{
	static std::mutex mutex;
	static std::string last;
	const std::lock_guard lock(mutex);
	return std::exchange(last, value) != value;
}

} // namespace

std::shared_ptr<qarn_socket_interface> create_socket(const qarn_config &config, qarn_metric_collector_interface *collector,
						     qarn_select &loop, bool secure)
{
	socket_stack_settings settings;
	const std::string proxy = config.get_string("proxy_server", nullptr);
	// A proxy sees where every connection goes: one set at run time must be
	// reached over TLS under a host name, or it is not used.
	if (!proxy.empty() && endpoint_override_accepted(config, "proxy_server", proxy))
		settings.proxy_server = proxy;
	else if (!proxy.empty() && first_refusal(proxy))
		QARN_LOG(LOG_SOCKET, log_severity::WARN)
			.append_cstr("Refusing proxy_server, not an https URL with a host name: ")
			.append_kv({"url", http::url(proxy).to_string()});
	if (collector != nullptr)
		settings.metrics = &collector->get_metrics();
	return create_socket(loop, secure, settings);
}

} // namespace qarn
