#include "qarn/socket/proxy_socket.h"

#include "qarn/log/log.h"
#include "qarn/util/base64.h"

namespace qarn {
namespace {

constexpr std::string_view auth_header = "Proxy-Authorization: ";

// Credentials never reach a log record.
std::string request_for_log(const std::string &request)
{
	const size_t start = request.find(auth_header);
	if (start == std::string::npos)
		return request;
	const size_t end = request.find("\r\n", start);
	return request.substr(0, start) + (end == std::string::npos ? "" : request.substr(end + 2));
}

} // namespace

qarn_proxy_socket::qarn_proxy_socket(std::string_view proxy_url,
				     std::shared_ptr<qarn_socket_interface> inner_)
	: qarn_socket_inherited("proxy", QARN_FFL, std::move(inner_)), proxy_(proxy_url)
{
}

int qarn_proxy_socket::status()
{
	const int below = inner->status();
	return below == SOCKET_CONNECTED && !tunnel_open_ ? SOCKET_CONNECTING : below;
}

void qarn_proxy_socket::send(const void *data, size_t length, io_callback cb)
{
	if (!tunnel_open_) {
		cb(qarn_make_ret(FAIL_NOT_CONNECTED, QARN_FFL), 0);
		return;
	}
	inner->send(data, length, std::move(cb));
}

void qarn_proxy_socket::recv(void *data, size_t length, io_callback cb)
{
	if (!tunnel_open_) {
		cb(qarn_make_ret(FAIL_NOT_CONNECTED, QARN_FFL), 0);
		return;
	}
	inner->recv(data, length, std::move(cb));
}

std::string qarn_proxy_socket::compose_request() const
{
	std::string request = "CONNECT " + target_host_ + ":" + std::to_string(target_port_) + " HTTP/1.1\r\n";
	request += "Host: " + target_host_ + "\r\n";
	request += "Connection: close\r\n";
	request += "User-Agent: Corvo\r\n";
	if (!proxy_.username.empty()) {
		request += auth_header;
		request += "Basic " + base64_encode(proxy_.username + ":" + proxy_.password, BASE64_STANDARD) + "\r\n";
	}
	request += "\r\n";
	return request;
}

void qarn_proxy_socket::connect_to(const std::string &host, int port, connect_callback cb)
{
	QARN_LOG(LOG_SOCKET, log_severity::INFO)
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" connect_to(")
		.append_kv({"hostname", host})
		.append_cstr(", ")
		.append_kv({"port", int32_t{port}})
		.append_cstr(")");
	target_host_ = host;
	target_port_ = port;
	response_code_ = 0;
	tunnel_open_ = false;
	parser_.reset();
	inner->connect_to(proxy_.host, proxy_.port,
			  [self = shared_from_this(), cb = std::move(cb)](ret_t ret) mutable {
				  if (ret) {
					  cb(std::move(ret));
					  return;
				  }
				  self->send_connect(std::move(cb));
			  });
}

void qarn_proxy_socket::send_connect(connect_callback cb)
{
	QARN_LOG(LOG_SOCKET, log_severity::INFO)
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" Trying to proxy to '")
		.append_kv({"hostname", target_host_})
		.append_cstr(":")
		.append_kv({"port", int32_t{target_port_}})
		.append_cstr("'");
	if (request_.empty())
		request_ = compose_request();
	inner->send(request_.data(), request_.size(),
		    [self = shared_from_this(), cb = std::move(cb)](ret_t ret, size_t count) mutable {
			    if (ret) {
				    cb(std::move(ret));
				    return;
			    }
			    if (count != self->request_.size()) {
				    cb(qarn_make_ret(FAIL_CONNECT, QARN_FFL));
				    return;
			    }
			    QARN_LOG(LOG_SOCKET, log_severity::INFO)
				    .append_cstr("socket id: ")
				    .append_kv(socket_id_kv(self->id()))
				    .append_cstr(" Successfully sent '")
				    .append_kv({"buf", request_for_log(self->request_)})
				    .append_cstr("'");
			    self->request_.clear();
			    self->reply_.assign(MAX_REPLY_BYTES + 1, '\0');
			    self->reply_received_ = 0;
			    self->read_reply(std::move(cb));
		    });
}

// A reply may arrive split over several reads: reading goes on until the header section is
// complete or the buffer is full.
void qarn_proxy_socket::read_reply(connect_callback cb)
{
	inner->recv(reply_.data() + reply_received_, MAX_REPLY_BYTES - reply_received_,
		    [self = shared_from_this(), cb = std::move(cb)](ret_t ret, size_t count) mutable {
			    self->on_reply(std::move(ret), count, std::move(cb));
		    });
}

void qarn_proxy_socket::on_reply(ret_t ret, size_t count, connect_callback cb)
{
	if (ret) {
		cb(std::move(ret));
		return;
	}
	const char *data = reply_.data() + reply_received_;
	reply_received_ += count;
	size_t pos = 0;
	while (pos < count && response_code_ == 0) {
		const auto step = parser_.feed(data + pos, count - pos);
		QARN_LOG(LOG_HTTP, log_severity::INFO)
			.append_cstr("socket id: ")
			.append_kv(socket_id_kv(id()))
			.append_cstr(" read: ")
			.append_kv({"read", static_cast<uint64_t>(step.read)})
			.append_cstr(" was_recv: ")
			.append_kv({"bytes", static_cast<uint64_t>(count - pos)});
		pos += step.read;
		if (!step.needs_more || step.read == 0)
			break;
	}
	if (response_code_ == 0 && !parser_.malformed() && reply_received_ < MAX_REPLY_BYTES) {
		read_reply(std::move(cb));
		return;
	}
	// Whatever followed the reply's header section is dropped.
	reply_.clear();
	ret_t verdict = judge_reply();
	tunnel_open_ = !verdict;
	cb(std::move(verdict));
}

ret_t qarn_proxy_socket::judge_reply() const
{
	if (response_code_ >= 200 && response_code_ <= 299)
		return {};
	// 407 is the standard answer; some proxies (tinyproxy) answer wrong
	// credentials with 401.
	if (response_code_ == 407 || response_code_ == 401)
		return QARN_RET(FAIL_ACCESS_DENIED,
				"Proxy authentication failed (%d): check the user name and password of the proxy "
				"URL",
				response_code_);
	return QARN_RET(FAIL_PROXY, "Proxy server return error code %d", response_code_);
}

void qarn_proxy_socket::on_code(int code)
{
	QARN_LOG(LOG_HTTP, log_severity::INFO)
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" Got code: ")
		.append_kv({"response_code", int32_t{code}});
	response_code_ = code;
}

void qarn_proxy_socket::on_header(std::string_view name, std::string_view value)
{
	QARN_LOG(LOG_SOCKET, log_severity::INFO)
		.append_cstr("socket id: ")
		.append_kv(socket_id_kv(id()))
		.append_cstr(" Got proxy header key: '")
		.append_kv({"key", std::string(name)})
		.append_cstr("', value: '")
		.append_kv({"value", std::string(value)})
		.append_cstr("'");
}

size_t qarn_proxy_socket::on_body(const char *, size_t size)
{
	return size;
}

} // namespace qarn
