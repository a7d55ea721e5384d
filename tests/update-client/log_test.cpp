/*
 * Checks where log records go and how they are framed, first at a UDP socket on loopback, then on
 * standard error after the system log could not be reached.
 */
#include "fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn_test {
namespace {

class log_test : public client_fixture {
protected:
	void TearDown() override
	{
		// The log destination outlives the test object, so it goes back to standard error here;
		// otherwise later tests would still log to the socket this test has closed.
		vorn::log_to_standard_error();
		client_fixture::TearDown();
	}
};

TEST_F(log_test, records_reach_a_syslog_server_over_udp)
{
	const int server = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Port 0 lets the kernel pick a free one, which getsockname then reports.
	ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
	socklen_t length = sizeof(address);
	getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);

	ASSERT_TRUE(vorn::log_to_syslog("udp", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
	vorn::vlog("work directory is %s\n", "/tmp/work");
	pollfd ready{server, POLLIN, 0};
	// Waits at most five seconds, so a lost record fails the test where recv alone would block.
	ASSERT_EQ(poll(&ready, 1, 5000), 1);
	char datagram[2048];
	const ssize_t n = recv(server, datagram, sizeof(datagram), 0);
	close(server);
	const std::string text(datagram, n > 0 ? static_cast<size_t>(n) : 0);
	// 30 is facility 3 (daemon) times 8 plus severity 6 (informational).
	EXPECT_TRUE(text.starts_with("<30>")) << text;
	EXPECT_NE(text.find(" vorn-update-client[" + std::to_string(getpid()) + "]: "), std::string::npos) << text;
	EXPECT_TRUE(text.ends_with(" work directory is /tmp/work\n")) << text;
}

TEST_F(log_test, unreachable_system_log_keeps_standard_error)
{
	EXPECT_FALSE(vorn::log_to_syslog("tcp", "127.0.0.1:1"));
	EXPECT_FALSE(vorn::log_to_syslog("carrier-pigeon", "loft:1"));
	EXPECT_FALSE(vorn::log_to_syslog("", "")) << "no log socket in the test root";
	::testing::internal::CaptureStderr();
	vorn::vlog("still here");
	const std::string err = ::testing::internal::GetCapturedStderr();
	EXPECT_TRUE(err.ends_with(" still here\n")) << err;
	// Index 4 is the place right after a four-digit year.
	EXPECT_EQ(err[4], '/') << "year/month/day prefix: " << err;
}

} // namespace
} // namespace vorn_test
