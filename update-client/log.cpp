#include "log.h"

#include "fixed.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace vorn {
namespace {

constexpr const char *syslog_tag = "vorn-update-client";
constexpr int syslog_priority = LOG_DAEMON | LOG_INFO;

enum class sink_kind { standard_error, local_syslog, network_syslog };

struct log_state {
	sink_kind sink = sink_kind::standard_error;
	int socket = -1;
	std::function<void(std::string_view)> observer;
};

log_state state;

std::string date_prefix(const char *format)
{
	char text[64];
	const time_t now = time(nullptr);
	struct tm local;
	localtime_r(&now, &local);
	const size_t n = strftime(text, sizeof(text), format, &local);
	return std::string(text, n);
}

// Connects a socket of the given kind; -1 on failure.
int connect_unix(const std::string &path, int type)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr.sun_path))
		return -1;
	path.copy(addr.sun_path, path.size());
	const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int connect_inet(const std::string &network, const std::string &address)
{
	const size_t colon = address.rfind(':');
	if (colon == std::string::npos)
		return -1;
	std::string host = address.substr(0, colon);
	const std::string port = address.substr(colon + 1);
	if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
		host = host.substr(1, host.size() - 2);

	addrinfo hints{};
	hints.ai_socktype = network.starts_with("tcp") ? SOCK_STREAM : SOCK_DGRAM;
	hints.ai_family = network.ends_with("4") ? AF_INET : network.ends_with("6") ? AF_INET6 : AF_UNSPEC;
	addrinfo *found = nullptr;
	if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0)
		return -1;
	int fd = -1;
	for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
		fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
		if (fd < 0)
			continue;
		if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
			break;
		close(fd);
		fd = -1;
	}
	freeaddrinfo(found);
	return fd;
}

int connect_network(const std::string &network, const std::string &address)
{
	if (network == "unix")
		return connect_unix(address, SOCK_STREAM);
	if (network == "unixgram")
		return connect_unix(address, SOCK_DGRAM);
	if (network == "udp" || network == "udp4" || network == "udp6" || network == "tcp" ||
	    network == "tcp4" || network == "tcp6")
		return connect_inet(network, address);
	return -1;
}

void send_network(const std::string &message)
{
	char host[256] = "";
	gethostname(host, sizeof(host) - 1);
	const std::string line = "<" + std::to_string(syslog_priority) + ">" + date_prefix("%Y-%m-%dT%H:%M:%S%z") + " " +
		host + " " + syslog_tag + "[" + std::to_string(getpid()) + "]: " + message + "\n";
	if (send(state.socket, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
		fprintf(stderr, "%s\n", message.c_str());
}

} // namespace

void vlog(const char *format, ...)
{
	char buffer[1024];
	va_list args;
	va_start(args, format);
	const int n = vsnprintf(buffer, sizeof(buffer), format, args);
	va_end(args);
	if (n < 0)
		return;

	std::string message;
	if (static_cast<size_t>(n) < sizeof(buffer)) {
		message.assign(buffer, n);
	} else {
		message.resize(n + 1);
		va_start(args, format);
		vsnprintf(message.data(), message.size(), format, args);
		va_end(args);
		message.resize(n);
	}
	if (!message.empty() && message.back() == '\n')
		message.pop_back();

	if (state.observer)
		state.observer(message);

	const std::string record = date_prefix("%Y/%m/%d %H:%M:%S ") + message;
	switch (state.sink) {
	case sink_kind::standard_error:
		fprintf(stderr, "%s\n", record.c_str());
		break;
	case sink_kind::local_syslog:
		syslog(syslog_priority, "%s", record.c_str());
		break;
	case sink_kind::network_syslog:
		send_network(record);
		break;
	}
}

bool log_to_syslog(const std::string &network, const std::string &address)
{
	if (network.empty()) {
		// The C library's syslog never reports a missing log daemon, so ask
		// its socket first.
		int fd = connect_unix(paths().syslog_socket, SOCK_DGRAM);
		if (fd < 0)
			fd = connect_unix(paths().syslog_socket, SOCK_STREAM);
		if (fd < 0)
			return false;
		close(fd);
		openlog(syslog_tag, LOG_PID, LOG_DAEMON);
		state.sink = sink_kind::local_syslog;
		return true;
	}

	const int fd = connect_network(network, address);
	if (fd < 0)
		return false;
	if (state.socket >= 0)
		close(state.socket);
	state.socket = fd;
	state.sink = sink_kind::network_syslog;
	return true;
}

void log_to_standard_error()
{
	if (state.sink == sink_kind::local_syslog)
		closelog();
	if (state.socket >= 0)
		close(state.socket);
	state.socket = -1;
	state.sink = sink_kind::standard_error;
}

void log_set_observer(std::function<void(std::string_view)> observer)
{
	state.observer = std::move(observer);
}

} // namespace vorn
