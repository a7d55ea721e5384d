#include "qarn/socket/ssl_context.h"
#include "qarn/socket/ssl_socket.h"
#include "qarn/socket/tcp_socket.h"
#include "tests/qarn/socket/socket_test_util.h"
#include "tests/support/log_search.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include <mbedtls/debug.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace qarn {
namespace {

using test::io_outcome;
using test::tls_server;

// Every test trusts the test CA on top of the built-in bundle; s_server peers
// run on loopback with the certificates the case needs.
class TlsSocketTest : public test::socket_test {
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

	// The echo server: reverses each line, ends with a close notice on "CLOSE".
	tls_server echo_server(const std::string &cert = "good.crt", std::vector<std::string> extra = {})
	{
		extra.push_back("-rev");
		return tls_server(*pki_, cert, extra);
	}

	static test::scratch_dir *dir_;
	static test::test_pki *pki_;
};

test::scratch_dir *TlsSocketTest::dir_ = nullptr;
test::test_pki *TlsSocketTest::pki_ = nullptr;

TEST_F(TlsSocketTest, TrustedServerConnectsExchangesAndClosesCleanly)
{
	tls_server server = echo_server();
	const auto stack = make_stack(true);
	ASSERT_EQ(layer_names(*stack), (std::vector<std::string>{"ssl", "stats", "tcp_socket"}));

	// Watch the statuses the stack goes through.
	std::set<std::pair<int, int>> seen;  // (top, layer below)
	std::optional<ret_t> result;
	stack->connect_to("localhost", server.port(), [&](ret_t r) { result = std::move(r); });
	test::run_until(*loop, [&] {
		json_ptr json = stack->to_json();
		json_object *below = nullptr;
		json_object *state = nullptr;
		json_object_object_get_ex(json.get(), "sock", &below);
		json_object_object_get_ex(below, "state_int", &state);
		seen.emplace(stack->status(), json_object_get_int(state));
		return result.has_value();
	});
	ASSERT_TRUE(result.has_value());
	ASSERT_EQ(*result, ret_t{}) << ret_to_string(*result);
	EXPECT_TRUE(seen.count({SOCKET_CONNECTING, SOCKET_CONNECTED}));
	EXPECT_EQ(stack->status(), SOCKET_CONNECTED);

	ASSERT_EQ(send_all(*stack, "hello\n"), ret_t{});
	EXPECT_EQ(recv_at_least(*stack, 6), "olleh\n");
	EXPECT_GT(metrics.families().network_receive_bytes_total.Add({{"host", "localhost"}}).Value(), 6.0);

	test::captured_log logs;
	ASSERT_EQ(send_all(*stack, "CLOSE\n"), ret_t{});
	char buf[64];
	const io_outcome end = recv(*stack, buf, sizeof(buf));
	ASSERT_TRUE(end.done);
	EXPECT_EQ(ret_code(end.ret), FAIL_END_OF_FILE);
	EXPECT_EQ(end.ret->get_message(), "");
	EXPECT_EQ(end.count, 0u);
	EXPECT_EQ(test::count_containing(logs, " Got graceful close"), 1u);
	EXPECT_EQ(stack->status(), SOCKET_CLOSED);
}

// Each request of the player is a connection of its own: a new one to a
// service the loop has verified resumes the session (no key exchange, no
// certificate) instead of costing the device's core a full handshake. The
// server writes its certificate only in a full handshake.
TEST_F(TlsSocketTest, ALaterConnectionToTheSamePeerResumesItsSession)
{
	tls_server server = echo_server("good.crt", {"-state"});
	for (int i = 0; i < 3; ++i) {
		SCOPED_TRACE(i);
		const auto stack = make_stack(true);
		const std::optional<ret_t> result = connect(*stack, "localhost", server.port());
		ASSERT_TRUE(result.has_value());
		ASSERT_EQ(*result, ret_t{}) << ret_to_string(*result);
		ASSERT_EQ(send_all(*stack, "hello\n"), ret_t{});
		EXPECT_EQ(recv_at_least(*stack, 6), "olleh\n");
		stack->close();
	}
	EXPECT_EQ(loop->get_ssl().session_count(), 1u);
	const std::string out = server.process().output();
	size_t full = 0;
	for (size_t at = out.find("write certificate"); at != std::string::npos; at = out.find("write certificate", at + 1))
		++full;
	EXPECT_EQ(full, 1u) << out;
}

TEST_F(TlsSocketTest, ServerNameIndicationIsSent)
{
	// Only a client that names "localhost" is switched to the certificate
	// valid for it.
	tls_server server = echo_server("other_host.crt", {"-servername", "localhost", "-cert2",
							   pki_->path("good.crt"), "-key2",
							   pki_->path("server.key")});
	const auto stack = make_stack(true);
	const std::optional<ret_t> result = connect(*stack, "localhost", server.port());
	ASSERT_TRUE(result.has_value());
	EXPECT_EQ(*result, ret_t{}) << ret_to_string(*result);
}

TEST_F(TlsSocketTest, UntrustedCertificatesAreRefusedAndCounted)
{
	struct refusal {
		const char *cert;
		bool clock_note;
	};
	const refusal refusals[] = {
		{"other_host.crt", false},
		{"untrusted.crt", false},
		{"expired.crt", true},
	};
	double counted = metrics.families().http_ssl_invalid_certificate_total.Value();
	for (const refusal &r : refusals) {
		SCOPED_TRACE(r.cert);
		tls_server server = echo_server(r.cert);
		test::captured_log logs;
		const auto stack = make_stack(true);
		const std::optional<ret_t> result = connect(*stack, "localhost", server.port());
		ASSERT_TRUE(result.has_value());
		ASSERT_EQ(ret_code(*result), FAIL_SSL_ERROR);
		const std::string text = ret_to_string(*result);
		EXPECT_NE(text.find(" ffffd900: "), std::string::npos) << text;
		EXPECT_EQ(text.find("the device clock may be wrong") != std::string::npos, r.clock_note) << text;
		EXPECT_EQ(metrics.families().http_ssl_invalid_certificate_total.Value(), ++counted);

		const std::string warning = test::first_containing(logs, " HTTP SSL INVALID CERTIFICATE - ");
		EXPECT_NE(warning.find("chain[0]: "), std::string::npos) << warning;
		EXPECT_NE(warning.find("CN=Vantrel Test CA"), std::string::npos) << warning;
		EXPECT_NE(warning.find("dNSName : "), std::string::npos) << warning;
		EXPECT_EQ(warning.find("device clock") != std::string::npos, r.clock_note) << warning;
		EXPECT_EQ(test::count_containing(logs, " Got connect error: '"), 1u);
		EXPECT_EQ(stack->status(), SOCKET_CLOSED);
	}
}

TEST_F(TlsSocketTest, WithoutTheTestCaTheServerIsNotTrusted)
{
	tls_server server = echo_server();
	// A loop started without the extra trust: the built-in bundle alone.
	TearDown();
	set_extra_trusted_pem({});
	test::socket_test::SetUp();
	const auto stack = make_stack(true);
	const std::optional<ret_t> result = connect(*stack, "localhost", server.port());
	ASSERT_TRUE(result.has_value());
	EXPECT_EQ(ret_code(*result), FAIL_SSL_ERROR);
}

TEST_F(TlsSocketTest, APeerThatResetsEndsTheReceive)
{
	tls_server server = echo_server();
	const auto stack = make_stack(true);
	ASSERT_EQ(connect(*stack, "localhost", server.port()), ret_t{});

	// Bytes left unread in a killed process's socket make the kernel reset
	// the connection.
	server.process().signal(SIGSTOP);
	ASSERT_EQ(send_all(*stack, "unread\n"), ret_t{});
	test::captured_log logs;
	server.process().signal(SIGKILL);
	char buf[64];
	const io_outcome end = recv(*stack, buf, sizeof(buf));
	ASSERT_TRUE(end.done);
	EXPECT_EQ(ret_code(end.ret), FAIL_END_OF_FILE);
	EXPECT_EQ(end.count, 0u);
	EXPECT_EQ(test::count_containing(logs, " Socket was reset"), 1u);
	EXPECT_EQ(test::count_containing(logs, std::strerror(ECONNRESET)), 1u);
	EXPECT_EQ(stack->status(), SOCKET_CLOSED);
}

// A layer that reports the end of the stream as an empty successful read,
// as a layer below may: the engine then reads 0, which is the end too.
class eof_as_empty_read final : public qarn_socket_inherited {
public:
	explicit eof_as_empty_read(std::shared_ptr<qarn_socket_interface> below)
		: qarn_socket_inherited("eof_as_empty_read", QARN_FFL, std::move(below))
	{
	}
	void recv(void *data, size_t length, io_callback cb) override
	{
		inner->recv(data, length, [cb = std::move(cb)](ret_t r, size_t n) mutable {
			if (ret_code(r) == FAIL_END_OF_FILE)
				r.reset();
			cb(std::move(r), n);
		});
	}
};

TEST_F(TlsSocketTest, AnEndWithoutCloseNoticeIsTheEndNotAnEmptyRead)
{
	tls_server server = echo_server();
	auto tcp = std::make_shared<qarn_socket_tcp>(*loop);
	auto stack = std::make_shared<qarn_ssl_socket>(std::make_shared<eof_as_empty_read>(tcp), *loop,
						       nullptr);
	ASSERT_EQ(connect(*stack, "localhost", server.port()), ret_t{});

	test::captured_log logs;
	// With nothing unread, the killed server's kernel ends the stream
	// orderly, without a TLS close notice.
	server.process().signal(SIGKILL);
	char buf[64];
	const io_outcome end = recv(*stack, buf, sizeof(buf));
	ASSERT_TRUE(end.done);
	EXPECT_EQ(ret_code(end.ret), FAIL_END_OF_FILE);
	EXPECT_EQ(test::count_containing(logs, " Connection ended without close notify"), 1u);
	EXPECT_EQ(stack->status(), SOCKET_CLOSED);
	tcp->close();
}

TEST_F(TlsSocketTest, CallsBeforeTheHandshakeFailInsideTheCall)
{
	const auto stack = make_stack(true);
	test::captured_log logs;
	std::vector<ret_t> results;
	char buf[8];
	stack->send(buf, sizeof(buf), [&](ret_t r, size_t n) {
		EXPECT_EQ(n, 0u);
		results.push_back(std::move(r));
	});
	stack->recv(buf, sizeof(buf), [&](ret_t r, size_t n) {
		EXPECT_EQ(n, 0u);
		results.push_back(std::move(r));
	});
	ASSERT_EQ(results.size(), 2u);
	for (const ret_t &r : results) {
		EXPECT_EQ(ret_code(r), FAIL_NOT_CONNECTED);
		EXPECT_EQ(r->get_message(), "");
	}
	EXPECT_EQ(test::count_containing(logs, " recv not yet connected"), 1u);

	// A host name the engine refuses fails before anything is connected.
	bool called = false;
	stack->connect_to(std::string(300, 'h'), 443, [&](ret_t r) {
		called = true;
		EXPECT_EQ(ret_code(r), FAIL_SSL_ERROR);
	});
	EXPECT_TRUE(called);
	EXPECT_TRUE(loop->get_sockets().empty());
}

// A layer below that connects at once and fails every send inside the call.
class failing_below final : public qarn_socket_interface {
public:
	failing_below() : qarn_socket_interface("failing_below", QARN_FFL) {}
	void connect_to(const std::string &, int, connect_callback cb) override
	{
		status_ = SOCKET_CONNECTED;
		cb({});
	}
	void close() override { status_ = SOCKET_CLOSED; }
	void send(const void *, size_t, io_callback cb) override
	{
		++sends;
		cb(QARN_RET(FAIL_SOCKET_ERROR, "broken"), 0);
	}
	void recv(void *, size_t, io_callback cb) override { cb(QARN_RET(FAIL_SOCKET_ERROR, "broken"), 0); }
	int status() override { return status_; }
	json_ptr to_json() override { return base_to_json(); }
	int id() override { return 99; }

