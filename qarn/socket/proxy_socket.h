#pragma once

// Tunnels one connection through an HTTP proxy with CONNECT. It sits on the
// socket that reaches the proxy (TCP, or TLS to an "https" proxy) and offers
// the plain socket interface to its owner once the proxy has opened the
// tunnel; until then send and recv are refused.

#include "qarn/http/http_response_parser.h"
#include "qarn/http/url.h"
#include "qarn/socket/socket_interface.h"

#include <memory>
#include <string>
#include <string_view>

namespace qarn {

class qarn_proxy_socket final : public qarn_socket_inherited,
				public std::enable_shared_from_this<qarn_proxy_socket>,
				private http_response_handler {
public:
	// The proxy's status line and headers must fit in this many bytes.
	static constexpr size_t MAX_REPLY_BYTES = 8191;

	// proxy_url as configured: "http://user:password@host:port"; the user
	// name and password are optional, the port defaults by scheme.
	qarn_proxy_socket(std::string_view proxy_url, std::shared_ptr<qarn_socket_interface> inner_);

	// Connects to the proxy, asks for a tunnel to host:port and calls the
	// completion once: success only for a 2xx reply.
	void connect_to(const std::string &host, int port, connect_callback cb) override;
	void send(const void *data, size_t length, io_callback cb) override;
	void recv(void *data, size_t length, io_callback cb) override;
	// CONNECTING while the layer below is connected and the tunnel is not.
	int status() override;

private:
	void send_connect(connect_callback cb);
	void read_reply(connect_callback cb);
	void on_reply(ret_t ret, size_t count, connect_callback cb);
	[[nodiscard]] ret_t judge_reply() const;
	std::string compose_request() const;

	void on_code(int code) override;
	void on_header(std::string_view name, std::string_view value) override;
	size_t on_body(const char *data, size_t size) override;

	const http::url proxy_;
	http_response_parser parser_{*this};
	std::string target_host_;
	int target_port_ = 0;
	int response_code_ = 0;
	bool tunnel_open_ = false;
	std::string request_;
	std::string reply_;
	size_t reply_received_ = 0;
};

} // namespace qarn
