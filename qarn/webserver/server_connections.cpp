#include "qarn/webserver/server_connections.h"

#include "qarn/webserver/socket_taken.h"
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
#include <tuple>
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

// Whether the first waiting bytes on fd hold a request header's end, as
// the server finds one: a blank line of "\r\n" or bare "\n" ends. A server
// thread may take them at any time, which leaves none.
bool holds_a_whole_header(int fd, size_t waiting)
{
	char bytes[MAX_HEADER_BYTES];
	const ssize_t n = ::recv(fd, bytes, std::min(waiting, sizeof(bytes)), MSG_PEEK | MSG_DONTWAIT);
	if (n <= 0)
		return false;
	const std::string_view header(bytes, static_cast<size_t>(n));
	return header.find("\n\n") != std::string_view::npos || header.find("\r\n\r\n") != std::string_view::npos;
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
	while (!ended_lately_.empty() && now - ended_lately_.front().first >= ENDS_HELD)
		ended_lately_.pop_front();
	std::vector<unread_socket> unread = list_unread(now);
	address_counts of_address;
	size_t held = held_now(unread, of_address);
	std::vector<unread_socket> stalled;
	for (unread_socket &s : unread)
		if (s.stalled && ended_.count(s.peer) == 0)
			stalled.push_back(std::move(s));
	std::stable_sort(stalled.begin(), stalled.end(), [](const unread_socket &a, const unread_socket &b) {
		return a.came_in < b.came_in;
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

duration_ns qarn_server_connections::grace_of(size_t holding, bool lone_graced)
{
	return holding <= 1 && lone_graced ? LONE_GRACE : SILENCE;
}

// A socket may go once it is past grace and found stalled at two listings
// in a row, or silent since its connect: one listing may come between the
// server's read of a whole header and its callback. Otherwise when it may,
// into again_at.
bool qarn_server_connections::may_go(const unread_socket &s, duration_ns grace, time_point_ns now,
				     time_point_ns &again_at)
{
	if ((s.silent || s.stalled_before) && now - s.came_in >= grace)
		return true;
	const time_point_ns due = std::max(now, s.came_in + grace);
	if (again_at == 0 || due < again_at)
		again_at = due;
	return false;
}

bool qarn_server_connections::end_socket(const unread_socket &s, address_counts &of_address, size_t &held,
					 time_point_ns now)
{
	if (!shut(s.fd, s.peer))
		return false;
	ended_.insert(s.peer);
	ended_lately_.emplace_back(now, s.peer.first);
	--of_address[s.peer.first];
	held -= std::min<size_t>(held, 1);
	return true;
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
		const unread_socket s = std::move(stalled[i]);
		stalled.erase(stalled.begin() + static_cast<std::ptrdiff_t>(i));
		ended += end_socket(s, of_address, held, now) ? 1 : 0;
	}
	return ended;
}

// Beyond the share of all, the address holding the most gives up its
// oldest past its grace, the oldest first among those holding as many; an
// address with none past its grace leaves the next address's turn to come,
// so that its fresh connections shield nobody's idle ones. An address holds
// its unread connections, young ones counted, and those ended lately, which
// a flood has opened again: what it gives up it still holds. Silent ones
// go as they come, spread by the kernel's hold, and so do those that sent
// bytes the first time; those of an address ended at an earlier listing,
// a flood opening them again as they go, go a few a listing, so that its
// new ones come of age apart.
size_t qarn_server_connections::end_beyond_share_of_all(const std::vector<unread_socket> &stalled,
							address_counts &of_address, size_t &held, time_point_ns now,
							time_point_ns &again_at)
{
	if (held <= limit_.in_all)
		return 0;
	address_counts holding = of_address;
	std::set<std::string> churning;
	for (const auto &[at, address] : ended_lately_) {
		++holding[address];
		if (at < now)
			churning.insert(address);
	}
	const auto spread = [&churning](const unread_socket &s) {
		return !s.silent && churning.count(s.peer.first) != 0;
	};
	// More lone connections past SILENCE than the share of all are a flood
	// of many addresses, one each, and keep SILENCE: a request behind them
	// would wait for the longer grace.
	size_t lone_past = 0;
	for (const unread_socket &s : stalled)
		lone_past += holding[s.peer.first] <= 1 && now - s.came_in >= SILENCE ? 1 : 0;
	const bool lone_graced = lone_past <= limit_.in_all;
	// Each address's that may go, oldest first, and the next of each.
	std::map<std::string, std::vector<const unread_socket *>> going;
	size_t with_bytes = 0;
	for (const unread_socket &s : stalled) {
		with_bytes += spread(s) ? 1 : 0;
		if (may_go(s, grace_of(holding[s.peer.first], lone_graced), now, again_at))
			going[s.peer.first].push_back(&s);
	}
	size_t bytes_turns = std::max<size_t>(1, (with_bytes + SPREAD_LISTINGS - 1) / SPREAD_LISTINGS);
	// The addresses' turns: holding the most, then the oldest next to go.
	using turn = std::tuple<size_t, time_point_ns, std::string, size_t>;
	const auto before = [](const turn &a, const turn &b) {
		if (std::get<0>(a) != std::get<0>(b))
			return std::get<0>(a) > std::get<0>(b);
		return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
	};
	std::set<turn, decltype(before)> turns(before);
	for (const auto &[address, sockets] : going)
		turns.emplace(holding[address], sockets.front()->came_in, address, 0);
	size_t ended = 0;
	while (held > limit_.in_all && !turns.empty()) {
		auto [count, came_in, address, next] = *turns.begin();
		turns.erase(turns.begin());
		const std::vector<const unread_socket *> &sockets = going[address];
		const unread_socket &s = *sockets[next];
		const bool counted = spread(s);
		if ((!counted || bytes_turns > 0) && end_socket(s, of_address, held, now)) {
			++ended;
			bytes_turns -= counted ? 1 : 0;
		}
		if (++next < sockets.size())
			turns.emplace(count, sockets[next]->came_in, std::move(address), next);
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
		if (read.count(peer) != 0)
			return false;
		auto key = std::make_pair(fd, peer);
		const auto before = listed_.find(key);
		const bool first = before == listed_.end();
		listed last = first ? listed{now, false, true, SIZE_MAX, false} : before->second;
		unread_socket s = look_at(fd, std::move(peer), last, first, queueing, now);
		if (s.fd < 0)
			return false;
		found.emplace(std::move(key), last);
		out.push_back(std::move(s));
		return false;
	});
	listed_ = std::move(found);
	return out;
}

// A socket silent so far is asked what it ever received, one that sent
// bytes only what waits; a socket first found silent that the kernel
// answered again was held back that long since its connect. last becomes
// what this listing found. fd -1 when the socket cannot be asked.
qarn_server_connections::unread_socket qarn_server_connections::look_at(int fd, peer_key peer, listed &last,
									 bool first, bool queueing, time_point_ns now)
{
	const bool stalled_before = last.stalled;
	size_t waiting = 0;
	const std::optional<socket_bytes> bytes = last.silent ? bytes_of(fd) : std::nullopt;
	if (bytes) {
		waiting = bytes->waiting;
		last.silent = bytes->taken == 0 && bytes->waiting == 0;
		if (first && last.silent && holding_back_ && bytes->sent_again > 0)
			last.came_in = now - SILENCE;
	} else {
		int count = 0;
		if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0)
			return {-1, {}, false, false, false, 0};
		waiting = static_cast<size_t>(count);
		last.silent = false;
	}
	if (queueing && waiting > 0 && waiting != last.looked_at) {
		last.whole = holds_a_whole_header(fd, waiting);
		last.looked_at = waiting;
	}
	last.stalled = waiting == 0 || (queueing && !last.whole);
	return {fd, std::move(peer), last.stalled, stalled_before, last.silent, last.came_in};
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
