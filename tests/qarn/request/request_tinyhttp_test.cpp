#include "qarn/log/json_log.h"
#include "qarn/request/request_handle_base.h"
#include "qarn/request/request_tinyhttp.h"
#include "qarn/request/service_host_set.h"
#include "qarn/socket/select.h"
#include "tests/qarn/socket/loop_test_util.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"
#include "tests/qarn/socket/https_peer.h"
#include "tests/support/socket_peers.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <json-c/json_tokener.h>
#include <zlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace qarn {
namespace {

std::string expected_body()
{
	std::string body(100000, '\0');
	for (size_t i = 0; i < body.size(); ++i)
		body[i] = static_cast<char>((i * 7) % 251);
	return body;
}

// One HTTPS server for the whole suite, trusted through the test CA.
class RequestTinyhttpTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		peer = new test::https_peer("qarn/request/http_test_server.py");
		ASSERT_NE(peer->port, 0);
	}

	static void TearDownTestSuite() { delete peer; }

	void SetUp() override
	{
		loop = std::make_unique<qarn_select>();
		loop->init();
	}

	void TearDown() override
	{
		test::run_until(*loop, [&] { return loop->is_empty(); });
		loop->dispose();
		loop.reset();
	}

	std::string url(const std::string &path) const
	{
		return "https://localhost:" + std::to_string(peer->port) + path;
	}

	struct outcome {
		bool done = false;
		ret_t ret;
	};

	// A request under way on a handle of the test loop, and its outcome
	// once the completion came.
	struct started {
		std::shared_ptr<outcome> result;
		request_handle_ptr handle;
	};

	started start(const request_ptr &request)
	{
		auto result = std::make_shared<outcome>();
		request->req.completion_callback = [result](const request_ptr &, ret_t r) {
			result->done = true;
			result->ret = r;
			return ret_t{};
		};
		request_handle_ptr handle = make_tinyhttp_request_creator(*loop, {})(request);
		handle->perform();
		return {std::move(result), std::move(handle)};
	}

	// Runs the request to its end.
	outcome run(const request_ptr &request, duration_ns bound = 20 * NS_PER_SEC)
	{
		const started s = start(request);
		test::run_until(*loop, [&] { return s.result->done; }, bound);
		return *s.result;
	}

	static test::https_peer *peer;
	std::unique_ptr<qarn_select> loop;
};

test::https_peer *RequestTinyhttpTest::peer = nullptr;

TEST_F(RequestTinyhttpTest, BodiesOfEveryFramingArriveWhole)
{
	for (const char *path : {"/length", "/chunked", "/close", "/gzip", "/gzip-two"}) {
		SCOPED_TRACE(path);
		auto request = std::make_shared<qarn_request>(url(path));
		const outcome o = run(request);
		ASSERT_TRUE(o.done);
		EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
		EXPECT_EQ(request->resp.resp_code, 200);
		EXPECT_EQ(request->resp.response_buf, expected_body());
		EXPECT_EQ(request->resp.state, REQUEST_STATE_DONE);
	}
}

TEST_F(RequestTinyhttpTest, BrokenResponsesFail)
{
	struct failure_case {
		const char *path;
		ret_code_t code;
	};
	const failure_case cases[] = {
		{"/gzip-cut", FAIL_CANCEL},      {"/deflate", FAIL_CANCEL},    {"/chunked-cut", FAIL_END_OF_FILE},
		{"/huge-length", FAIL_CANCEL},   {"/404", FAIL_NOT_FOUND},     {"/500", T_FAIL_SERVER_ERROR},
		{"/429", T_FAIL_TOO_MANY_REQUESTS}, {"/gzip-junk", FAIL_CANCEL},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.path);
		auto request = std::make_shared<qarn_request>(url(c.path));
		const outcome o = run(request);
		ASSERT_TRUE(o.done);
		EXPECT_TRUE(ret_has_code(o.ret, c.code)) << ret_to_string(o.ret);
	}
}

