/*
 * Builds the stack by wrapping one pointer again and again: the current top is moved into the next
 * layer as its inner socket, so the order of the statements is the order of the layers from the
 * wire up.
 */
#include "qarn/socket/socket_factory.h"

#include "qarn/socket/proxy_socket.h"
#include "qarn/socket/socket_stats.h"
#include "qarn/socket/ssl_socket.h"
#include "qarn/socket/tcp_socket.h"

#include <string_view>

namespace qarn {

std::shared_ptr<qarn_socket_interface> create_socket(qarn_select &loop, bool secure,
						     const socket_stack_settings &settings)
{
	std::shared_ptr<qarn_socket_interface> top = std::make_shared<qarn_socket_tcp>(loop);
	if (settings.metrics != nullptr)
		top = std::make_shared<qarn_socket_stats>(QARN_FFL, std::move(top), settings.metrics);
	if (!settings.proxy_server.empty()) {
		const std::string_view url = settings.proxy_server;
		const size_t scheme_end = url.find("://");
		// The npos test comes first, because substr(0, npos) would give the whole URL.
		if (scheme_end != std::string_view::npos && url.substr(0, scheme_end) == "https")
			top = std::make_shared<qarn_ssl_socket>(std::move(top), loop, settings.metrics);
		top = std::make_shared<qarn_proxy_socket>(url, std::move(top));
	}
	if (secure)
		top = std::make_shared<qarn_ssl_socket>(std::move(top), loop, settings.metrics);
	return top;
}

} // namespace qarn
