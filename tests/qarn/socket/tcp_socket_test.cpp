/*
 * Runs qarn_socket_tcp against loopback peers, alone and once below the statistics layer. A peer's
 * script runs on its own thread, while the socket's callbacks run on the test thread, either
 * inside the call itself or while a helper runs the loop. Sockets from make_tcp are kept by the
 * fixture, which closes them at the end; stacks from make_stack are closed by the base class.
 */
#include "qarn/socket/socket_stats.h"
#include "qarn/socket/tcp_socket.h"
#include "tests/qarn/socket/socket_test_util.h"
#include "tests/support/log_search.h"
#include "tests/support/socket_peers.h"
#include "util/unique_fd.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <cstring>
#include <string>

namespace qarn {
namespace {

using test::io_outcome;
using test::tcp_peer;

class TcpSocketTest : public test::socket_test {
protected:
	std::shared_ptr<qarn_socket_tcp> make_tcp()
	{
		auto tcp = std::make_shared<qarn_socket_tcp>(*loop);
		owned_.push_back(tcp);
		return tcp;
	}

	// The base TearDown runs the loop until it is empty, so the sockets made here have to be
	// closed before it is called.
	void TearDown() override
	{
		for (const auto &s : owned_)
			s->close();
		test::socket_test::TearDown();
		owned_.clear();
	}

