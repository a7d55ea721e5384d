#include "qarn/webserver/server_connections.h"

#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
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
	// The server is told of the connection's start; what it ended.
	size_t taken(const connection &c) { return connections.opened(&c); }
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
	// Told its port as a server that bound port 0 is.
	qarn_server_connections connections{0, {2, 3}};

	void SetUp() override { connections.set_port(port); }
};

const std::string WHOLE_HEADER = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string STALLED_HEADER = "GET /a HTTP/1.1\r\nHost: x\r\n";

// Only a header that is not all in holds its thread on the client's account.
TEST_F(ServerConnections, HeadersReadOrAllInAreNeverEnded)
{
	std::vector<connection> open;
	open.reserve(8);
	for (int i = 0; i < 3; ++i) {
		open.push_back(open_from("127.0.0.2", WHOLE_HEADER, true));
		EXPECT_EQ(taken(open.back()), 0U);
		connections.header_read(&open.back(), far_end(open.back()));
	}
	for (int i = 0; i < 3; ++i) {
		open.push_back(open_from("127.0.0.2", WHOLE_HEADER, false));
		EXPECT_EQ(taken(open.back()), 0U) << "the server has yet to read it";
	}
	open.push_back(open_from("127.0.0.2", STALLED_HEADER, true));
	EXPECT_EQ(taken(open.back()), 1U);
	for (const connection &c : open)
		EXPECT_EQ(reads_end(c.accepted.get()), &c == &open.back());
}

// Beyond the share of all, the connection silent longest goes; one closed
// leaves room.
TEST_F(ServerConnections, BeyondTheShareOfAllTheLongestSilentIsEnded)
{
	std::vector<connection> open;
	open.reserve(8);
	for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
		open.push_back(open_from(address, STALLED_HEADER, true));
		EXPECT_EQ(taken(open.back()), 0U);
		// The kernel counts silence in milliseconds.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	open.push_back(open_from("127.0.0.5", STALLED_HEADER, true));
	EXPECT_EQ(taken(open.back()), 1U);
	EXPECT_TRUE(reads_end(open[0].accepted.get()));
	EXPECT_FALSE(reads_end(open[1].accepted.get()));
	for (connection &c : {std::ref(open[0]), std::ref(open[1])}) {
		c.accepted.close();
		connections.closed(&c);
	}
	open.push_back(open_from("127.0.0.6", STALLED_HEADER, true));
	EXPECT_EQ(taken(open.back()), 0U) << "two closed, one of them ended";
	open.push_back(open_from("127.0.0.7", STALLED_HEADER, true));
	EXPECT_EQ(taken(open.back()), 1U);
	EXPECT_TRUE(reads_end(open[2].accepted.get())) << "the longest silent of those left";
	for (size_t i = 3; i < open.size(); ++i)
		EXPECT_FALSE(reads_end(open[i].accepted.get()));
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
