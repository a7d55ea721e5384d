#include "qarn/webserver/server_connections.h"

#include "qarn/webserver/socket_taken.h"
#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

// A TCP socket bound to address and port (0: the kernel's pick).
unique_fd bound_socket(const char *address, int port, bool share_port = false)
{
	unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	const int one = 1;
	if (share_port)
		::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	::inet_pton(AF_INET, address, &a.sin_addr);
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
		return unique_fd();
	return fd;
}

int local_port(int fd)
{
	sockaddr_in a{};
	socklen_t size = sizeof(a);
	::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
	return ntohs(a.sin_port);
}

bool connect_to(int fd, const char *address, int port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	::inet_pton(AF_INET, address, &a.sin_addr);
	return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

unique_fd listener_on(const char *address, int port = 0, bool share_port = false)
{
	unique_fd fd = bound_socket(address, port, share_port);
	if (fd.is_valid() && ::listen(fd.get(), 64) != 0)
		return unique_fd();
	return fd;
}

// Whether the kernel ended fd's reading side: its peer or a shutdown.
bool reads_end(int fd)
{
	char byte;
	return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// A listener standing in for the server: each connection has its client
// and the socket the server accepted, whose bytes the server may have read.
class ServerConnections : public ::testing::Test {
protected:
	struct connection {
		unique_fd client;
		unique_fd accepted;
	};

	connection open_from(const char *address, const std::string &sent, bool read_by_server)
	{
		connection c{bound_socket(address, 0), unique_fd()};
		EXPECT_TRUE(connect_to(c.client.get(), "127.0.0.1", port));
		c.accepted = unique_fd(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
		EXPECT_EQ(::send(c.client.get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
		std::string in;
		for (char buffer[256]; read_by_server && in.size() < sent.size();) {
			const ssize_t n = ::recv(c.accepted.get(), buffer, sizeof(buffer), 0);
			if (n <= 0)
				break;
			in.append(buffer, static_cast<size_t>(n));
		}
		return c;
	}
	// The server is told of the connection's start: whether a share is passed.
	bool taken(const connection &c) { return connections.opened(&c); }
	size_t shed_at(duration_ns after_start) { return connections.shed(START + after_start).ended; }
	peer_address far_end(const connection &c) const
	{
		return {"127.0.0." + std::to_string(address_byte(c.client.get())), local_port(c.client.get())};
	}
	static int address_byte(int fd)
	{
		sockaddr_in a{};
		socklen_t size = sizeof(a);
		::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
		return ntohl(a.sin_addr.s_addr) & 0xff;
	}

	const unique_fd server = listener_on("127.0.0.1");
	const int port = local_port(server.get());
	static constexpr time_point_ns START = 1000 * NS_PER_SEC;
	static constexpr duration_ns SILENCE = qarn_server_connections::SILENCE;
	// The grace of an address's only unread connection.
	static constexpr duration_ns LONE = qarn_server_connections::LONE_GRACE;
	// Told its port as a server that bound port 0 is.
	qarn_server_connections connections{0, {2, 3}};

	void SetUp() override { connections.set_port(port); }
};

const std::string WHOLE_HEADER = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string STALLED_HEADER = "GET /a HTTP/1.1\r\nHost: x\r\n";

// Only a header that is not all in holds its thread on the client's
// account, and only once it has been silent for a while: a fresh
// connection's request may still be on its way.
TEST_F(ServerConnections, HeadersReadOrAllInOrFreshAreNeverEnded)
{
	std::vector<connection> open;
	open.reserve(8);
	for (int i = 0; i < 3; ++i) {
		open.push_back(open_from("127.0.0.2", WHOLE_HEADER, true));
		(void)taken(open.back());
		connections.header_read(&open.back(), far_end(open.back()));
	}
	for (int i = 0; i < 3; ++i) {
		// The server has yet to read it: beyond the address's share, all
		// the same no client the server waits on.
		open.push_back(open_from("127.0.0.3", WHOLE_HEADER, false));
		(void)taken(open.back());
	}
	open.push_back(open_from("127.0.0.2", STALLED_HEADER, true));
	EXPECT_TRUE(taken(open.back()));
	const qarn_server_connections::shed_result fresh = connections.shed(START);
	EXPECT_EQ(fresh.ended, 0U);
	EXPECT_EQ(fresh.again_at, START + LONE);
	EXPECT_EQ(shed_at(LONE - 1), 0U);
	EXPECT_EQ(shed_at(LONE), 1U);
	for (const connection &c : open)
		EXPECT_EQ(reads_end(c.accepted.get()), &c == &open.back());
}

// A header whose bytes waited for a server thread is ended only once the
// server has waited on it at two listings: one listing may come between
// the server's read of a whole header and its callback.
TEST_F(ServerConnections, AHeaderTakenLateIsEndedOnlyOnceFoundStalledTwice)
{
	std::vector<connection> open;
	open.reserve(4);
	for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
		open.push_back(open_from(address, STALLED_HEADER, false));
		(void)taken(open.back());
	}
	EXPECT_EQ(shed_at(0), 0U);
	char buffer[256];
	ASSERT_EQ(::recv(open.back().accepted.get(), buffer, sizeof(buffer), 0),
		  static_cast<ssize_t>(STALLED_HEADER.size()));
	const qarn_server_connections::shed_result first = connections.shed(START + 2 * LONE);
	EXPECT_EQ(first.ended, 0U);
	EXPECT_EQ(first.again_at, START + 2 * LONE) << "at the next listing";
	EXPECT_EQ(shed_at(2 * LONE + 100 * NS_PER_MS), 1U);
	for (const connection &c : open)
		EXPECT_EQ(reads_end(c.accepted.get()), &c == &open.back());
}

// Beyond the share of all, the connection silent longest goes, by the
// listings' own times; one closed leaves room.
TEST_F(ServerConnections, BeyondTheShareOfAllTheLongestSilentIsEnded)
{
	std::vector<connection> open;
	open.reserve(8);
	duration_ns at = 0;
	for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
		open.push_back(open_from(address, STALLED_HEADER, true));
		(void)taken(open.back());
		EXPECT_EQ(shed_at(at), 0U);
		at += 100 * NS_PER_MS;
	}
	open.push_back(open_from("127.0.0.5", STALLED_HEADER, true));
	EXPECT_TRUE(taken(open.back()));
	EXPECT_EQ(shed_at(LONE + 50 * NS_PER_MS), 1U);
	EXPECT_TRUE(reads_end(open[0].accepted.get()));
	EXPECT_FALSE(reads_end(open[1].accepted.get()));
	for (connection &c : {std::ref(open[0]), std::ref(open[1])}) {
		c.accepted.close();
		connections.closed(&c);
	}
	open.push_back(open_from("127.0.0.6", STALLED_HEADER, true));
	(void)taken(open.back());
	EXPECT_EQ(shed_at(LONE + 100 * NS_PER_MS), 0U) << "two closed, one of them ended";
	open.push_back(open_from("127.0.0.7", STALLED_HEADER, true));
	EXPECT_TRUE(taken(open.back()));
	EXPECT_EQ(shed_at(LONE + 300 * NS_PER_MS), 1U);
	EXPECT_TRUE(reads_end(open[2].accepted.get())) << "the longest silent of those left";
	for (size_t i = 3; i < open.size(); ++i)
		EXPECT_FALSE(reads_end(open[i].accepted.get()));
}

// Beyond the share of all, the connection ended is the oldest of the
// address holding the most, not another address's older one.
TEST_F(ServerConnections, TheAddressHoldingTheMostGivesWay)
{
	std::vector<connection> open;
	open.reserve(8);
	duration_ns at = 0;
	for (const char *address : {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.4"}) {
		open.push_back(open_from(address, STALLED_HEADER, true));
		(void)taken(open.back());
		EXPECT_EQ(shed_at(at), 0U) << address;
		at += 100 * NS_PER_MS;
	}
	EXPECT_EQ(shed_at(2 * SILENCE), 1U);
	const std::vector<bool> ended = {false, true, false, false};
	for (size_t i = 0; i < open.size(); ++i)
		EXPECT_EQ(reads_end(open[i].accepted.get()), ended[i]) << i;
}

// An address's stalled headers beyond its share hold threads that other
// addresses' requests wait for: they go at the next listing that finds them
// stalled again, oldest first, while those within the share keep their
// grace.
TEST_F(ServerConnections, AnAddresssHeadersBeyondItsShareGoAtOnceOldestFirst)
{
	qarn_server_connections roomy{0, {2, 10}};
	roomy.set_port(port);
	std::vector<connection> open;
	open.reserve(8);
	const auto open_stalled = [&](const char *address, int count) {
		for (int i = 0; i < count; ++i) {
			open.push_back(open_from(address, STALLED_HEADER, true));
			(void)roomy.opened(&open.back());
		}
	};
	open_stalled("127.0.0.2", 3);
	open_stalled("127.0.0.3", 1);
	const qarn_server_connections::shed_result found = roomy.shed(START);
	EXPECT_EQ(found.ended, 0U) << "found stalled once";
	EXPECT_EQ(found.again_at, START) << "at the next listing";
	open_stalled("127.0.0.2", 2);
	const qarn_server_connections::shed_result next = roomy.shed(START + 100 * NS_PER_MS);
	EXPECT_EQ(next.ended, 3U);
	EXPECT_EQ(next.again_at, 0) << "nothing left beyond a share";
	const std::vector<bool> ended = {true, true, true, false, false, false};
	for (size_t i = 0; i < open.size(); ++i)
		EXPECT_EQ(reads_end(open[i].accepted.get()), ended[i]) << i;
	const duration_ns at = 100 * NS_PER_MS;
	EXPECT_EQ(roomy.shed(START + at + 10 * SILENCE).ended, 0U) << "within their shares";
}

// Beyond the share of all, a flood's young headers are counted: its
// address gives way once they are old enough, and another address's single
// older one waits with them.
TEST_F(ServerConnections, BeyondTheShareOfAllTheFloodsYoungHeadersAreCounted)
{
	std::vector<connection> open;
	open.reserve(8);
	open.push_back(open_from("127.0.0.3", STALLED_HEADER, true));
	(void)taken(open.back());
	EXPECT_EQ(shed_at(0), 0U);
	for (int i = 0; i < 2; ++i) {
		open.push_back(open_from("127.0.0.2", STALLED_HEADER, true));
		(void)taken(open.back());
	}
	open.push_back(open_from("127.0.0.4", WHOLE_HEADER, false));
	(void)taken(open.back());
	EXPECT_EQ(shed_at(SILENCE - 100 * NS_PER_MS), 0U);
	const qarn_server_connections::shed_result waited = connections.shed(START + SILENCE + 100 * NS_PER_MS);
	EXPECT_EQ(waited.ended, 0U) << "the older one of an address holding fewer";
	EXPECT_EQ(waited.again_at, START + 2 * SILENCE - 100 * NS_PER_MS);
	EXPECT_EQ(connections.shed(waited.again_at).ended, 1U);
	const std::vector<bool> ended = {false, true, false, false};
	for (size_t i = 0; i < open.size(); ++i)
		EXPECT_EQ(reads_end(open[i].accepted.get()), ended[i]) << i;
}

// Connections the server has taken but no thread has yet, sent nothing,
// count against the share of all as much as those its threads hold.
TEST_F(ServerConnections, ConnectionsWaitingForAThreadCountAgainstTheShareOfAll)
{
	std::vector<connection> open;
	open.reserve(4);
	for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
		open.push_back(open_from(address, STALLED_HEADER, true));
		(void)taken(open.back());
	}
	for (const char *address : {"127.0.0.4", "127.0.0.5"})
		open.push_back(open_from(address, "", false));
	EXPECT_EQ(shed_at(0), 0U);
	const qarn_server_connections::shed_result young = connections.shed(START + 100 * NS_PER_MS);
	EXPECT_EQ(young.ended, 0U) << "all within their grace";
	EXPECT_NE(young.again_at, 0) << "a share is passed";
	// Before the mend only the two the threads hold were counted, within the share.
	EXPECT_EQ(shed_at(LONE), 1U);
	const std::vector<bool> ended = {true, false, false, false};
	for (size_t i = 0; i < open.size(); ++i)
		EXPECT_EQ(reads_end(open[i].accepted.get()), ended[i]) << i;
}

// While every server thread is taken, a header that is not all in holds a
// place in the server's queue as a stalled one holds a thread; with a
// thread free it is on its way to one, and the server has yet to wait on it.
TEST_F(ServerConnections, AHeaderNotAllInWaitsInAFullServersQueueAsAStalledOne)
{
	for (const size_t threads : {size_t{2}, size_t{3}}) {
		qarn_server_connections queued{0, {2, 3, threads}};
		queued.set_port(port);
		std::vector<connection> open;
		open.reserve(8);
		for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
			open.push_back(open_from(address, WHOLE_HEADER, true));
			(void)queued.opened(&open.back());
			queued.header_read(&open.back(), far_end(open.back()));
		}
		for (const char *address : {"127.0.0.4", "127.0.0.5", "127.0.0.6"})
			open.push_back(open_from(address, STALLED_HEADER, false));
		open.push_back(open_from("127.0.0.7", WHOLE_HEADER, false));
		EXPECT_EQ(queued.shed(START).ended, 0U);
		const bool full = threads == 2;
		EXPECT_EQ(queued.shed(START + LONE).ended, full ? 1U : 0U) << threads << " threads";
		// Its bytes still wait on the server's side: the client sees the end.
		for (size_t i = 0; i < open.size(); ++i)
			EXPECT_EQ(reads_end(open[i].client.get()), full && i == 2) << threads << " threads, " << i;
	}
}

// The server takes a blank line of bare line feeds for a header's end as
// well: such a header waiting in a full server's queue is whole, even
// beyond its address's share, where one not all in is ended.
TEST_F(ServerConnections, AHeaderEndedByBareLineFeedsWaitsInAFullServersQueueAsAWholeOne)
{
	const struct {
		const char *ending;
		size_t ended;
	} cases[] = {{"\r\n\r\n", 0}, {"\n\n", 0}, {"\r\n\n", 0}, {"\r\n", 1}};
	for (const auto &c : cases) {
		qarn_server_connections queued{0, {2, 3, 2}};
		queued.set_port(port);
		std::vector<connection> open;
		open.reserve(8);
		for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
			open.push_back(open_from(address, WHOLE_HEADER, true));
			(void)queued.opened(&open.back());
			queued.header_read(&open.back(), far_end(open.back()));
		}
		for (int i = 0; i < 3; ++i)
			open.push_back(open_from("127.0.0.4", std::string("GET /a HTTP/1.1\nHost: x") + c.ending, false));
		EXPECT_EQ(queued.shed(START).ended, 0U) << "found once";
		EXPECT_EQ(queued.shed(START + LONE).ended, c.ended) << "beyond its address's share";
	}
}

// Lone connections of many addresses past their first second, more than the
// share of all, are a flood, whose grace is the short one: a request behind
// them would wait for the longer grace of each.
TEST_F(ServerConnections, MoreLoneConnectionsThanTheShareOfAllKeepTheShortGrace)
{
	std::vector<connection> open;
	open.reserve(8);
	for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
		open.push_back(open_from(address, STALLED_HEADER, true));
		(void)taken(open.back());
	}
	EXPECT_EQ(shed_at(0), 0U);
	EXPECT_EQ(shed_at(SILENCE), 1U) << "down to the share of all";
	EXPECT_EQ(shed_at(SILENCE + 100 * NS_PER_MS), 0U) << "as many as the share: each keeps its longer grace";
	EXPECT_EQ(shed_at(LONE - 1), 0U);
	open.push_back(open_from("127.0.0.6", STALLED_HEADER, true));
	(void)taken(open.back());
	EXPECT_EQ(shed_at(LONE), 1U);
	const std::vector<bool> ended = {true, true, false, false, false};
	for (size_t i = 0; i < open.size(); ++i)
		EXPECT_EQ(reads_end(open[i].accepted.get()), ended[i]) << i;
}

