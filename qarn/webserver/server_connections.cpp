#include "qarn/webserver/server_connections.h"

#include "util/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace qarn {
namespace {

// The server's own bound on a request header (its max_request_size).
constexpr size_t MAX_HEADER_BYTES = 16 * 1024;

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

// Calls visit(fd) for each socket of this process until it returns true.
template <typename Visit>
void for_each_socket(Visit &&visit)
{
	DIR *dir = ::opendir("/proc/self/fd");
	if (dir == nullptr)
		return;
	while (const dirent *entry = ::readdir(dir)) {
		char *end = nullptr;
		const long fd = std::strtol(entry->d_name, &end, 10);
		if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir))
			continue;
		if (visit(static_cast<int>(fd)))
			break;
	}
	::closedir(dir);
}

// Calls visit(fd, far end) for each connection of this process accepted on
// port until it returns true.
template <typename Visit>
void for_each_connection(int port, Visit &&visit)
{
	for_each_socket([&](int fd) {
		auto peer = far_end_on(fd, port);
		return peer.second != 0 && visit(fd, std::move(peer));
	});
}

// Whether the bytes waiting on fd hold a request header's end, as far as
// the server reads a header at all; a server thread may take them at any
// time, which leaves none.
bool holds_a_whole_header(int fd)
{
	char bytes[MAX_HEADER_BYTES];
	const ssize_t n = ::recv(fd, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
	return n > 0 && std::string_view(bytes, static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

// Whether the kernel sent a segment of fd again: for a connection whose
// server has sent nothing, the answer to its handshake. False where the
// kernel does not say (an emulator that answers TCP_INFO short).
bool sent_again(int fd)
{
	tcp_info info{};
	socklen_t size = sizeof(info);
	return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
	       size >= offsetof(tcp_info, tcpi_total_retrans) + sizeof(info.tcpi_total_retrans) &&
	       info.tcpi_total_retrans > 0;
}

} // namespace

void qarn_server_connections::set_port(int port)
{
	std::lock_guard lock(mutex_);
	port_ = port;
}

bool qarn_server_connections::hold_back_silent_connections()
{
	std::lock_guard lock(mutex_);
	// The kernel counts in seconds, and makes them a number of the
	// handshake's answers sent again.
	const int seconds = static_cast<int>(SILENCE / NS_PER_SEC);
	for_each_socket([&](int fd) {
		int listens = 0;
		socklen_t size = sizeof(listens);
		sockaddr_storage local{};
		socklen_t local_size = sizeof(local);
		if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listens, &size) == 0 && listens != 0 &&
		    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) == 0 &&
		    port_of(local, nullptr) == port_ &&
		    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds)) == 0)
			holding_back_ = true;
		return false;
	});
	return holding_back_;
}

bool qarn_server_connections::opened(const void *conn)
{
	std::lock_guard lock(mutex_);
	auto [it, added] = open_.try_emplace(conn);
	if (added || it->second)
		++unread_;
	it->second.reset();
	return unread_ > std::min(limit_.per_address, limit_.in_all) || open_.size() >= limit_.threads;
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
	std::vector<unread_socket> stalled;
	for (unread_socket &s : unread)
		if (s.stalled && ended_.count(s.peer) == 0)
			stalled.push_back(std::move(s));
	std::stable_sort(stalled.begin(), stalled.end(), [](const unread_socket &a, const unread_socket &b) {
		return a.since < b.since;
	});
	shed_result result;
	time_point_ns again_at = 0;
	result.ended = end_beyond_address_shares(stalled, of_address, held, now, again_at);
	result.ended += end_beyond_share_of_all(stalled, of_address, held, now, again_at);
	bool passed = held > limit_.in_all;
	for (const auto &[address, count] : of_address)
		passed = passed || count > limit_.per_address;
	// Connections the server queues tell nothing of themselves: while a
	// share is passed, the next listing looks again.
	if (passed && again_at == 0)
		again_at = now;
	result.again_at = passed ? again_at : 0;
	return result;
}

// Those shut before and still listed are on their way out; the others
// shut before were closed by the server. Every other unread header listed
// holds a server thread or a place in its queue, which the next
// connection, a request perhaps, waits for.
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
	return unread.size() - ended_.size();
}