	// The result is borrowed: json-c does not raise its reference count, so it is valid only while
	// json lives. A missing key gives null.
	static json_object *member(const json_ptr &json, const char *key)
	{
		json_object *value = nullptr;
		json_object_object_get_ex(json.get(), key, &value);
		return value;
	}

private:
	std::vector<std::shared_ptr<qarn_socket_tcp>> owned_;
};

TEST_F(TcpSocketTest, IdsCountUpAndANewSocketShowsClosedJson)
{
	const auto first = make_tcp();
	const auto second = make_tcp();
	EXPECT_GT(first->id(), 0);
	// Holds only while no other socket is created between the two.
	EXPECT_EQ(second->id(), first->id() + 1);

	const json_ptr json = first->to_json();
	EXPECT_STREQ(json_object_get_string(member(json, "name")), "tcp_socket");
	EXPECT_STREQ(json_object_get_string(member(json, "state")), "CLOSED");
	EXPECT_EQ(json_object_get_int(member(json, "fd")), -1);
	EXPECT_EQ(json_object_get_int(member(json, "socket_id")), first->id());
	EXPECT_STREQ(json_object_get_string(member(json, "host")), "");
	EXPECT_FALSE(json_object_get_boolean(member(json, "is_reading")));
	EXPECT_FALSE(json_object_get_boolean(member(json, "is_writing")));
	EXPECT_EQ(json_object_array_length(member(json, "endpoints")), 0u);
	// A number that is no known status falls back to "CLOSED".
	EXPECT_EQ(socket_status_name(77), "CLOSED");
}

TEST_F(TcpSocketTest, ConnectsExchangesAndReportsThePeersEnd)
{
	tcp_peer peer([](int fd) {
		const std::string got = tcp_peer::read_until(fd, "ping");
		// A garbled request is answered with 5 bytes, so the total of 200000 checked below also
		// proves that "ping" arrived unchanged.
		tcp_peer::write_all(fd, got == "ping" ? std::string(200000, 'p') : "wrong");
	});
	const auto tcp = make_tcp();
	ASSERT_EQ(connect(*tcp, "localhost", peer.port()), ret_t{});
	EXPECT_EQ(tcp->status(), SOCKET_CONNECTED);
	EXPECT_EQ(loop->get_sockets().size(), 1u);

	const json_ptr json = tcp->to_json();
	EXPECT_GE(json_object_get_int(member(json, "fd")), 0);
	json_object *endpoint = json_object_array_get_idx(member(json, "endpoints"), 0);
	ASSERT_NE(endpoint, nullptr);
	json_object *value = nullptr;
	json_object_object_get_ex(endpoint, "address", &value);
	EXPECT_STREQ(json_object_get_string(value), "127.0.0.1");
	json_object_object_get_ex(endpoint, "port", &value);
	EXPECT_EQ(json_object_get_int(value), peer.port());
	json_object_object_get_ex(endpoint, "is_loopback", &value);
	EXPECT_TRUE(json_object_get_boolean(value));

	// A second connect_to leaves the connection as it was.
	const std::optional<ret_t> again = connect(*tcp, "localhost", peer.port());
	ASSERT_TRUE(again.has_value());
	EXPECT_EQ(ret_code(*again), FAIL_SOCKET_ERROR);
	EXPECT_EQ((*again)->get_message(), "socket not closed");
	EXPECT_EQ(tcp->status(), SOCKET_CONNECTED);

	// An empty send must still complete, with success and a count of 0, which a caller could
	// otherwise take for a stall.
	const io_outcome empty = send(*tcp, "", 0);
	EXPECT_TRUE(empty.done);
	EXPECT_EQ(empty.ret, ret_t{});
	EXPECT_EQ(empty.count, 0u);

	ASSERT_EQ(send_all(*tcp, "ping"), ret_t{});
	// Half of what the peer sends, so even without the MAX_TRANSFER limit at least two receives
	// are needed.
	std::vector<char> big(100000);
	size_t total = 0;
	io_outcome out;
	// Data and the end of the stream come in separate receives: the loop adds up counts until one
	// receive returns an error, here the peer's orderly close.
	do {
		out = recv(*tcp, big.data(), big.size());
		ASSERT_TRUE(out.done);
		EXPECT_LE(out.count, qarn_socket_tcp::MAX_TRANSFER);
		total += out.count;
	} while (!out.ret);
	EXPECT_EQ(total, 200000u);
	EXPECT_EQ(ret_code(out.ret), FAIL_END_OF_FILE);
	EXPECT_NE(out.ret->get_message().find("[qarn_tcp_socket:tcp_socket id:"), std::string::npos);
	// Errors of send and recv leave the decision to close to the caller.
	EXPECT_EQ(tcp->status(), SOCKET_CONNECTED);

	tcp->close();
	EXPECT_EQ(tcp->status(), SOCKET_CLOSED);
	// Closing also takes the socket out of the loop's set, where it was counted once after
	// connecting.
	EXPECT_TRUE(loop->get_sockets().empty());
}

TEST_F(TcpSocketTest, APeerResetIsASocketError)
{
	// Reading "x" first keeps the connection up until the client has sent. The reset call only
	// sets the linger option; the reset goes out when tcp_peer closes the descriptor after the
	// script returns.
	tcp_peer peer([](int fd) {
		tcp_peer::read_until(fd, "x");
		tcp_peer::reset(fd);
	});
	const auto tcp = make_tcp();
	ASSERT_EQ(connect(*tcp, "127.0.0.1", peer.port()), ret_t{});
	ASSERT_EQ(send_all(*tcp, "x"), ret_t{});
	char buf[16];
	const io_outcome out = recv(*tcp, buf, sizeof(buf));
	ASSERT_TRUE(out.done);
	EXPECT_EQ(ret_code(out.ret), FAIL_SOCKET_ERROR);
}

TEST_F(TcpSocketTest, FailedConnectionsCloseTheSocket)
{
	// A bound socket that never listens keeps the port occupied, so no other program can start
	// listening there and the connection is refused for sure.
	const unique_fd never_listens(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	const int refused_port = test::bind_any_port(never_listens.get());
	ASSERT_NE(refused_port, 0);
	struct failure {
		std::string host;
		int port;
		ret_code_t code;
	};
	const std::vector<failure> failures = {
		{"localhost", refused_port, FAIL_CONNECT},
		{test::missing_host, 80, DNS_DOES_NOT_EXIST},
	};
	for (const failure &f : failures) {
		SCOPED_TRACE(f.host);
		const auto tcp = make_tcp();
		const std::optional<ret_t> result = connect(*tcp, f.host, f.port);
		ASSERT_TRUE(result.has_value());
		EXPECT_EQ(ret_code(*result), f.code);
		// Only the refused connection has a system error text to compare; for the failed lookup
		// the code alone is checked.
		if (f.code == FAIL_CONNECT) {
			EXPECT_EQ((*result)->get_message(), std::strerror(ECONNREFUSED));
		}
		EXPECT_EQ(tcp->status(), SOCKET_CLOSED);
		EXPECT_TRUE(loop->get_sockets().empty());
	}
}

TEST_F(TcpSocketTest, CloseWhileResolvingCallsNothing)
{
	const auto tcp = make_tcp();
	bool called = false;
	tcp->connect_to("localhost", 9, [&](ret_t) { called = true; });
	EXPECT_EQ(tcp->status(), SOCKET_RESOLVING);
	// The loop has not run since connect_to, so the lookup's answer can only reach a socket that
	// is already closed.
	tcp->close();
	// Up to 20 * 5 = 100 ms for a late answer to show up and wrongly call back.
	for (int i = 0; i < 20; ++i)
		EXPECT_FALSE(loop->run_for(5 * NS_PER_MS));
	EXPECT_FALSE(called);
	EXPECT_EQ(tcp->status(), SOCKET_CLOSED);
}

TEST_F(TcpSocketTest, SendAndRecvOnAClosedSocketFailAtOnce)
{
	const auto tcp = make_tcp();
	std::vector<std::pair<ret_t, size_t>> results;
	char buf[4];
	tcp->send(buf, sizeof(buf), [&](ret_t r, size_t n) { results.emplace_back(std::move(r), n); });
	tcp->recv(buf, sizeof(buf), [&](ret_t r, size_t n) { results.emplace_back(std::move(r), n); });
	// The loop never ran, so both callbacks must have been called inside send and recv.
	ASSERT_EQ(results.size(), 2u);
	for (const auto &[ret, count] : results) {
		EXPECT_EQ(ret_code(ret), FAIL_NOT_CONNECTED);
		EXPECT_EQ(ret->get_message(), "");
		EXPECT_EQ(count, 0u);
	}
}

TEST_F(TcpSocketTest, StatusChangesAreLoggedOnce)
{
	test::captured_log logs;
	const auto tcp = make_tcp();
	// The socket was never opened, so closing it changes no status and logs no transition, yet
	// both calls log that they are closing.
	tcp->close();
	tcp->close();
	EXPECT_EQ(test::count_containing(logs, "went from state"), 0u);
	EXPECT_EQ(test::count_containing(logs, " Closing socket"), 2u);
}

TEST_F(TcpSocketTest, StatisticsCountSuccessfulBytesPerHost)
{
	// The answer waits for all 1000 bytes, so once "ok" is received the whole request has gone
	// through.
	tcp_peer peer([](int fd) {
		tcp_peer::read_until(fd, std::string(1000, 'a'));
		tcp_peer::write_all(fd, "ok");
	});
	const auto stack = make_stack(false);
	ASSERT_EQ(test::socket_test::layer_names(*stack), (std::vector<std::string>{"stats", "tcp_socket"}));

	// Nothing is counted for a failed send, even before any connection.
	char unused[8];
	// The result is dropped on purpose: the send fails as not connected, and only the untouched
	// counter matters.
	send(*stack, unused, sizeof(unused));
	qarn_metric_families &f = metrics.families();
	EXPECT_EQ(f.http_bytes_sent_total.Value(), 0.0);

	ASSERT_EQ(connect(*stack, "localhost", peer.port()), ret_t{});
	EXPECT_EQ(stack->status(), SOCKET_CONNECTED);
	ASSERT_EQ(send_all(*stack, std::string(1000, 'a')), ret_t{});
	EXPECT_EQ(recv_at_least(*stack, 2), "ok");
	// send_all may need several sends; their counts must add up to exactly 1000.
	EXPECT_EQ(f.http_bytes_sent_total.Value(), 1000.0);
	// Add with labels already in use returns the existing counter, so this reads it. The label is
	// the host name given to connect_to, not the resolved address.
	EXPECT_EQ(f.network_transmit_bytes_total.Add({{"host", "localhost"}}).Value(), 1000.0);
	EXPECT_EQ(f.http_bytes_received_total.Value(), 2.0);
	EXPECT_EQ(f.network_receive_bytes_total.Add({{"host", "localhost"}}).Value(), 2.0);
}

} // namespace
} // namespace qarn
