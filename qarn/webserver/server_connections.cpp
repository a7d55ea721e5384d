#include "qarn/webserver/server_connections.h"

#include "util/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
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

// The far end of fd when it is a connection accepted on port; port 0 when
// it is not (the listening socket and this process's own clients have no
// far end on that port's side).
std::pair<std::string, int> far_end_on(int fd, int port)
{
	sockaddr_storage local{};
	socklen_t size = sizeof(local);
	if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) != 0 || port_of(local, nullptr) != port)
		return {};
	sockaddr_storage remote{};
	size = sizeof(remote);
	std::pair<std::string, int> peer;
	if (::getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &size) == 0)
		peer.second = port_of(remote, &peer.first);
	return peer;
}

// Calls visit(fd, far end) for each connection of this process accepted on
// port until it returns true.
template <typename Visit>
void for_each_connection(int port, Visit &&visit)
{
	DIR *dir = ::opendir("/proc/self/fd");
	if (dir == nullptr)
		return;
	while (const dirent *entry = ::readdir(dir)) {
		char *end = nullptr;
		const long fd = std::strtol(entry->d_name, &end, 10);
		if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir))
			continue;
		auto peer = far_end_on(static_cast<int>(fd), port);
		if (peer.second != 0 && visit(static_cast<int>(fd), std::move(peer)))
			break;
	}
	::closedir(dir);
}

} // namespace

void qarn_server_connections::set_port(int port)
{
	std::lock_guard lock(mutex_);
	port_ = port;
}

bool qarn_server_connections::opened(const void *conn)
{
	std::lock_guard lock(mutex_);
	auto [it, added] = open_.try_emplace(conn);
	if (added || it->second)
		++unread_;
	it->second.reset();
	return unread_ > std::min(limit_.per_address, limit_.in_all);
}

void qarn_server_connections::header_read(const void *conn, const peer_address &peer)
{
	std::lock_guard lock(mutex_);
	auto [it, added] = open_.try_emplace(conn);
	if (!added && !it->second)
		--unread_;
	it->second = peer_key{peer.address, peer.port};
}

void qarn_server_connections::closed(const void *conn)
{
	std::lock_guard lock(mutex_);
	const auto it = open_.find(conn);
	if (it == open_.end())
		return;
	if (!it->second)
		--unread_;
	open_.erase(it);
}

qarn_server_connections::shed_result qarn_server_connections::shed(time_point_ns now)
{
	std::lock_guard lock(mutex_);
	std::vector<unread_socket> unread = list_unread(now);
	address_counts of_address;
	size_t held = held_now(unread, of_address);
	// A fresh connection whose request is still on its way looks like a
	// stalled one: only those unread for long enough, and stalled at two
	// listings in a row, may go.
	std::vector<unread_socket> old;
	time_point_ns again_at = 0;
	for (unread_socket &s : unread) {
		if (!s.stalled || ended_.count(s.peer) != 0)
			continue;
		const bool long_enough = now - s.since >= SILENCE;
		if (long_enough && s.stalled_before) {
			old.push_back(std::move(s));
			continue;
		}
		// One found stalled only now is looked at again by the next listing.
		const time_point_ns due = long_enough ? now : s.since + SILENCE;
		if (again_at == 0 || due < again_at)
			again_at = due;
	}
	shed_result result;
	result.ended = end_beyond_shares(old, of_address, held);
	bool passed = held > limit_.in_all;
	for (const auto &[address, count] : of_address)
		passed = passed || count > limit_.per_address;
	result.again_at = passed ? again_at : 0;
	return result;
}

// Those shut before and still listed are on their way out; the others
// shut before were closed by the server. The server's threads are held by
// the unread headers it took, as far as their sockets are still listed.
size_t qarn_server_connections::held_now(const std::vector<unread_socket> &unread, address_counts &of_address)
{
	std::set<peer_key> still_ended;
	for (const unread_socket &s : unread) {
		if (ended_.count(s.peer) != 0)
			still_ended.insert(s.peer);
		else
			++of_address[s.peer.first];
	}
	ended_ = std::move(still_ended);
	// The server reports a close a moment after the socket went.
	return std::min(unread_ - std::min(unread_, ended_.size()), unread.size() - ended_.size());
}

// One address's flood never costs another address a connection: each is
// taken from the address holding the most, while that is beyond a share.
size_t qarn_server_connections::end_beyond_shares(std::vector<unread_socket> &old, address_counts &of_address,
						   size_t &held)
{
	std::stable_sort(old.begin(), old.end(), [](const unread_socket &a, const unread_socket &b) {
		return a.since < b.since;
	});
	size_t ended = 0;
	while (!old.empty()) {
		auto pick = old.end();
		for (auto it = old.begin(); it != old.end(); ++it) {
			const size_t count = of_address[it->peer.first];
			if ((count > limit_.per_address || held > limit_.in_all) &&
			    (pick == old.end() || count > of_address[pick->peer.first]))
				pick = it;
		}
		if (pick == old.end())
			break;
		const unread_socket s = std::move(*pick);
		old.erase(pick);
		if (!shut(s.fd, s.peer))
			continue;
		ended_.insert(s.peer);
		--of_address[s.peer.first];
		held -= std::min<size_t>(held, 1);
		++ended;
	}
	return ended;
}

std::vector<qarn_server_connections::unread_socket> qarn_server_connections::list_unread(time_point_ns now)
{
	std::set<peer_key> read;
	for (const auto &[conn, peer] : open_)
		if (peer)
			read.insert(*peer);
	std::vector<unread_socket> out;
	std::map<std::pair<int, peer_key>, listed> found;
	for_each_connection(port_, [&](int fd, peer_key peer) {
		int waiting = 0;
		if (read.count(peer) != 0 || ::ioctl(fd, FIONREAD, &waiting) != 0)
			return false;
		auto key = std::make_pair(fd, peer);
		const auto before = listed_.find(key);
		const listed last = before != listed_.end() ? before->second : listed{now, false};
		found.emplace(std::move(key), listed{last.since, waiting == 0});
		out.push_back({fd, std::move(peer), waiting == 0, last.stalled, last.since});
		return false;
	});
	listed_ = std::move(found);
	return out;
}

bool qarn_server_connections::end(const peer_address &peer)
{
	std::lock_guard lock(mutex_);
	const peer_key key{peer.address, peer.port};
	bool ended = false;
	for_each_connection(port_, [&](int fd, const peer_key &found) {
		ended = found == key && shut(fd, key);
		return ended;
	});
	return ended;
}

// A shut-down socket wakes the server thread that waits on it: its read
// ends at once, and the server closes the connection. The server closes a
// connection whenever it likes, and its number may pass to any new socket
// at once: a duplicate holds the socket that is asked whether it is still
// this port's connection from that far end, until it has been shut.
bool qarn_server_connections::shut(int fd, const peer_key &peer) const
{
	const unique_fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
	return own.is_valid() && far_end_on(own.get(), port_) == peer && ::shutdown(own.get(), SHUT_RDWR) == 0;
}

int qarn_server_connections::socket_of(const peer_address &peer)
{
	std::lock_guard lock(mutex_);
	const peer_key key{peer.address, peer.port};
	int fd = -1;
	for_each_connection(port_, [&](int found_fd, const peer_key &found) {
		if (found == key)
			fd = found_fd;
		return fd >= 0;
	});
	return fd;
}

} // namespace qarn
