#include "qarn/webserver/server_connections.h"

#include "util/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qarn {
namespace {

// The port and the address text of an IPv4 or IPv6 socket address; port 0
// for any other kind.
int port_of(const sockaddr_storage &address, std::string *text)
{
	char buffer[INET6_ADDRSTRLEN] = {};
	if (address.ss_family == AF_INET) {
		const auto &in = reinterpret_cast<const sockaddr_in &>(address);
		if (text != nullptr && ::inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof(buffer)) != nullptr)
			*text = buffer;
		return ntohs(in.sin_port);
	}
	if (address.ss_family == AF_INET6) {
		const auto &in = reinterpret_cast<const sockaddr_in6 &>(address);
		if (text != nullptr && ::inet_ntop(AF_INET6, &in.sin6_addr, buffer, sizeof(buffer)) != nullptr)
			*text = buffer;
		return ntohs(in.sin6_port);
	}
	return 0;
}

} // namespace

// A shut-down socket wakes the server thread that waits on it: its read
// ends at once, and the server closes the connection. The server closes a
// connection whenever it likes, and its number may pass to any new socket
// at once: a duplicate holds the socket that is asked whether it is still
// this port's connection from that far end, until it has been shut.
void qarn_server_connections::shut(const open_socket &socket) const
{
	const unique_fd own(::fcntl(socket.fd, F_DUPFD_CLOEXEC, 0));
	if (!own.is_valid())
		return;
	sockaddr_storage local{};
	socklen_t size = sizeof(local);
	if (::getsockname(own.get(), reinterpret_cast<sockaddr *>(&local), &size) != 0 ||
	    port_of(local, nullptr) != port_)
		return;
	sockaddr_storage remote{};
	size = sizeof(remote);
	std::string address;
	if (::getpeername(own.get(), reinterpret_cast<sockaddr *>(&remote), &size) == 0 &&
	    port_of(remote, &address) == socket.peer.port && address == socket.peer.address)
		(void)::shutdown(own.get(), SHUT_RDWR);
}

std::vector<qarn_server_connections::open_socket> qarn_server_connections::list() const
{
	std::vector<open_socket> out;
	DIR *dir = ::opendir("/proc/self/fd");
	if (dir == nullptr)
		return out;
	while (const dirent *entry = ::readdir(dir)) {
		char *end = nullptr;
		const long fd = std::strtol(entry->d_name, &end, 10);
		if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir))
			continue;
		sockaddr_storage local{};
		socklen_t size = sizeof(local);
		if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &size) != 0 ||
		    port_of(local, nullptr) != port_)
			continue;
		// The listening socket and this process's own clients have no far
		// end on this port's side.
		sockaddr_storage remote{};
		size = sizeof(remote);
		if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&remote), &size) != 0)
			continue;
		open_socket socket{static_cast<int>(fd), {}};
		socket.peer.port = port_of(remote, &socket.peer.address);
		if (socket.peer.port != 0)
			out.push_back(std::move(socket));
	}
	::closedir(dir);
	return out;
}

size_t qarn_server_connections::refuse_excess()
{
	std::lock_guard lock(mutex_);
	std::map<peer_key, arrival> now_open;
	std::vector<std::pair<arrival *, open_socket>> by_arrival;
	for (open_socket &s : list()) {
		peer_key key{s.peer.address, s.peer.port};
		const auto it = seen_.find(key);
		arrival &a = now_open[key] = it != seen_.end() ? it->second : arrival{next_order_++};
		by_arrival.emplace_back(&a, std::move(s));
	}
	std::sort(by_arrival.begin(), by_arrival.end(),
		  [](const auto &a, const auto &b) { return a.first->order < b.first->order; });
	std::map<std::string, size_t> held;
	size_t ended = 0;
	for (auto &[a, s] : by_arrival) {
		if (a->ended || a->header_read || ++held[s.peer.address] <= per_address_)
			continue;
		shut(s);
		a->ended = true;
		++ended;
	}
	// Those no longer listed were closed by the server.
	seen_ = std::move(now_open);
	return ended;
}

void qarn_server_connections::header_read(const peer_address &peer)
{
	std::lock_guard lock(mutex_);
	const auto [it, added] = seen_.try_emplace({peer.address, peer.port}, arrival{next_order_});
	next_order_ += added ? 1 : 0;
	it->second.header_read = true;
}

bool qarn_server_connections::end(const peer_address &peer)
{
	std::lock_guard lock(mutex_);
	for (const open_socket &s : list())
		if (s.peer.port == peer.port && s.peer.address == peer.address) {
			shut(s);
			if (const auto it = seen_.find({peer.address, peer.port}); it != seen_.end())
				it->second.ended = true;
			return true;
		}
	return false;
}

} // namespace qarn