	int sends = 0;

private:
	int status_ = SOCKET_CLOSED;
};

TEST_F(TlsSocketTest, AFailureInsideTheCallBelowEndsTheHandshakeOnce)
{
	auto below = std::make_shared<failing_below>();
	auto stack = std::make_shared<qarn_ssl_socket>(below, *loop, nullptr);
	std::vector<ret_t> results;
	stack->connect_to("localhost", 443, [&](ret_t r) { results.push_back(std::move(r)); });
	for (int i = 0; i < 5; ++i)
		EXPECT_FALSE(loop->run_for(NS_PER_MS));
	ASSERT_EQ(results.size(), 1u);
	EXPECT_EQ(ret_code(results[0]), FAIL_SSL_ERROR);
	EXPECT_NE(results[0]->get_message().find("socket id: 99 ffffffb0: "), std::string::npos)
		<< results[0]->get_message();
	EXPECT_EQ(below->sends, 1);
	EXPECT_EQ(stack->status(), SOCKET_CLOSED);
}

TEST_F(TlsSocketTest, LargeSendsGoOutARecordAtATimeAndCloseDropsAPendingRecv)
{
	tls_server server = echo_server();
	const auto stack = make_stack(true);
	ASSERT_EQ(connect(*stack, "localhost", server.port()), ret_t{});

	const std::string big(100000, 'b');
	const io_outcome first = send(*stack, big.data(), big.size());
	ASSERT_TRUE(first.done);
	EXPECT_EQ(first.ret, ret_t{});
	EXPECT_GT(first.count, 0u);
	EXPECT_LT(first.count, big.size());

	bool called = false;
	char buf[64];
	stack->recv(buf, sizeof(buf), [&](ret_t, size_t) { called = true; });
	stack->close();
	for (int i = 0; i < 20; ++i)
		EXPECT_FALSE(loop->run_for(5 * NS_PER_MS));
	EXPECT_FALSE(called);
	EXPECT_EQ(stack->status(), SOCKET_CLOSED);
}

// With the engine's debug output at its most detailed, the plain text of
// the records (a bearer token going out, its echo coming back) reaches the
// log in no form: neither as text nor as the bytes of a dump.
TEST_F(TlsSocketTest, TheEnginesDumpsNeverLogThePlainText)
{
	struct full_debug {
		full_debug() { mbedtls_debug_set_threshold(4); }
		~full_debug() { mbedtls_debug_set_threshold(1); }
	};
	tls_server server = echo_server();
	const auto stack = make_stack(true);
	test::captured_log logs;
	const full_debug debug;
	ASSERT_EQ(connect(*stack, "localhost", server.port()), ret_t{});
	const std::string token = "tok-9f8e7d6c5b4a";
	ASSERT_EQ(send_all(*stack, "Authorization: Bearer " + token + "\n"), ret_t{});
	std::string reversed(token.rbegin(), token.rend());
	EXPECT_NE(recv_at_least(*stack, token.size()).find(reversed), std::string::npos);

	EXPECT_GT(test::count_containing(logs, "dumping '"), 0u);
	for (const std::string &secret : {token.substr(0, 6), token.substr(10), reversed.substr(0, 6),
					  std::string("6b 2d 39 66"), std::string("39 2d 6b 6f")})
		EXPECT_EQ(test::count_containing(logs, secret), 0u) << secret << ": "
								 << test::first_containing(logs, secret);
}

TEST_F(TlsSocketTest, EveryLayerReportsTheTcpSocketsId)
{
	const auto stack = make_stack(true, "http://127.0.0.1:1");
	json_ptr json = stack->to_json();
	int tcp_id = -1;
	for (json_object *layer = json.get(); layer != nullptr;) {
		json_object *below = nullptr;
		json_object_object_get_ex(layer, "sock", &below);
		if (below == nullptr) {
			json_object *id = nullptr;
			json_object_object_get_ex(layer, "socket_id", &id);
			tcp_id = json_object_get_int(id);
		}
		layer = below;
	}
	EXPECT_GT(tcp_id, 0);
	EXPECT_EQ(stack->id(), tcp_id);
}

// The engine's own records, told apart by the place the engine names.
size_t engine_records(test::captured_log &logs, log_severity at_least = log_severity::DEBUG)
{
	size_t n = 0;
	for (const auto &record : logs.records())
		n += record.ffl.func != nullptr && std::strcmp(record.ffl.func, "N/A") == 0 && record.severity >= at_least;
	return n;
}

struct full_engine_debug {
	full_engine_debug() { mbedtls_debug_set_threshold(4); }
	~full_engine_debug() { mbedtls_debug_set_threshold(1); }
};

// At INFO a connection's handshake, exchange and close are told by the
// player's own records: the engine's steps come at DEBUG, so it adds only
// its errors, of which a healthy connection has none.
TEST_F(TlsSocketTest, AtInfoTheEnginesRecordsAreASmallShareOfAConnectionsLog)
{
	tls_server server = echo_server();
	const auto stack = make_stack(true);
	test::captured_log logs;
	global_log_state.enabled_tags[static_cast<size_t>(log_severity::DEBUG)].store(0);
	const full_engine_debug debug;
	ASSERT_EQ(connect(*stack, "localhost", server.port()), ret_t{});
	for (int i = 0; i < 5; ++i) {
		ASSERT_EQ(send_all(*stack, "hello\n"), ret_t{});
		EXPECT_EQ(recv_at_least(*stack, 6), "olleh\n");
	}
	stack->close();
	const size_t all = logs.records().size();
	ASSERT_GT(all, 0u);
	EXPECT_LE(4 * engine_records(logs), all) << engine_records(logs) << " of " << all;
	EXPECT_EQ(engine_records(logs), engine_records(logs, log_severity::ERROR));
}

// The engine's records at DEBUG pass through the same bound as any site's,
// each of its places apart: a long exchange holds the busiest places at
// their bound and tells what they held.
TEST_F(TlsSocketTest, AFloodOfTheEnginesRecordsIsHeldAndCountedAsAnySitesIs)
{
	tls_server server = echo_server();
	const auto stack = make_stack(true);
	test::captured_log logs;
	const full_engine_debug debug;
	ASSERT_EQ(connect(*stack, "localhost", server.port()), ret_t{});
	constexpr int lines = 250;
	for (int i = 0; i < lines; ++i) {
		ASSERT_EQ(send_all(*stack, "hello\n"), ret_t{});
		ASSERT_EQ(recv_at_least(*stack, 6), "olleh\n");
	}
	stack->close();
	tell_held_log_counts();
	std::map<std::string, size_t> by_place;
	size_t counts = 0;
	for (const auto &record : logs.records()) {
		if (record.ffl.func != nullptr && std::strcmp(record.ffl.func, "N/A") == 0)
			++by_place[std::string(path_basename(record.ffl.file)) + ":" + std::to_string(record.ffl.line) +
				   " " + std::to_string(static_cast<int>(record.severity))];
		counts += record.text.find(" more records of ssl_") != std::string::npos;
	}
	EXPECT_GT(counts, 0u) << "the busiest places are held, and told";
	for (const auto &[place, n] : by_place)
		EXPECT_LE(n, 3 * log_site_bound::MAX_RECORDS) << place;
}

} // namespace
} // namespace qarn
