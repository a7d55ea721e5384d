#include "qarn/socket/ssl_context.h"
#include "tests/qarn/socket/socket_test_util.h"
#include "tests/support/log_search.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace qarn {
namespace {

using test::io_outcome;
using test::tcp_peer;

class ProxySocketTest : public test::socket_test {
protected:
	static void SetUpTestSuite()
	{
		dir_ = new test::scratch_dir;
		pki_ = new test::test_pki(dir_->path());
	}
	static void TearDownTestSuite()
	{
		delete pki_;
		delete dir_;
	}

	void SetUp() override
	{
		set_extra_trusted_pem(pki_->ca_pem());
		test::socket_test::SetUp();
	}
	void TearDown() override
	{
		test::socket_test::TearDown();
		set_extra_trusted_pem({});
	}

	// Through a secure stack: a line to the echo server comes back reversed.
	void expect_echo(qarn_socket_interface &stack)
	{
		ASSERT_EQ(send_all(stack, "tunnel\n"), ret_t{});
		EXPECT_EQ(recv_at_least(stack, 7), "lennut\n");
	}

	static test::scratch_dir *dir_;
	static test::test_pki *pki_;
};

test::scratch_dir *ProxySocketTest::dir_ = nullptr;
test::test_pki *ProxySocketTest::pki_ = nullptr;

std::string proxy_url(int port, const std::string &user_info = {}, const std::string &scheme = "http")
{
	return scheme + "://" + (user_info.empty() ? "" : user_info + "@") + "127.0.0.1:" + std::to_string(port);
}

TEST_F(ProxySocketTest, TinyproxyOpensPlainAndTlsTunnels)
{
	test::tinyproxy_server proxy(dir_->path());
	tcp_peer peer([](int fd) {
		if (tcp_peer::read_until(fd, "ping") == "ping")
			tcp_peer::write_all(fd, "pong");
	});
	const auto plain = make_stack(false, proxy_url(proxy.port()));
	ASSERT_EQ(layer_names(*plain), (std::vector<std::string>{"proxy", "stats", "tcp_socket"}));
	ASSERT_EQ(connect(*plain, "127.0.0.1", peer.port()), ret_t{});
	EXPECT_EQ(plain->status(), SOCKET_CONNECTED);
	ASSERT_EQ(send_all(*plain, "ping"), ret_t{});
	EXPECT_EQ(recv_at_least(*plain, 4), "pong");
	// The wire counts go to the proxy's host: that is where the TCP
	// connection goes.
	EXPECT_GT(metrics.families().network_transmit_bytes_total.Add({{"host", "127.0.0.1"}}).Value(), 4.0);

	test::tls_server server(*pki_, "good.crt", {"-rev"});
	const auto secure = make_stack(true, proxy_url(proxy.port()));
	ASSERT_EQ(layer_names(*secure), (std::vector<std::string>{"ssl", "proxy", "stats", "tcp_socket"}));
	ASSERT_EQ(connect(*secure, "localhost", server.port()), ret_t{});
	expect_echo(*secure);
}

TEST_F(ProxySocketTest, ProxyCredentialsAreSentAndNeverLogged)
{
	test::tinyproxy_server proxy(dir_->path(), "user s3cr3tpw");
	test::tls_server server(*pki_, "good.crt", {"-rev"});
	test::captured_log logs;
	const auto stack = make_stack(true, proxy_url(proxy.port(), "user:s3cr3tpw"));
	ASSERT_EQ(connect(*stack, "localhost", server.port()), ret_t{});
	expect_echo(*stack);

	const std::string sent = test::first_containing(logs, " Successfully sent '");
	EXPECT_NE(sent.find("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1"), std::string::npos);
	EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos) << sent;
	EXPECT_EQ(test::count_containing(logs, "dXNlcjpzM2NyM3Rwdw=="), 0u);
	EXPECT_EQ(test::count_containing(logs, "s3cr3tpw"), 0u);
}

TEST_F(ProxySocketTest, RefusedCredentialsAreAnAuthenticationFailure)
{
	test::tinyproxy_server proxy(dir_->path(), "user secret");
	// tinyproxy answers missing credentials with 407 and wrong ones with 401.
	for (const std::string user_info : {"", "user:wrong"}) {
		SCOPED_TRACE(user_info);
		const auto stack = make_stack(false, proxy_url(proxy.port(), user_info));
		const std::optional<ret_t> result = connect(*stack, "127.0.0.1", 9);
		ASSERT_TRUE(result.has_value());
		EXPECT_EQ(ret_code(*result), FAIL_ACCESS_DENIED) << ret_to_string(*result);
		EXPECT_NE(ret_to_string(*result).find("Proxy authentication failed"), std::string::npos);
		EXPECT_EQ(stack->status(), SOCKET_CONNECTING);
		char buf[4];
		EXPECT_EQ(ret_code(send(*stack, buf, sizeof(buf)).ret), FAIL_NOT_CONNECTED);
	}
}

TEST_F(ProxySocketTest, HttpsProxyGetsItsOwnTlsLayer)
{
	test::tinyproxy_server proxy(dir_->path());
	test::tls_front front(*pki_, proxy.port());
	test::tls_server server(*pki_, "good.crt", {"-rev"});
	const auto stack = make_stack(true, "https://localhost:" + std::to_string(front.port()));
	ASSERT_EQ(layer_names(*stack), (std::vector<std::string>{"ssl", "proxy", "ssl", "stats", "tcp_socket"}));
	ASSERT_EQ(connect(*stack, "localhost", server.port()), ret_t{});
	expect_echo(*stack);
}