// A peer's body goes into a failure, and so into the records that show it,
// cut like any log text.
TEST_F(RequestTinyhttpTest, AHugeBodyMakesAShortFailure)
{
	struct big_case {
		const char *path;
		uint32_t flags;
		ret_code_t code;
	};
	const big_case cases[] = {
		{"/big-json", REQUEST_FLAG_JSON, T_OK},
		{"/big-200", REQUEST_FLAG_JSON, FAIL_REQUEST},
		{"/big-500", 0, T_FAIL_SERVER_ERROR},
		{"/big-400", 0, FAIL_REQUEST},
	};
	for (const big_case &c : cases) {
		SCOPED_TRACE(c.path);
		test::captured_log log;
		auto request = std::make_shared<qarn_request>(url(c.path));
		request->req.flags |= c.flags;
		const outcome o = run(request);
		ASSERT_TRUE(o.done);
		EXPECT_EQ(ret_code(o.ret), c.code) << ret_to_string(o.ret).substr(0, 200);
		EXPECT_LT(ret_to_string(o.ret).size(), 2 * LOG_TEXT_MAX_BYTES) << ret_to_string(o.ret).substr(0, 200);
		for (const test::captured_log::record &record : log.records())
			EXPECT_LT(record.text.size(), 2 * LOG_TEXT_MAX_BYTES) << record.text.substr(0, 80);
	}
}