// A connection that sends nothing is let in only once the kernel has held
// it back, and its grace runs from its connect all the same: an address
// holding several loses them at the first listing, an address's only one
// keeps the rest of its longer grace. A header sent after the kernel
// answered the handshake again, as over a lossy link, is no older for it.
TEST_F(ServerConnections, AConnectionHeldBackByTheKernelCountsItsGraceFromItsConnect)
{
	qarn_server_connections strict{0, {2, 3}};
	strict.set_port(port);
	// Whole headers the server has yet to read pass the share of all beside them.
	std::vector<connection> whole;
	whole.reserve(3);
	for (int i = 0; i < 3; ++i) {
		whole.push_back(open_from("127.0.0.6", WHOLE_HEADER, false));
		(void)strict.opened(&whole.back());
	}
	if (!strict.hold_back_silent_connections())
		GTEST_SKIP() << "the kernel here lets every connection in at once";
	struct client {
		const char *address;
		std::string sent;
		unique_fd fd;
	};
	std::vector<client> clients;
	for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
		clients.push_back({address, address == std::string("127.0.0.2") ? STALLED_HEADER : "", bound_socket(address, 0)});
		EXPECT_TRUE(connect_to(clients.back().fd.get(), "127.0.0.1", port));
		EXPECT_EQ(::send(clients.back().fd.get(), clients.back().sent.data(), clients.back().sent.size(),
				 MSG_NOSIGNAL),
			  static_cast<ssize_t>(clients.back().sent.size()));
	}
	// Each as the kernel lets it in, then taken by the server, by its
	// client's port.
	std::map<int, unique_fd> accepted;
	for (pollfd in{server.get(), POLLIN, 0}; accepted.size() < clients.size() && ::poll(&in, 1, 10000) == 1;) {
		unique_fd fd(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
		sockaddr_in far{};
		socklen_t size = sizeof(far);
		::getpeername(fd.get(), reinterpret_cast<sockaddr *>(&far), &size);
		accepted.emplace(ntohs(far.sin_port), std::move(fd));
	}
	ASSERT_EQ(accepted.size(), clients.size());
	if (!bytes_taken_from(accepted.begin()->second.get()))
		GTEST_SKIP() << "the kernel says nothing of a socket's handshake here (an emulator's answer is short)";
	const auto server_side = [&](size_t i) { return accepted.at(local_port(clients[i].fd.get())).get(); };
	// The last one's header comes after the kernel let it in, and is read.
	ASSERT_EQ(::send(clients[4].fd.get(), STALLED_HEADER.data(), STALLED_HEADER.size(), MSG_NOSIGNAL),
		  static_cast<ssize_t>(STALLED_HEADER.size()));
	char buffer[256];
	for (const size_t i : {size_t{0}, size_t{4}}) {
		EXPECT_EQ(::recv(server_side(i), buffer, sizeof(buffer), 0), static_cast<ssize_t>(STALLED_HEADER.size()));
	}
	for (const client &c : clients)
		(void)strict.opened(&c);
	EXPECT_EQ(strict.shed(START).ended, 2U) << "silent since their connect a grace ago";
	EXPECT_EQ(strict.shed(START + 100 * NS_PER_MS).ended, 0U) << "the others within their grace";
	EXPECT_EQ(strict.shed(START + LONE - SILENCE - 1).ended, 0U);
	EXPECT_EQ(strict.shed(START + LONE - SILENCE).ended, 1U) << "the lone silent one, its grace from its connect";
	const std::vector<bool> ended = {false, true, true, true, false};
	for (size_t i = 0; i < clients.size(); ++i)
		EXPECT_EQ(reads_end(server_side(i)), ended[i]) << i;
	EXPECT_EQ(strict.shed(START + LONE).ended, 2U) << "the slow headers, their grace from their first listing";
}
// The server closes a connection on its own thread whenever it likes, and
// the number may pass at once to any other socket of the process: here to
// one with the same far end on another local port, swapped in and out
// while the connection is ended again and again.
TEST_F(ServerConnections, ADescriptorReusedBeforeTheShutIsLeftAlone)
{
	unique_fd client = bound_socket("127.0.0.2", 0, true);
	ASSERT_TRUE(connect_to(client.get(), "127.0.0.1", port));
	const int client_port = local_port(client.get());
	unique_fd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
	// The other socket's far end is the client's own address and port.
	const unique_fd twin_server = listener_on("127.0.0.2", client_port, true);
	ASSERT_TRUE(twin_server.is_valid());
	unique_fd twin = bound_socket("127.0.0.1", 0);
	ASSERT_TRUE(connect_to(twin.get(), "127.0.0.2", client_port));
	const unique_fd twin_accepted(::accept4(twin_server.get(), nullptr, nullptr, SOCK_CLOEXEC));

	// The connection under a low number, which a walk of the descriptors
	// meets first, and kept under a high one.
	const unique_fd kept(::fcntl(accepted.get(), F_DUPFD_CLOEXEC, 900));
	const int swapped = accepted.release();
	std::atomic<bool> stop{false};
	std::thread swapper([&] {
		while (!stop.load()) {
			::dup3(twin.get(), swapped, O_CLOEXEC);
			::dup3(kept.get(), swapped, O_CLOEXEC);
		}
	});
	const peer_address peer{"127.0.0.2", client_port};
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
	for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until && !reads_end(twin.get()); ++i)
		(void)connections.end(peer);
	stop.store(true);
	swapper.join();
	EXPECT_FALSE(reads_end(twin.get())) << "a socket of another port was shut";

	::dup3(kept.get(), swapped, O_CLOEXEC);
	EXPECT_TRUE(connections.end(peer));
	for (int i = 0; i < 200 && !reads_end(client.get()); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_TRUE(reads_end(client.get())) << "the connection itself was ended";
	::close(swapped);
}

} // namespace
} // namespace qarn::test