// A socket may go once the server has waited on it for grace, by the
// listings' own times, or the kernel did for it, and at two listings in a
// row: one listing may come between the server's read of a whole header and
// its callback. Otherwise when it may, into again_at.
bool qarn_server_connections::may_go(const unread_socket &s, duration_ns grace, time_point_ns now,
				     time_point_ns &again_at)
{
	if (s.held_back)
		grace = 0;
	if (s.stalled_before && now - s.since >= grace)
		return true;
	const time_point_ns due = std::max(now, s.since + grace);
	if (again_at == 0 || due < again_at)
		again_at = due;
	return false;
}

size_t qarn_server_connections::end_listed(std::vector<unread_socket> &stalled, size_t at, address_counts &of_address,
					   size_t &held)
{
	const unread_socket s = std::move(stalled[at]);
	stalled.erase(stalled.begin() + static_cast<std::ptrdiff_t>(at));
	if (!shut(s.fd, s.peer))
		return 0;
	ended_.insert(s.peer);
	--of_address[s.peer.first];
	held -= std::min<size_t>(held, 1);
	return 1;
}

// A connection beyond its address's share holds a thread, or a place in
// the server's queue, that another address's request waits for: no grace,
// oldest first. Those within the share keep theirs.
size_t qarn_server_connections::end_beyond_address_shares(std::vector<unread_socket> &stalled,
							  address_counts &of_address, size_t &held, time_point_ns now,
							  time_point_ns &again_at)
{
	size_t ended = 0;
	for (size_t i = 0; i < stalled.size();) {
		if (of_address[stalled[i].peer.first] <= limit_.per_address || !may_go(stalled[i], 0, now, again_at)) {
			++i;
			continue;
		}
		ended += end_listed(stalled, i, of_address, held);
	}
	return ended;
}

// Beyond the share of all, each goes from the address holding the most
// stalled headers, its young ones counted: a flood's fresh connections,
// opened again as they are shut, never make another address's single older
// one the only choice. While that address's are all too young, the others
// wait with them.
size_t qarn_server_connections::end_beyond_share_of_all(std::vector<unread_socket> &stalled, address_counts &of_address,
							size_t &held, time_point_ns now, time_point_ns &again_at)
{
	size_t ended = 0;
	while (held > limit_.in_all && !stalled.empty()) {
		address_counts stalled_of;
		size_t most = 0;
		for (const unread_socket &s : stalled)
			most = std::max(most, ++stalled_of[s.peer.first]);
		// The oldest that may go of an address holding the most.
		size_t pick = stalled.size();
		time_point_ns wait_until = 0;
		for (size_t i = 0; i < stalled.size() && pick == stalled.size(); ++i)
			if (stalled_of[stalled[i].peer.first] == most && may_go(stalled[i], SILENCE, now, wait_until))
				pick = i;
		if (pick == stalled.size()) {
			if (again_at == 0 || wait_until < again_at)
				again_at = wait_until;
			break;
		}
		ended += end_listed(stalled, pick, of_address, held);
	}
	return ended;
}

std::vector<qarn_server_connections::unread_socket> qarn_server_connections::list_unread(time_point_ns now)
{
	std::set<peer_key> read;
	for (const auto &[conn, peer] : open_)
		if (peer)
			read.insert(*peer);
	// With every server thread taken, a header that is not all in holds a
	// place in the server's queue until a thread takes it.
	const bool queueing = open_.size() >= limit_.threads;
	std::vector<unread_socket> out;
	std::map<std::pair<int, peer_key>, listed> found;
	for_each_connection(port_, [&](int fd, peer_key peer) {
		int waiting = 0;
		if (read.count(peer) != 0 || ::ioctl(fd, FIONREAD, &waiting) != 0)
			return false;
		auto key = std::make_pair(fd, peer);
		const auto before = listed_.find(key);
		const listed last = before != listed_.end() ? before->second : listed{now, false};
		const bool stalled = waiting == 0 || (queueing && !holds_a_whole_header(fd));
		found.emplace(std::move(key), listed{last.since, stalled});
		const bool held_back = holding_back_ && waiting == 0 && sent_again(fd);
		out.push_back({fd, std::move(peer), stalled, last.stalled, last.since, held_back});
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