// What a JSON reply costs is bounded: past its bytes or its members it is
// bad data, refused as it arrives or before it is read, and nothing of it
// is kept.
TEST_F(RequestTinyhttpTest, AWideJsonReplyIsBadDataBeforeItIsRead)
{
	using base = qarn_request_handle_base;
	const std::string members = std::to_string(base::MAX_JSON_REPLY_MEMBERS);
	const std::string over_members = std::to_string(base::MAX_JSON_REPLY_MEMBERS + 1);
	const std::string bytes = std::to_string(base::MAX_JSON_REPLY_BYTES);
	const std::string over_bytes = std::to_string(base::MAX_JSON_REPLY_BYTES + 1);
	const struct {
		std::string path;
		ret_code_t code;
		std::string reason;
	} cases[] = {
		{"/json-members/" + members, T_OK, ""},
		{"/json-members/" + over_members, FAIL_BAD_DATA, "JSON reply of " + over_members + " members, more than " + members},
		{"/json-bytes/" + bytes, T_OK, ""},
		{"/json-bytes/" + over_bytes, FAIL_BAD_DATA, "JSON reply larger than " + bytes + " bytes"},
		// A zone reply of a million keys, 10.9 MB.
		{"/json-keys/1000000", FAIL_BAD_DATA, "JSON reply larger than " + bytes + " bytes"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		auto request = std::make_shared<qarn_request>(url(c.path));
		request->req.flags |= REQUEST_FLAG_JSON;
		const outcome o = run(request);
		ASSERT_TRUE(o.done);
		// Refused as it arrives, the transfer ends cancelled for that cause.
		EXPECT_TRUE(c.code == T_OK ? !o.ret : ret_has_code(o.ret, c.code)) << ret_to_string(o.ret).substr(0, 300);
		EXPECT_NE(ret_to_string(o.ret).find(c.reason), std::string::npos) << ret_to_string(o.ret).substr(0, 200);
		EXPECT_EQ(request->resp.response_json != nullptr, c.code == T_OK);
		EXPECT_EQ(request->resp.response_buf.capacity(), std::string().capacity()) << "nothing of the text is kept";
	}
	// A body that is not to be read as JSON keeps the wider bound.
	auto plain = std::make_shared<qarn_request>(url("/json-bytes/" + over_bytes));
	const outcome o = run(plain);
	EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
	EXPECT_EQ(plain->resp.response_buf.size(), base::MAX_JSON_REPLY_BYTES + 1);
}

// A quiet request's reply may hold credentials: its failure shows none of
// the body, whatever the status.
TEST_F(RequestTinyhttpTest, AQuietRequestsFailureShowsNoBody)
{
	const std::pair<const char *, ret_code_t> cases[] = {
		{"/big-200", FAIL_REQUEST},
		{"/big-400", FAIL_REQUEST},
		{"/big-500", T_FAIL_SERVER_ERROR},
	};
	for (const auto &[path, code] : cases) {
		SCOPED_TRACE(path);
		auto request = std::make_shared<qarn_request>(url(path));
		request->req.flags |= REQUEST_FLAG_JSON | REQUEST_FLAG_QUIET;
		const outcome o = run(request);
		ASSERT_TRUE(o.done);
		const std::string shown = ret_to_string(o.ret);
		EXPECT_EQ(ret_code(o.ret), code) << shown.substr(0, 200);
		EXPECT_NE(shown.find("(quiet)"), std::string::npos) << shown.substr(0, 200);
		EXPECT_EQ(shown.find("xxxx"), std::string::npos) << shown.substr(0, 200);
	}
}

TEST_F(RequestTinyhttpTest, RedirectsAreFollowedUpToFiveWithoutPlantedCredentials)
{
	auto request = std::make_shared<qarn_request>(url("/redirect/5"));
	request->req.flags |= REQUEST_FLAG_FOLLOW_REDIRECTS;
	const outcome o = run(request);
	ASSERT_TRUE(o.done);
	EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
	EXPECT_EQ(request->resp.response_buf, "ok");
	EXPECT_EQ(request->resp.redirects.size(), 6u);
	// The server's x-redirect-authorization never becomes a credential.
	EXPECT_EQ(request->resp.response_headers["x-seen-auth"], "-");

	auto beyond = std::make_shared<qarn_request>(url("/redirect/6"));
	beyond->req.flags |= REQUEST_FLAG_FOLLOW_REDIRECTS;
	const outcome too_many = run(beyond);
	ASSERT_TRUE(too_many.done);
	EXPECT_TRUE(ret_has_code(too_many.ret, FAIL_REQUEST));
	EXPECT_NE(ret_to_string(too_many.ret).find("Max 5 redirects are allowed."), std::string::npos);

	auto downgrade = std::make_shared<qarn_request>(url("/downgrade"));
	downgrade->req.flags |= REQUEST_FLAG_FOLLOW_REDIRECTS;
	const outcome refused = run(downgrade);
	ASSERT_TRUE(refused.done);
	EXPECT_TRUE(ret_has_code(refused.ret, FAIL_REQUEST)) << ret_to_string(refused.ret);
	EXPECT_EQ(downgrade->resp.redirects.size(), 1u);
}

TEST_F(RequestTinyhttpTest, StalledServerHitsTheProgressTimeout)
{
	auto request = std::make_shared<qarn_request>(url("/stall"));
	request->req.timeout = NS_PER_SEC;
	const outcome o = run(request);
	ASSERT_TRUE(o.done);
	EXPECT_TRUE(ret_has_code(o.ret, FAIL_TIMEOUT)) << ret_to_string(o.ret);
}

// The render host moves held clocks in whole steps, so they stop on a
// stalled request's deadline itself. Before, the timer then due found the
// time not yet past and armed itself for the same moment, and the loop
// fired it for ever (this test then hangs).
TEST_F(RequestTinyhttpTest, StalledServerTimesOutWhenHeldClocksStopOnTheDeadline)
{
	const test::held_clocks held;
	auto request = std::make_shared<qarn_request>(url("/stall"));
	request->req.timeout = NS_PER_SEC;
	const started s = start(request);
	const outcome &result = *s.result;
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	for (int step = 0; step < 300 && !result.done && std::chrono::steady_clock::now() < give_up; ++step) {
		// Real time for the connection and the request to go out at this
		// moment, then the clocks' next step.
		for (int pass = 0; pass < 20 && !result.done; ++pass)
			EXPECT_FALSE(loop->run_for(NS_PER_MS));
		advance_clocks(10 * NS_PER_MS);
	}
	ASSERT_TRUE(result.done);
	EXPECT_TRUE(ret_has_code(result.ret, FAIL_TIMEOUT)) << ret_to_string(result.ret);
}

TEST_F(RequestTinyhttpTest, StreamedBodyReachesAConsumerTakingOneByteAtATime)
{
	// A few kilobytes show it: every offer after the first is a remainder.
	constexpr size_t length = 4096;
	for (const char *path : {"/length", "/gzip"}) {
		SCOPED_TRACE(path);
		auto request = std::make_shared<qarn_request>(url(std::string(path) + "?" + std::to_string(length)));
		auto received = std::make_shared<std::string>();
		// Answers later, from the loop, with one byte of each offer.
		request->req.data_callback = [this, received](const request_ptr &, const char *data, size_t size,
							      request_consume_fn consume) {
			ASSERT_GT(size, 0u);
			received->push_back(data[0]);
			auto shared = std::make_shared<request_consume_fn>(std::move(consume));
			EXPECT_FALSE(loop->post([shared] { (*shared)(nullptr, 1); }, QARN_FFL));
		};
		const outcome o = run(request);
		ASSERT_TRUE(o.done);
		EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
		EXPECT_EQ(*received, expected_body().substr(0, length));
		EXPECT_TRUE(request->resp.response_buf.empty());
	}
}

TEST_F(RequestTinyhttpTest, AbortInFlightEndsWithTheGivenResult)
{
	auto request = std::make_shared<qarn_request>(url("/slow?5"));
	auto result = std::make_shared<outcome>();
	request->req.completion_callback = [result](const request_ptr &, ret_t r) {
		result->done = true;
		result->ret = r;
		return ret_t{};
	};
	request_handle_ptr handle = make_tinyhttp_request_creator(*loop, {})(request);
	handle->perform();
	test::run_until(*loop, [] { return false; }, 300 * NS_PER_MS);
	handle->abort(QARN_RET(FAIL_SHUTTING_DOWN, "stop"));
	EXPECT_TRUE(result->done);
	EXPECT_TRUE(ret_has_code(result->ret, FAIL_SHUTTING_DOWN));
	// A second abort after the end does nothing.
	handle->abort(QARN_RET(FAIL, "late"));
}

// An abort from inside the consumer's data call is the request's end: the
// rest of the response neither reaches the consumer nor turns it into a
// success.
TEST_F(RequestTinyhttpTest, AbortFromTheDataCallbackStaysTheResult)
{
	for (const char *path : {"/length", "/chunked", "/close", "/gzip"}) {
		SCOPED_TRACE(path);
		auto request = std::make_shared<qarn_request>(url(path));
		auto completions = std::make_shared<int>(0);
		auto result = std::make_shared<ret_t>();
		request->req.completion_callback = [completions, result](const request_ptr &, ret_t r) {
			++*completions;
			*result = r;
			return ret_t{};
		};
		auto handle = std::static_pointer_cast<request_tinyhttp>(
			make_tinyhttp_request_creator(*loop, {})(request));
		auto calls = std::make_shared<int>(0);
		request->req.data_callback = [handle = std::weak_ptr<request_tinyhttp>(handle), calls](
						     const request_ptr &, const char *, size_t size, request_consume_fn consume) {
			++*calls;
			if (auto h = handle.lock())
				h->abort(QARN_RET(FAIL_SHUTTING_DOWN, "enough"));
			consume(nullptr, size);
		};
		handle->perform();
		test::run_until(*loop, [&] { return *completions > 0; }, 20 * NS_PER_SEC);
		test::run_until(*loop, [] { return false; }, 100 * NS_PER_MS);
		EXPECT_EQ(*completions, 1);
		EXPECT_EQ(*calls, 1);
		EXPECT_TRUE(ret_has_code(*result, FAIL_SHUTTING_DOWN)) << ret_to_string(*result);
		EXPECT_EQ(handle->state(), request_tinyhttp::FAILED);
	}
}

TEST_F(RequestTinyhttpTest, CredentialsAreRefusedOverPlainHttpAndNeverLogged)
{
	test::captured_log log;
	auto plain = std::make_shared<qarn_request>("http://localhost:" + std::to_string(peer->port) + "/length");
	plain->req.set_header("Authorization", "Basic c2VjcmV0LXVzZXI6aHVudGVyMg==");
	const outcome refused = run(plain);
	ASSERT_TRUE(refused.done);
	EXPECT_TRUE(ret_has_code(refused.ret, FAIL_ACCESS_DENIED)) << ret_to_string(refused.ret);

	auto secure = std::make_shared<qarn_request>(url("/echo-headers"));
	secure->req.set_header("Authorization", "Bearer token-1234567890");
	secure->req.set_header("Proxy-Authorization", "Basic cHJveHk6cHJveHlwYXNz");
	const outcome o = run(secure);
	ASSERT_TRUE(o.done);
	EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
	// The server got the credential ...
	EXPECT_NE(secure->resp.response_buf.find("authorization: Bearer token-1234567890"), std::string::npos);
	// ... but no record, debug text or JSON view holds it.
	// (The echoed body is the server's reply, so only the request's view counts.)
	const std::string json = json_to_string(secure->req.to_json());
	for (const char *secret : {"token-1234567890", "c2VjcmV0LXVzZXI6aHVudGVyMg", "cHJveHk6cHJveHlwYXNz"}) {
		EXPECT_EQ(json.find(secret), std::string::npos) << secret;
		for (const auto &record : log.records())
			EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
	}
}

TEST_F(RequestTinyhttpTest, LineBreaksThatWouldEndAHeadLineAreRefused)
{
	struct injection_case {
		const char *path;
		const char *name;
		const char *value;
	};
	const injection_case cases[] = {
		{"/echo-headers", "X-Note", "a\r\nX-Planted: 1"},
		{"/echo-headers", "X-Note", "a\nX-Planted: 1"},
		{"/echo-headers", "X-Note\r\nX-Planted", "1"},
		{"/echo-headers", "X-Planted: 1\r\nX-Note", "1"},
		{"/echo-headers\r\nX-Planted: 1", "X-Note", "a"},
		{"/echo-headers?q=1\nX-Planted: 1", "X-Note", "a"},
	};
	for (const injection_case &c : cases) {
		SCOPED_TRACE(c.path + std::string(" ") + c.name + " " + c.value);
		auto request = std::make_shared<qarn_request>(url(c.path));
		request->req.set_header(c.name, c.value);
		const outcome o = run(request);
		ASSERT_TRUE(o.done);
		EXPECT_TRUE(ret_has_code(o.ret, FAIL_PARAM)) << ret_to_string(o.ret);
		EXPECT_EQ(request->resp.response_buf.find("x-planted"), std::string::npos);
	}
}

TEST_F(RequestTinyhttpTest, RedirectHeadersCannotChangeFramingRoutingOrCredentials)
{
	auto request = std::make_shared<qarn_request>(url("/redirect-framing"));
	request->req.flags |= REQUEST_FLAG_FOLLOW_REDIRECTS;
	request->req.timeout = 5 * NS_PER_SEC;
	const outcome o = run(request);
	ASSERT_TRUE(o.done);
	EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
	const std::string &seen = request->resp.response_buf;
	// An end-to-end header of the server's choice travels ...
	EXPECT_NE(seen.find("token: 7"), std::string::npos) << seen;
	// ... but none that frames, routes or authenticates the next hop.
	EXPECT_NE(seen.find("host: localhost\n"), std::string::npos) << seen;
	EXPECT_NE(seen.find("connection: close"), std::string::npos) << seen;
	for (const char *planted : {"content-length", "transfer-encoding", "keep-alive", "elsewhere", "proxy-authorization",
				    "x-forwarded-for"})
		EXPECT_EQ(seen.find(planted), std::string::npos) << planted << " in " << seen;
}

TEST_F(RequestTinyhttpTest, VerbsFollowTheFlagsAndTheBody)
{
	struct verb_case {
		uint32_t flags;
		const char *body;
		const char *verb;
	};
	const verb_case cases[] = {
		{0, "", "GET"},
		{0, "text", "POST"},
		{REQUEST_FLAG_PUT, "text", "PUT"},
		{REQUEST_FLAG_HEAD, "", "HEAD"},
		{REQUEST_FLAG_DELETE, "", "DELETE"},
	};
	for (const verb_case &c : cases) {
		SCOPED_TRACE(c.verb);
		auto request = std::make_shared<qarn_request>(url("/method"));
		request->req.flags = c.flags;
		request->req.request_buf = c.body;
		const outcome o = run(request);
		ASSERT_TRUE(o.done);
		EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
		EXPECT_EQ(request->resp.response_headers["x-method"], c.verb);
		EXPECT_EQ(request->resp.response_headers["x-body"], std::to_string(std::string(c.body).size()));
	}

	// The web interface's description names the verb as text.
	json_ptr description{json_tokener_parse(("{\"url\": \"" + url("/method") + "\", \"method\": \"DELETE\"}").c_str())};
	request_ptr from_json;
	struct no_service_hosts final : service_host_set {
		bool is_service_host(const std::string &) const override { return false; }
	};
	ASSERT_FALSE(qarn_create_request_from_json(description.get(), no_service_hosts{}, from_json));
	const outcome o = run(from_json);
	ASSERT_TRUE(o.done);
	EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
	EXPECT_EQ(from_json->resp.response_headers["x-method"], "DELETE");
}

TEST_F(RequestTinyhttpTest, FileUploadsTravelIn10240ByteChunks)
{
	const std::string body = expected_body().substr(0, 25000);
	test::write_text(peer->dir / "upload.bin", body);
	auto make = [&] {
		auto request = std::make_shared<qarn_request>(url("/method"));
		request->req.flags |= REQUEST_FLAG_FILE_BODY;
		request->req.request_file = (peer->dir / "upload.bin").string();
		return request;
	};

	// The chunks the wire is fed, read before the connection is made.
	auto probe = make();
	auto handle = std::dynamic_pointer_cast<qarn_request_handle_base>(make_tinyhttp_request_creator(*loop, {})(probe));
	ASSERT_TRUE(handle);
	probe->req.completion_callback = [](const request_ptr &, ret_t) { return ret_t{}; };
	ASSERT_FALSE(handle->prepare_request(false));
	EXPECT_EQ(probe->req.headers["Content-Length"], "25000");
	std::string joined;
	for (const size_t expected : {10240u, 10240u, 4520u, 0u}) {
		const char *data = nullptr;
		size_t length = 0;
		ASSERT_FALSE(handle->get_upload_chunk(static_cast<int32_t>(joined.size()), data, length));
		EXPECT_EQ(length, expected);
		joined.append(data, length);
	}
	EXPECT_EQ(joined, body);
	handle->abort(QARN_RET(FAIL_CANCEL, "probe only"));

	auto request = make();
	const outcome o = run(request);
	ASSERT_TRUE(o.done);
	EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
	EXPECT_EQ(request->resp.response_headers["x-method"], "POST");
	EXPECT_EQ(request->resp.response_headers["x-body"], "25000");
}

TEST_F(RequestTinyhttpTest, TheCurlTextReproducesTheRequestWithoutCredentials)
{
	test::captured_log log;
	auto request = std::make_shared<qarn_request>(url("/method?a=1"));
	request->req.flags |= REQUEST_FLAG_PUT;
	request->req.request_buf = "payload";
	request->req.set_header("Authorization", "Bearer curl-secret-token");
	request->req.set_header("Proxy-Authorization", "Basic cHJveHk6c2VjcmV0");
	request->req.set_header("X-Note", "kept");
	const outcome o = run(request);
	ASSERT_TRUE(o.done);
	EXPECT_FALSE(o.ret) << ret_to_string(o.ret);
	const auto handle = std::dynamic_pointer_cast<qarn_request_handle_base>(
		make_tinyhttp_request_creator(*loop, {})(request));
	const std::string text = handle->curl_text();
	EXPECT_EQ(text.rfind("curl -X PUT --compressed -H 'Connection: close' ", 0), 0u) << text;
	for (const char *fragment : {"-H 'X-Note:kept' ", "--data-binary 'payload' ", "/method?a=1'"})
		EXPECT_NE(text.find(fragment), std::string::npos) << fragment << " not in " << text;
	for (const char *secret : {"curl-secret-token", "cHJveHk6c2VjcmV0", "Authorization"})
		EXPECT_EQ(text.find(secret), std::string::npos) << text;
	bool logged = false;
	for (const auto &record : log.records()) {
		logged = logged || record.text.find("curl -X PUT") != std::string::npos;
		EXPECT_EQ(record.text.find("curl-secret-token"), std::string::npos) << record.text;
	}
	EXPECT_TRUE(logged);
}

// A peer that accepts connections in the kernel and never reads: a large
// upload fills the buffers and stalls.
class unread_listener {
public:
	unread_listener()
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		// A small window stalls the sender after a few kilobytes.
		const int window = 4096;
		EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window)), 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(addr);
		EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		EXPECT_EQ(listen(fd_, 4), 0);
		EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
		port_ = ntohs(addr.sin_port);
	}
	~unread_listener() { close(fd_); }
	unread_listener(const unread_listener &) = delete;
	unread_listener &operator=(const unread_listener &) = delete;

	int port() const { return port_; }

private:
	int fd_ = -1;
	int port_ = 0;
};

TEST_F(RequestTinyhttpTest, StalledUploadSendsOnceAndEndsAtItsDeadline)
{
	test::captured_log log;
	unread_listener peer;
	auto request = std::make_shared<qarn_request>("http://127.0.0.1:" + std::to_string(peer.port()) + "/upload");
	request->req.request_buf.assign(4 * 1024 * 1024, 'u');
	request->req.request_buf_content_type = "application/octet-stream";
	request->req.timeout = NS_PER_SEC;
	const outcome o = run(request, 10 * NS_PER_SEC);
	ASSERT_TRUE(o.done);
	EXPECT_TRUE(ret_has_code(o.ret, FAIL_TIMEOUT)) << ret_to_string(o.ret);
	for (const auto &record : log.records())
		EXPECT_EQ(record.text.find("async sending is in progress"), std::string::npos) << record.text;
}

} // namespace
} // namespace qarn