TEST_F(ProxySocketTest, OnlyA2xxReplyOpensTheTunnel)
{
	struct reply_case {
		const char *name;
		std::vector<std::string> pieces;
		ret_code_t code;
		const char *message;
	};
	const std::vector<reply_case> cases = {
		{"200 with bytes after it", {"HTTP/1.1 200 Connection established\r\n\r\nJUNK"}, T_OK, ""},
		{"200 in two pieces", {"HTTP/1.1 200 OK\r\nVia: x\r\n", "\r\n"}, T_OK, ""},
		{"403", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, FAIL_PROXY,
		 "Proxy server return error code 403"},
		{"407", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, FAIL_ACCESS_DENIED, ""},
		{"502", {"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, FAIL_PROXY, "Proxy server return error code 502"},
		{"100 only", {"HTTP/1.1 100 Continue\r\n\r\n"}, FAIL_END_OF_FILE, ""},
		{"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, FAIL_PROXY, "Proxy server return error code 0"},
		{"no reply", {}, FAIL_END_OF_FILE, ""},
	};
	for (const reply_case &c : cases) {
		SCOPED_TRACE(c.name);
		tcp_peer proxy([&c](int fd) {
			tcp_peer::read_until(fd, "\r\n\r\n");
			for (const std::string &piece : c.pieces) {
				tcp_peer::write_all(fd, piece);
				std::this_thread::sleep_for(std::chrono::milliseconds(30));
			}
			if (c.code == T_OK && tcp_peer::read_until(fd, "ping") == "ping")
				tcp_peer::write_all(fd, "pong");
		});
		const auto stack = make_stack(false, proxy_url(proxy.port()));
		const std::optional<ret_t> result = connect(*stack, "example.test", 443);
		ASSERT_TRUE(result.has_value());
		EXPECT_EQ(ret_code(*result), c.code) << ret_to_string(*result);
		if (*c.message != '\0') {
			EXPECT_EQ((*result)->get_message(), c.message);
		}
		if (c.code == T_OK) {
			// What followed the reply never reaches the caller.
			ASSERT_EQ(send_all(*stack, "ping"), ret_t{});
			EXPECT_EQ(recv_at_least(*stack, 4), "pong");
		}
		stack->close();
	}
}

TEST_F(ProxySocketTest, RequestTextAndStatusWhileWaitingForTheReply)
{
	struct auth_case {
		std::string user_info;
		std::string header;
	};
	const std::vector<auth_case> cases = {
		{"", ""},
		{"u:p", "Proxy-Authorization: Basic dTpw\r\n"},
		{"u", "Proxy-Authorization: Basic dTo=\r\n"},
	};
	for (const auth_case &c : cases) {
		SCOPED_TRACE(c.user_info);
		std::atomic<bool> request_seen{false};
		std::atomic<bool> may_reply{false};
		std::string request;
		tcp_peer proxy([&](int fd) {
			request = tcp_peer::read_until(fd, "\r\n\r\n");
			request_seen = true;
			while (!may_reply)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			tcp_peer::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
		});
		const auto stack = make_stack(false, proxy_url(proxy.port(), c.user_info));
		std::optional<ret_t> result;
		stack->connect_to("example.test", 8443, [&](ret_t r) { result = std::move(r); });
		test::run_until(*loop, [&] { return request_seen.load(); });

		EXPECT_EQ(stack->status(), SOCKET_CONNECTING);
		char buf[4];
		std::vector<ret_t> refused;
		stack->send(buf, sizeof(buf), [&](ret_t r, size_t) { refused.push_back(std::move(r)); });
		stack->recv(buf, sizeof(buf), [&](ret_t r, size_t) { refused.push_back(std::move(r)); });
		ASSERT_EQ(refused.size(), 2u);
		EXPECT_EQ(ret_code(refused[0]), FAIL_NOT_CONNECTED);
		EXPECT_EQ(ret_code(refused[1]), FAIL_NOT_CONNECTED);

		may_reply = true;
		test::run_until(*loop, [&] { return result.has_value(); });
		ASSERT_TRUE(result.has_value());
		EXPECT_EQ(*result, ret_t{});
		EXPECT_EQ(stack->status(), SOCKET_CONNECTED);
		EXPECT_EQ(request, "CONNECT example.test:8443 HTTP/1.1\r\nHost: example.test\r\n"
				   "Connection: close\r\nUser-Agent: Corvo\r\n" +
					   c.header + "\r\n");
		stack->close();
	}
}

TEST_F(ProxySocketTest, ProxyPortDefaultsByScheme)
{
	struct port_case {
		std::string url;
		std::string logged;
	};
	const std::vector<port_case> cases = {
		{"http://127.0.0.1", " connect_to '127.0.0.1' 80"},
		{"https://127.0.0.1", " connect_to '127.0.0.1' 443"},
		{"127.0.0.1", " connect_to '127.0.0.1' 0"},
	};
	for (const port_case &c : cases) {
		SCOPED_TRACE(c.url);
		test::captured_log logs;
		const auto stack = make_stack(false, c.url);
		stack->connect_to("example.test", 443, [](ret_t) {});
		EXPECT_EQ(test::count_containing(logs, c.logged), 1u);
		stack->close();
	}
}

} // namespace
} // namespace qarn
