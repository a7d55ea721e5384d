#include "tests/qarn/webserver/web_fixture.h"

#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/port_unix.h"
#include "qarn/webserver/answer_limiter.h"
#include "qarn/webserver/digest_answer.h"
#include "qarn/webserver/digest_nonces.h"
#include "qarn/webserver/socket_taken.h"
#include "qarn/webserver/web_reply.h"
#include "tests/support/captured_log.h"
#include "tests/support/held_clocks.h"
#include "tests/support/log_search.h"
#include "tests/support/web_port.h"
#include "util/clock_advance.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <json-c/json_object.h>

namespace qarn::test {
namespace {

// A log download of the log files' default cap.
constexpr size_t LARGE_REPLY = 8 << 20;

// The close codes of RFC 6455 7.4.1 that a frame against the rules earns.
constexpr uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t CLOSE_TOO_BIG = 1009;

// A frame as a browser sends it: final, masked.
std::string client_frame(int opcode, const std::string &payload)
{
	std::string out(1, static_cast<char>(0x80 | opcode));
	const size_t n = payload.size();
	if (n < 126) {
		out += static_cast<char>(0x80 | n);
	} else if (n < 65536) {
		out += static_cast<char>(0x80 | 126);
		out += static_cast<char>(n >> 8);
		out += static_cast<char>(n & 0xff);
	} else {
		out += static_cast<char>(0x80 | 127);
		for (int shift = 56; shift >= 0; shift -= 8)
			out += static_cast<char>((n >> shift) & 0xff);
	}
	const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
	out.append(mask, 4);
	for (size_t i = 0; i < n; ++i)
		out += static_cast<char>(payload[i] ^ mask[i % 4]);
	return out;
}

bool send_all(int fd, const std::string &bytes)
{
	for (size_t sent = 0; sent < bytes.size();) {
		const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		sent += static_cast<size_t>(n);
	}
	return true;
}

// Exactly n bytes, waiting at most 10 s of silence; false at the end of the stream.
bool read_exactly(int fd, size_t n, std::string &out)
{
	out.clear();
	while (out.size() < n) {
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, 10000) <= 0)
			return false;
		char buffer[65536];
		const ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
		if (got <= 0)
			return false;
		out.append(buffer, static_cast<size_t>(got));
	}
	return true;
}

// Each connection's status line, in order, read on a thread of its own
// while the test runs the loop.
std::future<std::vector<std::string>> status_lines(const std::vector<unique_fd> &connections)
{
	return std::async(std::launch::async, [&connections] {
		std::vector<std::string> statuses;
		for (const unique_fd &fd : connections) {
			std::string line;
			std::string byte;
			while (line.find("\r\n") == std::string::npos && read_exactly(fd.get(), 1, byte))
				line += byte;
			statuses.push_back(line.substr(0, line.find("\r\n")));
		}
		return statuses;
	});
}

struct server_frame {
	int opcode = -1;
	std::string payload;
};

// The next frame from the server; opcode -1 when the stream ended instead.
server_frame read_frame(int fd)
{
	server_frame frame;
	std::string head;
	if (!read_exactly(fd, 2, head))
		return frame;
	size_t n = static_cast<unsigned char>(head[1]) & 0x7f;
	if (n >= 126) {
		std::string length;
		if (!read_exactly(fd, n == 126 ? 2 : 8, length))
			return frame;
		n = 0;
		for (char c : length)
			n = (n << 8) | static_cast<unsigned char>(c);
	}
	if (!read_exactly(fd, n, frame.payload))
		return frame;
	frame.opcode = static_cast<unsigned char>(head[0]) & 0x0f;
	return frame;
}

// Whether the server ended the stream: what it still sends is read away.
bool stream_ended(int fd)
{
	for (int frames = 0; frames < 100; ++frames)
		if (read_frame(fd).opcode < 0)
			return true;
	return false;
}

class WebServer : public web_fixture {
protected:
	void SetUp() override
	{
		web_fixture::SetUp();
		server->register_handler({"^/hello.json$", [](const std::shared_ptr<qarn_request_context> &r) {
						  json_ptr o = json_make_object();
						  const std::string *name = r->find_param("name");
						  json_add_string(o.get(), "name", name != nullptr ? *name : "");
						  return r->json_reply(200, o.get());
					  }});
		server->register_handler({"^/fails$", [](const std::shared_ptr<qarn_request_context> &) {
						  return QARN_RET(FAIL_BAD_DATA, "<b>bad</b>");
					  }});
		server->register_handler({"^/fails_after_reply$", [](const std::shared_ptr<qarn_request_context> &r) {
						  (void)r->buffer_reply(200, "first", "text/plain");
						  EXPECT_TRUE(r->buffer_reply(200, "second", "text/plain"));
						  return QARN_RET(FAIL, "late failure");
					  }});
		server->register_handler({"^/never$", [this](const std::shared_ptr<qarn_request_context> &r) {
						  kept = r;
						  return ret_t{};
					  }});
		server->register_handler({"^/change$",
					  [this](const std::shared_ptr<qarn_request_context> &r) {
						  ++changes;
						  return r->json_reply(200, nullptr);
					  },
					  web_access::CHANGES_STATE});
		server->register_handler({"^/item/(.*).html$", [](const std::shared_ptr<qarn_request_context> &r) {
						  return r->buffer_reply(200, r->matches.at(1), "text/plain");
					  }});
		server->register_handler({"^/count$", [this](const std::shared_ptr<qarn_request_context> &r) {
						  ++reads;
						  return r->buffer_reply(200, "counted", "text/plain");
					  }});
		server->register_handler({"^/hold$", [this](const std::shared_ptr<qarn_request_context> &r) {
						  held.push_back(r);
						  return ret_t{};
					  }});
		server->register_handler({"^/large_body$", [](const std::shared_ptr<qarn_request_context> &r) {
						  return r->buffer_reply(200, std::string(LARGE_REPLY, 'b'), "text/plain");
					  }});
		server->register_handler({"^/large_file$", [this](const std::shared_ptr<qarn_request_context> &r) {
						  return r->file_reply(large_file);
					  }});
		server->finish_registration();
	}

	// A connection from a loopback address of its own; with a receive buffer
	// as small as the kernel allows, for a peer that will stop reading.
	unique_fd connect_from(const char *address, bool small_buffer = false) const
	{
		unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		if (small_buffer) {
			const int one = 1;
			::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &one, sizeof(one));
		}
		sockaddr_in local{};
		local.sin_family = AF_INET;
		::inet_pton(AF_INET, address, &local.sin_addr);
		sockaddr_in server_address{};
		server_address.sin_family = AF_INET;
		server_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		server_address.sin_port = htons(static_cast<uint16_t>(port));
		if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
		    ::connect(fd.get(), reinterpret_cast<sockaddr *>(&server_address), sizeof(server_address)) != 0)
			return unique_fd();
		return fd;
	}
	// Asks for the event stream on fd with key, and in the same write sends
	// behind; the status line of the answer.
	static std::string upgrade(int fd, const std::string &key = "dGhlIHNhbXBsZSBub25jZQ==",
				   const std::string &behind = {})
	{
		if (!send_all(fd, "GET /events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
				  "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n" + behind))
			return {};
		std::string reply;
		std::string byte;
		while (reply.find("\r\n\r\n") == std::string::npos && read_exactly(fd, 1, byte))
			reply += byte;
		return reply.substr(0, reply.find("\r\n"));
	}
	// An event stream of a browser at address, once the server takes one
	// (bounded: a slot comes back once the server has ended a connection).
	unique_fd open_event_stream(const char *address = "127.0.0.1", bool small_buffer = false)
	{
		for (int attempt = 0; attempt < 200; ++attempt) {
			unique_fd fd = connect_from(address, small_buffer);
			if (fd.is_valid() && upgrade(fd.get()) == SWITCHED)
				return fd;
			(void)app->get_loop().run_for(50 * NS_PER_MS);
		}
		return unique_fd();
	}
	static constexpr const char *SWITCHED = "HTTP/1.1 101 Switching Protocols";

	// Whether a socket listens on port, as ss -ltn lists the machine's.
	static bool listening(int port)
	{
		const std::string out = command_output("ss -Hltn 'sport = :" + std::to_string(port) + "'");
		return out.find(":" + std::to_string(port) + " ") != std::string::npos;
	}

	// The file of /large_file, written by the tests that ask for it.
	void write_large_file()
	{
		large_file = (scratch / "large.log.gz").string();
		std::ofstream(large_file, std::ios::binary) << std::string(LARGE_REPLY, 'f');
	}
	// The status line of a request from address answered within a second;
	// empty when none came.
	std::string status_within_a_second(const char *address) const
	{
		unique_fd fd = connect_from(address);
		if (!send_all(fd.get(), "GET /hello.json HTTP/1.1\r\nHost: x\r\n\r\n"))
			return {};
		pollfd p{fd.get(), POLLIN, 0};
		char line[64] = {};
		if (::poll(&p, 1, 1000) != 1 || ::recv(fd.get(), line, sizeof(line) - 1, 0) <= 0)
			return {};
		const std::string text(line);
		return text.substr(0, text.find("\r\n"));
	}

	// Keeps count connections open until done, each opened by open_one(i)
	// again as soon as the server ends it; opened counts every one.
	static void keep_open(size_t count, const std::atomic<bool> &done, std::atomic<size_t> &opened,
			      const std::function<unique_fd(size_t)> &open_one)
	{
		std::vector<unique_fd> open(count);
		for (int round = 0; round < 100000 && !done.load(); ++round) {
			std::vector<pollfd> ends;
			for (size_t i = 0; i < open.size(); ++i) {
				if (!open[i].is_valid()) {
					open[i] = open_one(i);
					++opened;
				}
				ends.push_back({open[i].get(), POLLIN, 0});
			}
			if (::poll(ends.data(), ends.size(), 20) > 0)
				for (size_t i = 0; i < open.size(); ++i)
					if (ends[i].revents != 0)
						open[i].close();
		}
	}

	// Slow headers of two addresses, 10 each, each connection opened again
	// as soon as the server ends it, while another address sends a request
	// delays_ms after each connect of its own; the status lines of its
	// replies.
	std::vector<std::string> statuses_beside_a_churning_flood(const std::vector<int> &delays_ms)
	{
		std::vector<std::string> statuses;
		for (const auto &[status, took] : answers_beside_a_churning_flood(delays_ms))
			statuses.push_back(status);
		return statuses;
	}
	// The same, each reply's status line and its time from the request to
	// the status line.
	std::vector<std::pair<std::string, duration_ns>> answers_beside_a_churning_flood(const std::vector<int> &delays_ms)
	{
		constexpr size_t SLOW = 20;
		std::atomic<bool> done{false};
		std::atomic<size_t> opened{0};
		auto flood = std::async(std::launch::async, [&] {
			keep_open(SLOW, done, opened, [this](size_t i) {
				unique_fd fd = connect_from(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
				(void)send_all(fd.get(), "GET /hello.json HTTP/1.1\r\nHost: x\r\n");
				return fd;
			});
		});
		auto technician = std::async(std::launch::async, [&] {
			for (int i = 0; i < 3000 && opened.load() <= SLOW; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			std::vector<std::pair<std::string, duration_ns>> answers;
			for (const int delay_ms : delays_ms) {
				const unique_fd fd = connect_from("127.0.0.4");
				std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
				answers.push_back(timed_status(fd, "GET /hello.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
			}
			return answers;
		});
		std::vector<std::pair<std::string, duration_ns>> answers = run_loop_until(technician);
		done.store(true);
		flood.get();
		EXPECT_GT(opened.load(), SLOW) << "the flood's connections were ended and opened again";
		return answers;
	}
	// The status line of the reply to request on fd, and its time from the
	// request to the reply's end.
	static std::pair<std::string, duration_ns> timed_status(const unique_fd &fd, const std::string &request)
	{
		const auto asked = std::chrono::steady_clock::now();
		const std::string reply = exchange_on(fd, request);
		return {reply.substr(0, reply.find("\r\n")),
			std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count()};
	}

	// Idle connections, per_address from each of addresses, each opened
	// again as soon as the server ends it, while another address asks ten
	// times, once each half second: each answer's status line and its time
	// from connect to status line.
	std::vector<std::pair<std::string, duration_ns>> answers_beside_idle_connections(
		const std::vector<std::string> &addresses, size_t per_address)
	{
		return beside_idle_connections<std::vector<std::pair<std::string, duration_ns>>>(addresses, per_address, [this] {
			std::vector<std::pair<std::string, duration_ns>> answers;
			for (int i = 0; i < 10; ++i) {
				const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
				const auto asked = std::chrono::steady_clock::now();
				const unique_fd fd = connect_from("127.0.0.4");
				const std::string reply =
					exchange_on(fd, "GET /hello.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
				answers.emplace_back(reply.substr(0, reply.find("\r\n")),
						     std::chrono::duration_cast<std::chrono::nanoseconds>(
							     std::chrono::steady_clock::now() - asked)
							     .count());
				std::this_thread::sleep_until(next);
			}
			return answers;
		});
	}
	// Idle connections as above while technician asks; what it found.
	template <typename T>
	T beside_idle_connections(const std::vector<std::string> &addresses, size_t per_address,
				  const std::function<T()> &technician_asks)
	{
		const size_t idle = addresses.size() * per_address;
		std::atomic<bool> done{false};
		std::atomic<size_t> opened{0};
		auto flood = std::async(std::launch::async, [&] {
			keep_open(idle, done, opened,
				  [&](size_t i) { return connect_from(addresses[i % addresses.size()].c_str()); });
		});
		auto technician = std::async(std::launch::async, [&] {
			for (int i = 0; i < 3000 && opened.load() <= idle; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			return technician_asks();
		});
		T found = run_loop_until(technician);
		done.store(true);
		flood.get();
		EXPECT_GT(opened.load(), idle) << "the flood's connections were ended and opened again";
		return found;
	}
	// Of the ten answers beside a flood, how many may come later than a
	// second: a loaded machine (two cores, the sanitizer beside another
	// build: one of 4.0 s, two more past 1.2 s) makes a few late, where the
	// flood before the mend made every one of them late.
	static constexpr size_t LATE_MARGIN = 4;
	// Of twenty answers beside a churn of slow headers, how many may come
	// later than half a second, as a loaded machine gives.
	static constexpr size_t CHURN_LATE_MARGIN = 5;
	// How many of answers came later than a second, each checked for a 200;
	// into took_s their times.
	static size_t late_answers(const std::vector<std::pair<std::string, duration_ns>> &answers, std::string &took_s)
	{
		size_t late = 0;
		for (const auto &[status, took] : answers) {
			EXPECT_EQ(status, "HTTP/1.1 200 OK");
			late += took > NS_PER_SEC ? 1 : 0;
			took_s += fmt::format(" {:.2f}", to_seconds(took));
		}
		return late;
	}
	// Whether this process may open needed files, raising its limit so far
	// where it may.
	static bool may_open_files(rlim_t needed)
	{
		rlimit files{};
		if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
			return false;
		if (files.rlim_cur < needed && files.rlim_max >= needed) {
			files.rlim_cur = needed;
			if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
				return false;
		}
		return files.rlim_cur >= needed;
	}
	// The server's own time-out for a header outlasts the test: only
	// connections it ended itself go.
	void restart_with_a_long_header_time_out()
	{
		server->stop();
		server->set_timing({NS_PER_MS, 20 * NS_PER_SEC, 60 * NS_PER_SEC});
		server->start();
		port = server->port();
	}
	// Restarted as above; false where the server cannot know a connection
	// the kernel held back, which it knows by its handshake's count of
	// segments sent again.
	bool restart_knowing_held_back_connections()
	{
		restart_with_a_long_header_time_out();
		return bytes_taken_from(connect_from("127.0.0.4").get()).has_value();
	}
	static constexpr const char *NO_HANDSHAKE_COUNT =
		"the kernel says nothing of a socket's handshake here (an emulator's answer is short)";
	scratch_dir scratch;
	std::string large_file;
	std::shared_ptr<qarn_request_context> kept;
	std::vector<std::shared_ptr<qarn_request_context>> held;
	int changes = 0;
	int reads = 0;
};

TEST_F(WebServer, ServesRoutesAndLeavesTheRestNotFound)
{
	ASSERT_TRUE(server->is_running());
	http_reply r = curl("/hello.json?name=a%26b");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(json_get_string(json_parse_string(r.body).get(), "name"), "a&b");
	EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf8"), std::string::npos);
	EXPECT_EQ(r.headers.find("Access-Control-Allow-Origin"), std::string::npos);
	EXPECT_EQ(curl("/nothing.json").status, 404);
	EXPECT_EQ(curl("/../etc/passwd").status, 404);
}

TEST_F(WebServer, AFailureIsAnsweredOnceAndEscaped)
{
	http_reply r = curl("/fails");
	EXPECT_EQ(r.status, 500);
	EXPECT_EQ(r.body.rfind("500 Internal Server Error<br />", 0), 0U);
	EXPECT_NE(r.body.find("&lt;b&gt;bad&lt;"), std::string::npos);
	EXPECT_EQ(r.body.find("<b>"), std::string::npos);
	r = curl("/fails_after_reply");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "first");
}

TEST_F(WebServer, AHandlerThatNeverRepliesGets504AndTheNextRequestIsServed)
{
	server->set_timing({NS_PER_MS, NS_PER_SEC});
	http_reply r = curl("/never");
	EXPECT_EQ(r.status, 504);
	ASSERT_TRUE(kept);
	EXPECT_TRUE(kept->buffer_reply(200, "late", "text/plain")) << "a late reply writes nothing";
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, StateChangesOnlyByPostWithTheToken)
{
	EXPECT_EQ(curl("/change").status, 405);
	EXPECT_EQ(curl("/change", "-X POST --data 'token=wrong'").status, 403);
	EXPECT_EQ(curl("/change", "-X POST --data 'x=1'").status, 403);
	EXPECT_EQ(changes, 0);
	EXPECT_EQ(post("/change", "x=1").status, 200);
	EXPECT_EQ(curl("/change", "-X POST -H 'X-Qarn-Token: " + server->get_request_token() + "'").status, 200);
	EXPECT_EQ(changes, 2);
	const std::string in_query = "/change?token=" + server->get_request_token();
	EXPECT_EQ(curl(in_query, "-X POST --data 'x=1'").status, 403) << "a token in the address is no token";
	EXPECT_EQ(changes, 2);
}

TEST_F(WebServer, RepliesCloseRefuseFramingAndServeOnlyGetHeadAndPost)
{
	const http_reply r = curl("/hello.json");
	for (const char *header : {"Connection: close", "X-Frame-Options: DENY",
				   "Content-Security-Policy: frame-ancestors 'none'"})
		EXPECT_NE(r.headers.find(header), std::string::npos) << header;
	reads = 0;
	const std::string head = raw_exchange("HEAD /count HTTP/1.1\r\nHost: x\r\n\r\n");
	EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0U) << head;
	EXPECT_NE(head.find("Content-Length: 7"), std::string::npos) << head;
	EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "no body for a HEAD: " << head;
	const std::string pipelined = raw_exchange("GET /hello.json?name=one HTTP/1.1\r\nHost: x\r\n\r\n"
						   "GET /hello.json?name=two HTTP/1.1\r\nHost: x\r\n\r\n");
	EXPECT_NE(pipelined.find("\"one\""), std::string::npos) << pipelined;
	EXPECT_NE(pipelined.find("Connection: close"), std::string::npos) << "the client learns to ask again";
	for (const char *method : {"OPTIONS", "DELETE", "PROPFIND", "PUT"})
		EXPECT_EQ(curl("/count", std::string("-X ") + method).status, 405) << method;
	EXPECT_EQ(reads, 1) << "only the HEAD ran the view";
}

// RFC 9110: a 405 lists in Allow the methods the path does take.
TEST_F(WebServer, AMethodRefusalNamesTheMethodsThePathTakes)
{
	const struct {
		const char *request_line;
		const char *allow;
	} cases[] = {
		{"DELETE /count", "GET, HEAD, POST"},
		{"OPTIONS /count", "GET, HEAD, POST"},
		{"PUT /change", "GET, HEAD, POST"},
		{"GET /change", "POST"},
		{"HEAD /change", "POST"},
	};
	for (const auto &c : cases) {
		const std::string reply = raw_exchange(std::string(c.request_line) + " HTTP/1.1\r\nHost: x\r\n\r\n");
		EXPECT_EQ(reply.rfind("HTTP/1.1 405 ", 0), 0U) << c.request_line << ":\n" << reply;
		const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
		EXPECT_NE(head.find(std::string("\r\nAllow: ") + c.allow + "\r\n"), std::string::npos)
			<< c.request_line << ":\n" << head;
	}
	EXPECT_EQ(reads + changes, 0) << "no refused request ran its route";
	EXPECT_EQ(curl("/count").headers.find("Allow:"), std::string::npos) << "only a 405 names them";
}

TEST_F(WebServer, IdsWithDoubleSlashesAndDotsReachTheirRouteAsTheyAre)
{
	const struct {
		const char *path;
		const char *id;
	} cases[] = {
		{"/item/a//b.html", "a//b"},
		{"/item/a/../b.html", "a/../b"},
		{"/item/a%2F%2Fb.html", "a//b"},
		{"/item/%2E%2E%2Fx.html", "../x"},
		{"/item/x%25y.html", "x%y"},
	};
	for (const auto &c : cases) {
		const http_reply r = curl(c.path, "--path-as-is");
		EXPECT_EQ(r.status, 200) << c.path;
		EXPECT_EQ(r.body, c.id) << c.path;
	}
}

TEST_F(WebServer, AnEventClientThatStopsReadingIsDroppedWithoutHoldingTheLoop)
{
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver/stalled_events_client.py";
	const child_process stalled({"/usr/bin/python3", script, std::to_string(port), "8"}, dir + "/stalled.out", dir);
	qarn_event_clients &clients = server->get_event_clients();
	for (int i = 0; i < 2000 && clients.client_count() < 1; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(clients.client_count(), 1U) << stalled.output();
	const std::string frame(128 * 1024, 'x');
	// The application thread's broadcasts, on a thread the test can time.
	auto sent = std::async(std::launch::async, [&] {
		const thread_role_scope role(thread_role::APPLICATION);
		for (int i = 0; i < 64; ++i)
			clients.broadcast(frame);
	});
	EXPECT_EQ(sent.wait_for(std::chrono::seconds(4)), std::future_status::ready) << "a broadcast waited on the client";
	sent.wait();
	EXPECT_EQ(clients.client_count(), 0U) << "the full queue drops its client";
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, FourEventClientsThatStopReadingGiveWayToANewOne)
{
	const test::held_clocks held;
	qarn_event_clients &clients = server->get_event_clients();
	// Pages that hang: they read nothing and send nothing, not even a pong.
	std::vector<unique_fd> hung;
	for (size_t i = 0; i < qarn_event_clients::MAX_CLIENTS; ++i) {
		hung.push_back(connect_from("127.0.0.1", true));
		ASSERT_EQ(upgrade(hung.back().get()), SWITCHED);
	}
	for (int i = 0; i < 2000 && clients.client_count() < qarn_event_clients::MAX_CLIENTS; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(clients.client_count(), qarn_event_clients::MAX_CLIENTS);
	{
		const unique_fd refused = connect_from("127.0.0.1");
		EXPECT_NE(upgrade(refused.get()), SWITCHED) << "every slot is taken";
	}
	// Each step is one sweep: a ping, and after the time-out the end.
	for (int step = 0; step < 4; ++step) {
		advance_clocks(qarn_webserver::EVENT_STREAM_TIMEOUT / 3);
		for (int i = 0; i < 20; ++i)
			(void)app->get_loop().run_for(NS_PER_MS);
	}
	const unique_fd fresh = open_event_stream();
	EXPECT_TRUE(fresh.is_valid()) << "a new page is let in";
	for (const unique_fd &fd : hung)
		EXPECT_TRUE(stream_ended(fd.get())) << "the server ended the hung page's connection";
}

TEST_F(WebServer, AnEventClientsFramesKeepToTheProtocolsBounds)
{
	const struct {
		int opcode;
		size_t size;
		uint16_t close_code; // 0: the frame is taken
	} cases[] = {
		{WS_PING, qarn_event_clients::MAX_CONTROL_BYTES, 0},
		{WS_PING, qarn_event_clients::MAX_CONTROL_BYTES + 1, CLOSE_PROTOCOL_ERROR},
		{WS_PONG, 1024 * 1024, CLOSE_PROTOCOL_ERROR},
		{WS_TEXT, qarn_event_clients::MAX_FRAME_BYTES, 0},
		{WS_TEXT, qarn_event_clients::MAX_FRAME_BYTES + 1, CLOSE_TOO_BIG},
		{WS_TEXT, 4 * 1024 * 1024, CLOSE_TOO_BIG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << ", " << c.size << " bytes");
		const unique_fd fd = open_event_stream();
		ASSERT_TRUE(fd.is_valid());
		const std::string payload(c.size, 'p');
		// A frame refused by its header may end the connection while the rest is still sent.
		const bool sent = send_all(fd.get(), client_frame(c.opcode, payload));
		if (c.close_code != 0) {
			const server_frame close = read_frame(fd.get());
			EXPECT_EQ(close.opcode, WS_CLOSE);
			ASSERT_GE(close.payload.size(), 2U);
			EXPECT_EQ((static_cast<unsigned char>(close.payload[0]) << 8) | static_cast<unsigned char>(close.payload[1]),
				  c.close_code);
			EXPECT_TRUE(stream_ended(fd.get()));
			continue;
		}
		ASSERT_TRUE(sent);
		// A ping is answered with its own data; any other frame with nothing.
		if (c.opcode != WS_PING) {
			ASSERT_TRUE(send_all(fd.get(), client_frame(WS_PING, "probe")));
		}
		const server_frame pong = read_frame(fd.get());
		EXPECT_EQ(pong.opcode, WS_PONG);
		EXPECT_EQ(pong.payload, c.opcode == WS_PING ? payload : "probe");
		ASSERT_TRUE(send_all(fd.get(), client_frame(WS_CLOSE, "")));
		EXPECT_TRUE(stream_ended(fd.get()));
	}
}

// A frame sent with the upgrade, before its answer, would stay in the
// server's buffer where the stream never reads: such an upgrade is refused,
// and the next one, which waits, is served.
TEST_F(WebServer, AnUpgradeWithAFrameInTheSameWriteIsRefused)
{
	const unique_fd early = connect_from("127.0.0.1");
	ASSERT_TRUE(early.is_valid());
	if (!bytes_taken_from(early.get()))
		GTEST_SKIP() << "the kernel counts no socket's bytes here (an emulator's answer is short)";
	EXPECT_EQ(upgrade(early.get(), "dGhlIHNhbXBsZSBub25jZQ==", client_frame(WS_PING, "early")).rfind("HTTP/1.1 400", 0),
		  0u);
	const unique_fd fd = open_event_stream();
	ASSERT_TRUE(fd.is_valid());
	ASSERT_TRUE(send_all(fd.get(), client_frame(WS_PING, "later")));
	const server_frame pong = read_frame(fd.get());
	EXPECT_EQ(pong.opcode, WS_PONG);
	EXPECT_EQ(pong.payload, "later");
}

// A close is answered with its code when it is one an endpoint may send
// (RFC 6455 7.4), with none when it had none, else as a protocol error.
TEST_F(WebServer, AClientsCloseIsAnsweredWithACodeAnEndpointMaySend)
{
	const auto code = [](uint16_t c) { return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xff)}; };
	const struct {
		std::string body;
		std::string answer;
	} cases[] = {
		{"", ""},
		{"\x03", code(CLOSE_PROTOCOL_ERROR)},
		{code(1000) + "bye", code(1000)},
		{code(1001), code(1001)},
		{code(1003), code(1003)},
		{code(1004), code(CLOSE_PROTOCOL_ERROR)},
		{code(1005), code(CLOSE_PROTOCOL_ERROR)},
		{code(1006), code(CLOSE_PROTOCOL_ERROR)},
		{code(1007), code(1007)},
		{code(1011), code(1011)},
		{code(1015), code(CLOSE_PROTOCOL_ERROR)},
		{code(39), code(CLOSE_PROTOCOL_ERROR)},
		{code(999), code(CLOSE_PROTOCOL_ERROR)},
		{code(2999), code(CLOSE_PROTOCOL_ERROR)},
		{code(3000), code(3000)},
		{code(4999), code(4999)},
		{code(5000), code(CLOSE_PROTOCOL_ERROR)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "a close of " << c.body.size() << " bytes, code "
						<< (c.body.size() >= 2 ? static_cast<unsigned char>(c.body[0]) << 8 | static_cast<unsigned char>(c.body[1]) : -1));
		const unique_fd fd = open_event_stream();
		ASSERT_TRUE(fd.is_valid());
		ASSERT_TRUE(send_all(fd.get(), client_frame(WS_CLOSE, c.body)));
		const server_frame close = read_frame(fd.get());
		EXPECT_EQ(close.opcode, WS_CLOSE);
		EXPECT_EQ(close.payload, c.answer);
		EXPECT_TRUE(stream_ended(fd.get()));
	}
}

TEST_F(WebServer, AFrameIsRefusedByTheLengthItsHeaderAnnounces)
{
	const unique_fd fd = open_event_stream();
	ASSERT_TRUE(fd.is_valid());
	// Bounded: a server that neither reads nor closes fails the sends.
	const timeval wait{10, 0};
	::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
	// The header of a masked text frame of 1 GiB, then 32 MiB of its payload.
	constexpr uint64_t announced = uint64_t{1} << 30;
	std::string header{'\x81', '\xff'};
	for (int shift = 56; shift >= 0; shift -= 8)
		header += static_cast<char>((announced >> shift) & 0xff);
	header.append(4, '\x5a');
	const std::string mebibyte(1024 * 1024, 'p');
	const auto resident = [] {
		memory_info info;
		(void)get_memory_info(info);
		return info.current_working_set;
	};
	const uint64_t before = resident();
	auto sent = std::async(std::launch::async, [&] {
		bool open = send_all(fd.get(), header);
		for (int i = 0; open && i < 32; ++i)
			open = send_all(fd.get(), mebibyte);
	});
	const server_frame close = read_frame(fd.get());
	sent.wait();
	// The server runs in this process: what it took of the payload is here.
	EXPECT_LT(resident(), before + 4 * 1024 * 1024) << "the server holds the payload it read";
	EXPECT_EQ(close.opcode, WS_CLOSE);
	ASSERT_GE(close.payload.size(), 2U);
	EXPECT_EQ((static_cast<unsigned char>(close.payload[0]) << 8) | static_cast<unsigned char>(close.payload[1]),
		  CLOSE_TOO_BIG);
	EXPECT_TRUE(stream_ended(fd.get()));
}

TEST_F(WebServer, AnUpgradeWithAKeyOfAnotherShapeIsRefusedAndHoldsNoStream)
{
	const std::string keys[] = {
		std::string(62, 'A') + "==",   // 64 characters: the server's own handshake gave up on it
		"dGhlIHNhbXBsZSBub25jZQ=",     // 23
		"dGhlIHNhbXBsZSBub25jZQ===",   // 25
		"dGhlIHNhbXBsZSBub25jZ*==",    // outside the alphabet
		"dGhlIHNhbXBsZSBub25jZR==",    // bits past the 16 bytes
		"dGhlIHNhbXBsZSBub25jZQAA",    // 18 bytes
		"",
	};
	// Many more than there are streams, each refused in turn.
	for (int round = 0; round < 12; ++round)
		for (const std::string &key : keys) {
			const unique_fd fd = connect_from("127.0.0.1");
			EXPECT_EQ(upgrade(fd.get(), key), "HTTP/1.1 400 Bad Request") << key;
		}
	std::vector<unique_fd> streams;
	for (size_t i = 0; i < qarn_event_clients::MAX_CLIENTS; ++i) {
		streams.push_back(connect_from("127.0.0.1"));
		EXPECT_EQ(upgrade(streams.back().get()), SWITCHED) << "stream " << i;
	}
}

TEST_F(WebServer, StalledRequestHeadersOfOneAddressLockNobodyElseOut)
{
	// The server's own time-out for a header outlasts the test: only
	// connections it ended itself go.
	server->stop();
	server->set_timing({NS_PER_MS, 20 * NS_PER_SEC, 60 * NS_PER_SEC});
	server->start();
	port = server->port();
	std::vector<unique_fd> stalled;
	for (int i = 0; i < 64; ++i) {
		stalled.push_back(connect_from("127.0.0.2"));
		ASSERT_TRUE(stalled.back().is_valid());
		ASSERT_TRUE(send_all(stalled.back().get(), "GET /hello.json HTTP/1.1\r\nHost: x\r\n"));
	}
	// Before the mend the request waited for three rounds of time-outs.
	EXPECT_EQ(curl("/hello.json").status, 200) << "answered while the stalled headers are held";
	// Those beyond the address's share are ended, each once it has been
	// silent for a while.
	size_t ended = 0;
	for (int round = 0; round < 200 && ended < stalled.size() - qarn_webserver::CONNECTIONS_PER_ADDRESS; ++round) {
		std::vector<pollfd> ends;
		for (const unique_fd &fd : stalled)
			ends.push_back({fd.get(), POLLIN, 0});
		ended = static_cast<size_t>(std::max(::poll(ends.data(), ends.size(), 0), 0));
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	EXPECT_EQ(ended, stalled.size() - qarn_webserver::CONNECTIONS_PER_ADDRESS);
}

// Slow headers of several addresses, each within its share, are bounded
// together below the server's threads.
TEST_F(WebServer, StalledHeadersOfSixAddressesLeaveARequestAnswered)
{
	std::vector<unique_fd> stalled;
	for (int address = 2; address <= 7; ++address)
		for (size_t i = 0; i < qarn_webserver::CONNECTIONS_PER_ADDRESS; ++i) {
			stalled.push_back(connect_from(("127.0.0." + std::to_string(address)).c_str()));
			ASSERT_TRUE(stalled.back().is_valid());
			ASSERT_TRUE(send_all(stalled.back().get(), "GET /hello.json HTTP/1.1\r\nHost: x\r\n"));
		}
	// Before the mend it came after three rounds of the 5 s time-out.
	EXPECT_EQ(curl("/hello.json").status, 200) << "answered while the stalled headers are held";
}

// Slow headers of two addresses, each connection opened again as soon as
// the server ends it, while another address's requests come 0 to 50 ms
// after their connect: a fresh connection whose request is on its way is
// never taken for the flood's.
TEST_F(WebServer, AChurningFloodOfSlowHeadersLeavesAnotherAddresssRequestsAnswered)
{
	const std::vector<int> delays_ms = {0, 5, 50, 0, 10, 50, 5, 20, 0, 50};
	EXPECT_EQ(statuses_beside_a_churning_flood(delays_ms), std::vector<std::string>(delays_ms.size(), "HTTP/1.1 200 OK"));
}

// The same with requests that come later than the grace of a stalled
// header, as over a lossy link or on a browser's preconnected socket: the
// flood's own young connections count against it, so the technician's
// older one is never the one its address gives up.
TEST_F(WebServer, AChurningFloodLeavesARequestThatComesAfterTheGraceAnswered)
{
	const std::vector<int> delays_ms = {1200, 3000, 1200, 3000};
	EXPECT_EQ(statuses_beside_a_churning_flood(delays_ms), std::vector<std::string>(delays_ms.size(), "HTTP/1.1 200 OK"));
}

// One address's idle connections, opened again as they are shut, fill the
// server's threads and its queue: those beyond the address's share go at
// once, so another address's requests wait for no grace of theirs.
TEST_F(WebServer, IdleConnectionsOfOneAddressDelayNoOtherAddresssRequests)
{
	restart_with_a_long_header_time_out();
	const auto answers = answers_beside_idle_connections({"127.0.0.2"}, 100);
	// Each waited about five listings here and 2.3 to 3.2 s before the mend,
	// as the flood's threads came free a grace at a time: a loaded machine
	// may make a few of them late, the grace makes all of them late.
	std::string took_s;
	EXPECT_LE(late_answers(answers, took_s), LATE_MARGIN)
		<< "answered later than a second, of 10; seconds each:" << took_s;
}

// Idle connections of many addresses, each within its address's share,
// opened again as they are shut: counted together, whether a server thread
// holds them or they wait in its queue, they delay no other address's
// requests either.
TEST_F(WebServer, IdleConnectionsOfManyAddressesDelayNoOtherAddresssRequests)
{
	rlimit files{};
	ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
	// The flood's own ends and the server's of the same connections.
	constexpr rlim_t NEEDED = 2 * 1000 + 512;
	if (files.rlim_cur < NEEDED && files.rlim_max >= NEEDED) {
		files.rlim_cur = NEEDED;
		ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
	}
	if (files.rlim_cur < NEEDED)
		GTEST_SKIP() << "this process may open only " << files.rlim_cur << " files";
	if (!restart_knowing_held_back_connections())
		GTEST_SKIP() << NO_HANDSHAKE_COUNT;
	struct flood {
		size_t addresses;
		size_t per_address;
	};
	for (const flood &f : {flood{50, qarn_webserver::CONNECTIONS_PER_ADDRESS}, flood{4, 250}}) {
		std::vector<std::string> addresses;
		for (size_t i = 0; i < f.addresses; ++i)
			addresses.push_back(fmt::format("127.0.{}.{}", 10 + f.per_address % 200, 1 + i));
		const auto answers = answers_beside_idle_connections(addresses, f.per_address);
		std::string took_s;
		EXPECT_LE(late_answers(answers, took_s), LATE_MARGIN)
			<< f.addresses << " x " << f.per_address << ": answered later than a second, of 10; seconds each:"
			<< took_s;
	}
}

// One address's fresh connections, each sending a byte and replaced within
// half a second, hold the most unread headers and are never past their
// grace: the idle connections of twenty other addresses, nine each, go all
// the same, and those addresses' requests are answered.
TEST_F(WebServer, FreshConnectionsOfOneAddressShieldNoOtherAddresssIdleOnes)
{
	if (!restart_knowing_held_back_connections())
		GTEST_SKIP() << NO_HANDSHAKE_COUNT;
	constexpr size_t ADDRESSES = 20;
	constexpr size_t IDLE_EACH = 9;
	std::atomic<bool> done{false};
	auto fresh = std::async(std::launch::async, [&] {
		using clock = std::chrono::steady_clock;
		std::vector<std::pair<unique_fd, clock::time_point>> open(qarn_webserver::CONNECTIONS_PER_ADDRESS);
		for (int round = 0; round < 100000 && !done.load(); ++round) {
			for (auto &[fd, since] : open)
				if (!fd.is_valid() || clock::now() - since > std::chrono::milliseconds(500)) {
					fd = connect_from("127.0.0.2");
					(void)send_all(fd.get(), "G");
					since = clock::now();
				}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	});
	std::vector<unique_fd> idle;
	for (size_t a = 1; a <= ADDRESSES; ++a)
		for (size_t i = 0; i < IDLE_EACH; ++i)
			idle.push_back(connect_from(fmt::format("127.0.30.{}", a).c_str()));
	const auto idle_ended = [&idle] {
		std::vector<pollfd> ends;
		for (const unique_fd &fd : idle)
			ends.push_back({fd.get(), POLLIN, 0});
		return static_cast<size_t>(std::max(::poll(ends.data(), ends.size(), 0), 0));
	};
	// All but what the share of all leaves beside the fresh ones.
	const size_t to_end = idle.size() - (qarn_webserver::UNREAD_HEADERS - qarn_webserver::CONNECTIONS_PER_ADDRESS);
	// Each of those addresses asks, round after round, until its idle
	// connections are ended: before, once the kernel let them in.
	auto asking = std::async(std::launch::async, [&] {
		std::vector<std::string> statuses;
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		for (int round = 0; std::chrono::steady_clock::now() < until && (round < 2 || idle_ended() < to_end);
		     ++round) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			for (size_t a = 1; a <= ADDRESSES; ++a) {
				const unique_fd fd = connect_from(fmt::format("127.0.30.{}", a).c_str());
				const std::string reply =
					exchange_on(fd, "GET /hello.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
				statuses.push_back(reply.substr(0, reply.find("\r\n")));
			}
		}
		return statuses;
	});
	const std::vector<std::string> statuses = run_loop_until(asking);
	done.store(true);
	fresh.get();
	EXPECT_EQ(statuses, std::vector<std::string>(statuses.size(), "HTTP/1.1 200 OK"));
	EXPECT_GE(idle_ended(), to_end);
}

// Beside idle connections of fifty addresses, opened again as they are
// shut, a request sent a second or two after its connect, as a phone on a
// poor link or a browser's preconnected socket sends it, is answered: the
// kernel's hold of the connection counts as the part of its grace it is.
TEST_F(WebServer, ARequestSentSecondsAfterItsConnectIsAnsweredBesideIdleConnections)
{
	constexpr size_t ADDRESSES = 50;
	if (!may_open_files(2 * ADDRESSES * qarn_webserver::CONNECTIONS_PER_ADDRESS + 512))
		GTEST_SKIP() << "this process may open too few files";
	if (!restart_knowing_held_back_connections())
		GTEST_SKIP() << NO_HANDSHAKE_COUNT;
	std::vector<std::string> addresses;
	for (size_t i = 0; i < ADDRESSES; ++i)
		addresses.push_back(fmt::format("127.0.20.{}", 1 + i));
	const std::vector<int> delays_ms = {1200, 2000, 1200, 2000, 1500, 2000};
	const std::vector<std::string> statuses = beside_idle_connections<std::vector<std::string>>(
		addresses, qarn_webserver::CONNECTIONS_PER_ADDRESS, [&] {
			std::vector<std::string> found;
			for (const int delay_ms : delays_ms) {
				const unique_fd fd = connect_from("127.0.0.4");
				std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
				const std::string reply =
					exchange_on(fd, "GET /hello.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
				found.push_back(reply.substr(0, reply.find("\r\n")));
			}
			return found;
		});
	EXPECT_EQ(statuses, std::vector<std::string>(delays_ms.size(), "HTTP/1.1 200 OK"));
}

// Beside a churn of slow headers of two addresses, whose connections the
// server ends as their grace runs out, the threads come free a few at a
// time: a request waits for the next of them, not for the next round of
// graces (before, about 0.8 s of each second). Counted, not timed: a
// loaded machine may make a few late, the rounds made half of them late.
TEST_F(WebServer, AChurningFloodOfSlowHeadersHoldsRequestsForNoRoundOfGraces)
{
	const std::vector<int> delays_ms(20, 5);
	size_t late = 0;
	std::string took_s;
	for (const auto &[status, took] : answers_beside_a_churning_flood(delays_ms)) {
		EXPECT_EQ(status, "HTTP/1.1 200 OK");
		late += took > NS_PER_SEC / 2 ? 1 : 0;
		took_s += fmt::format(" {:.2f}", to_seconds(took));
	}
	EXPECT_LE(late, CHURN_LATE_MARGIN) << "answered later than half a second, of 20; seconds each:" << took_s;
}

// Idle connections of a thousand addresses, one each, opened again as they
// are shut: each is an address's only one, whose grace is the longer, but
// so many of them are a flood, and keep the short one.
TEST_F(WebServer, IdleConnectionsOfAThousandAddressesOneEachDelayNoOtherAddresssRequests)
{
	constexpr size_t ADDRESSES = 1000;
	if (!may_open_files(2 * ADDRESSES + 512))
		GTEST_SKIP() << "this process may open too few files";
	if (!restart_knowing_held_back_connections())
		GTEST_SKIP() << NO_HANDSHAKE_COUNT;
	std::vector<std::string> addresses;
	for (size_t i = 0; i < ADDRESSES; ++i)
		addresses.push_back(fmt::format("127.1.{}.{}", 1 + i / 200, 1 + i % 200));
	std::string took_s;
	EXPECT_LE(late_answers(answers_beside_idle_connections(addresses, 1), took_s), LATE_MARGIN)
		<< "answered later than a second, of 10; seconds each:" << took_s;
}

// Connections waiting for a server thread hold none: their headers, all
// in, are read once a thread is free.
TEST_F(WebServer, RequestsWaitingForAServerThreadAreServedInFull)
{
	// Every request thread but four is held, each address by its share.
	std::vector<unique_fd> holding;
	for (const char *address : {"127.0.0.8", "127.0.0.9"})
		for (size_t i = 0; i < qarn_webserver::REQUESTS_PER_ADDRESS; ++i) {
			holding.push_back(connect_from(address));
			ASSERT_TRUE(send_all(holding.back().get(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
		}
	const size_t held_threads = holding.size();
	for (int i = 0; i < 2000 && held.size() < held_threads; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(held.size(), held_threads);
	// More of one browser's requests than its share of unread headers.
	std::vector<unique_fd> waiting;
	for (size_t i = 0; i < qarn_webserver::CONNECTIONS_PER_ADDRESS + 6; ++i) {
		waiting.push_back(connect_from("127.0.0.1"));
		ASSERT_TRUE(send_all(waiting.back().get(), "GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
	}
	auto replies = status_lines(waiting);
	const std::vector<std::string> statuses = run_loop_until(replies);
	EXPECT_EQ(statuses, std::vector<std::string>(waiting.size(), "HTTP/1.1 200 OK"));
	for (const auto &request : held)
		EXPECT_FALSE(request->buffer_reply(200, "ok", "text/plain"));
}

// A header ended by a blank line of bare line feeds is whole to the server,
// and so to the count of stalled headers: such headers waiting while every
// server thread is taken are served in full once the slow headers beside
// them are ended, and none of them is taken for one.
TEST_F(WebServer, HeadersEndedByBareLineFeedsWaitingForAThreadAreServed)
{
	// Every server thread waits on a slow header, each address within its share.
	std::vector<unique_fd> slow;
	for (size_t i = 0; i < qarn_webserver::SERVER_THREADS; ++i) {
		slow.push_back(connect_from(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
		ASSERT_TRUE(send_all(slow.back().get(), "GET /hello.json HTTP/1.1\r\nHost: x\r\n"));
	}
	// Whole headers of two more addresses, as many as the request slots of
	// each: with the slow headers they pass the share of all.
	std::vector<unique_fd> waiting;
	for (const char *address : {"127.0.0.6", "127.0.0.7"})
		for (size_t i = 0; i < qarn_webserver::REQUESTS_PER_ADDRESS; ++i) {
			waiting.push_back(connect_from(address));
			ASSERT_TRUE(send_all(waiting.back().get(), "GET /count HTTP/1.1\nHost: x\n\n"));
		}
	// Served as the slow headers are ended.
	auto replies = status_lines(waiting);
	EXPECT_EQ(run_loop_until(replies), std::vector<std::string>(waiting.size(), "HTTP/1.1 200 OK"));
}

TEST_F(WebServer, OneAddressHoldsOnlyItsShareOfTheServerThreads)
{
	const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/hold'";
	std::vector<std::future<std::string>> waiting;
	for (size_t i = 0; i < qarn_webserver::REQUESTS_PER_ADDRESS; ++i)
		waiting.push_back(std::async(std::launch::async, [url] {
			return command_output("curl -s -m 15 -o /dev/null -w '%{http_code}' " + url);
		}));
	for (int i = 0; i < 2000 && held.size() < qarn_webserver::REQUESTS_PER_ADDRESS; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(held.size(), qarn_webserver::REQUESTS_PER_ADDRESS);
	EXPECT_EQ(curl("/hello.json").status, 503);
	for (const auto &request : held)
		EXPECT_FALSE(request->buffer_reply(200, "ok", "text/plain"));
	for (auto &reply : waiting)
		EXPECT_EQ(run_loop_until(reply), "200");
	EXPECT_EQ(curl("/hello.json").status, 200) << "the slots came back";
}

// A reply its client does not read holds the server thread that waits on
// it for the write's time-out; it does so on its address's account.
TEST_F(WebServer, AReplyBeingWrittenHoldsItsAddresssSlot)
{
	// The time-out outlasts the test: the client's end ends the write.
	server->stop();
	server->set_timing({NS_PER_MS, 20 * NS_PER_SEC, 60 * NS_PER_SEC});
	server->start();
	// Restarted on port 0: the kernel chose another.
	port = server->port();
	captured_log logs;
	std::vector<unique_fd> requests;
	for (size_t i = 0; i < qarn_webserver::REQUESTS_PER_ADDRESS; ++i) {
		requests.push_back(connect_from("127.0.0.3", true));
		ASSERT_TRUE(send_all(requests.back().get(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
	}
	for (int i = 0; i < 2000 && held.size() < requests.size(); ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(held.size(), requests.size());
	// More than the kernel buffers of both ends hold, from a thread of the
	// handler's own as a log download's reply may come.
	const std::string large(16 << 20, 'x');
	auto writing = std::async(std::launch::async, [&] { return held[0]->buffer_reply(200, large, "text/plain"); });
	std::vector<pollfd> first_bytes;
	for (const unique_fd &fd : requests)
		first_bytes.push_back({fd.get(), POLLIN, 0});
	ASSERT_EQ(::poll(first_bytes.data(), first_bytes.size(), 10000), 1) << "the write began";
	unique_fd &unread = requests[std::find_if(first_bytes.begin(), first_bytes.end(),
						  [](const pollfd &p) { return p.revents != 0; }) -
				    first_bytes.begin()];
	EXPECT_EQ(curl("/hello.json", "--interface 127.0.0.3").status, 503) << "every slot of the address is taken";
	EXPECT_EQ(curl("/hello.json").status, 200) << "other addresses are served";
	EXPECT_FALSE(writing.get()) << "the handler's thread only built the reply";
	unread.close();
	const std::string failed = "Writing the reply to '/hold' failed";
	for (int i = 0; i < 2000 && count_containing(logs, failed) == 0; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	EXPECT_EQ(count_containing(logs, failed), 1U) << "the write failed as its client went";
	for (size_t i = 1; i < held.size(); ++i)
		EXPECT_FALSE(held[i]->buffer_reply(200, "ok", "text/plain"));
	EXPECT_EQ(curl("/hello.json", "--interface 127.0.0.3").status, 200) << "the slots came back";
}

// The server writes a file reply itself: typed by its name and sized, no
// body for a HEAD, 404 for what cannot be opened as a file (a folder too).
TEST_F(WebServer, AFileReplyIsTypedAndSizedAndOnlyAFileIsSent)
{
	write_large_file();
	const std::string file = large_file;
	const std::vector<std::string> sent = {"HTTP/1.1 200 OK", "Content-Type: application/x-gunzip",
					       "Content-Length: 8388608"};
	const std::vector<std::string> missing = {"HTTP/1.1 404 Not Found", "Content-Length: 14"};
	const struct {
		std::string path;
		const char *method;
		std::vector<std::string> head;
		size_t body;
	} cases[] = {
		{file, "HEAD", sent, 0},
		{file, "GET", sent, LARGE_REPLY},
		{file + ".none", "GET", missing, 14},
		{scratch.path().string(), "GET", missing, 14},
	};
	for (const auto &c : cases) {
		large_file = c.path;
		const std::string reply = raw_exchange(std::string(c.method) + " /large_file HTTP/1.1\r\nHost: x\r\n\r\n");
		const size_t end = reply.find("\r\n\r\n");
		ASSERT_NE(end, std::string::npos) << c.path;
		const std::string head = "\r\n" + reply.substr(0, end + 2);
		for (const std::string &line : c.head)
			EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos)
				<< c.method << " " << c.path << ":\n" << head;
		EXPECT_EQ(reply.size() - end - 4, c.body) << c.method << " " << c.path;
	}
}

// A technician on a slow link downloads a large reply: its server thread
// writes it, and the loop and everyone else are served meanwhile.
TEST_F(WebServer, ASlowReaderOfALargeReplyHoldsNeitherTheLoopNorOtherAddresses)
{
	write_large_file();
	constexpr int SECONDS = 3;
	for (const char *path : {"/large_body", "/large_file"}) {
		SCOPED_TRACE(path);
		unique_fd download = connect_from("127.0.0.4", true);
		ASSERT_TRUE(send_all(download.get(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
		// 32 KB a second, and a request of another address in each second.
		auto reading = std::async(std::launch::async, [&] {
			std::vector<std::string> answers;
			std::string chunk;
			for (int second = 0; second < SECONDS && read_exactly(download.get(), 32 << 10, chunk); ++second) {
				const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
				answers.push_back(status_within_a_second("127.0.0.5"));
				std::this_thread::sleep_until(next);
			}
			// Cut short: the point is made.
			download.close();
			return answers;
		});
		EXPECT_EQ(run_loop_until(reading), std::vector<std::string>(SECONDS, "HTTP/1.1 200 OK"));
	}
}

// The server stops while a slow reader's download goes out: the write ends
// with the server, not with the download.
TEST_F(WebServer, AStopEndsADownloadGoingOut)
{
	write_large_file();
	unique_fd download = connect_from("127.0.0.4", true);
	ASSERT_TRUE(send_all(download.get(), "GET /large_file HTTP/1.1\r\nHost: x\r\n\r\n"));
	std::string first;
	auto begun = std::async(std::launch::async, [&] { return read_exactly(download.get(), 32 << 10, first); });
	ASSERT_TRUE(run_loop_until(begun));
	// 32 KB each 25 ms until the server has stopped, then what is left in
	// the kernel's buffers; the bytes of the whole reply.
	std::atomic<bool> stopped{false};
	auto reading = std::async(std::launch::async, [&] {
		size_t read = first.size();
		char buffer[32 << 10];
		for (int round = 0; round < 100000; ++round) {
			pollfd p{download.get(), POLLIN, 0};
			const ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(download.get(), buffer, sizeof(buffer), 0) : 0;
			if (n <= 0)
				break;
			read += static_cast<size_t>(n);
			if (!stopped.load())
				std::this_thread::sleep_for(std::chrono::milliseconds(25));
		}
		return read;
	});
	server->stop();
	stopped.store(true);
	EXPECT_LT(reading.get(), LARGE_REPLY) << "the stop waited for the whole download";
}

// A client that leaves part way through its reply fails the write, which
// the server logs; a body and a file alike.
TEST_F(WebServer, AReplyItsClientLeftPartWayIsLoggedAsFailed)
{
	write_large_file();
	captured_log logs;
	for (const char *path : {"/large_body", "/large_file"}) {
		SCOPED_TRACE(path);
		unique_fd download = connect_from("127.0.0.4", true);
		ASSERT_TRUE(send_all(download.get(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
		std::string some;
		auto reading = std::async(std::launch::async, [&] {
			const bool read = read_exactly(download.get(), 64 << 10, some);
			download.close();
			return read;
		});
		ASSERT_TRUE(run_loop_until(reading));
		const std::string failed = fmt::format("Writing the reply to '{}' failed", path);
		for (int i = 0; i < 2000 && count_containing(logs, failed) == 0; ++i)
			(void)app->get_loop().run_for(5 * NS_PER_MS);
		EXPECT_EQ(count_containing(logs, failed), 1U);
	}
}

// A reply's whole write has a deadline: its floor and its bytes at a poor
// link's rate. On held clocks moved by the bytes the client takes at its
// pace, a client that reads 1 KB each 4.5 s is cut at the deadline, with
// one record, and one that reads at the link's rate takes it all; a body
// and a file alike.
TEST_F(WebServer, AReplysWriteEndsAtItsDeadlineUnlessItsClientKeepsToALinksRate)
{
	write_large_file();
	const held_clocks held;
	captured_log logs;
	const struct {
		const char *name;
		size_t piece;
		duration_ns per_piece;
		bool cut;
	} readers[] = {
		{"1 KB each 4.5 s", 1024, 4500 * NS_PER_MS, true},
		{"at the link's rate", web_reply::WRITE_RATE, NS_PER_SEC, false},
	};
	// The deadline counts the head too.
	const duration_ns deadline = web_reply::write_allowance(LARGE_REPLY);
	for (const char *path : {"/large_body", "/large_file"})
		for (const auto &reader : readers) {
			SCOPED_TRACE(fmt::format("{} {}", path, reader.name));
			unique_fd download = connect_from("127.0.0.4", true);
			ASSERT_TRUE(send_all(download.get(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
			auto begun = std::async(std::launch::async, [&] {
				pollfd p{download.get(), POLLIN, 0};
				return ::poll(&p, 1, 10000) == 1;
			});
			ASSERT_TRUE(run_loop_until(begun));
			// The clocks move with each piece taken until the deadline has
			// come; the rest is read as it comes.
			duration_ns moved = 0;
			size_t read = 0;
			duration_ns moved_at_end = -1;
			char buffer[web_reply::WRITE_RATE];
			for (;;) {
				pollfd p{download.get(), POLLIN, 0};
				const ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(download.get(), buffer, reader.piece, 0) : -1;
				if (n <= 0) {
					moved_at_end = n == 0 ? moved : -1;
					break;
				}
				read += static_cast<size_t>(n);
				if (moved < deadline + NS_PER_SEC) {
					const duration_ns step = reader.per_piece * n / static_cast<duration_ns>(reader.piece);
					advance_clocks(step);
					moved += step;
				}
			}
			const std::string failed = fmt::format("Writing the reply to '{}' failed", path);
			for (int i = 0; i < 2000 && count_containing(logs, failed) == 0 && reader.cut; ++i)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			EXPECT_EQ(count_containing(logs, failed), reader.cut ? 1U : 0U);
			EXPECT_EQ(count_containing(logs, "not done by its deadline"), reader.cut ? 1U : 0U);
			EXPECT_EQ(read > LARGE_REPLY, !reader.cut) << read << " bytes";
			EXPECT_GE(moved_at_end, reader.cut ? deadline : 0) << "the stream ended, and not before the deadline";
			logs.clear();
		}
}

// A browser's streams and requests in progress are bounded by their own
// slots; only connections whose header is still unread count against the
// address's share, so the next request is answered rather than reset.
TEST_F(WebServer, ConnectionsBeingServedLeaveTheAddressItsShareOfUnreadHeaders)
{
	qarn_event_clients &clients = server->get_event_clients();
	std::vector<unique_fd> streams;
	for (size_t i = 0; i < qarn_event_clients::MAX_CLIENTS; ++i)
		streams.push_back(open_event_stream());
	for (int i = 0; i < 2000 && clients.client_count() < qarn_event_clients::MAX_CLIENTS; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(clients.client_count(), qarn_event_clients::MAX_CLIENTS);
	const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/hold'";
	std::vector<std::future<std::string>> waiting;
	for (size_t i = 0; i < qarn_webserver::REQUESTS_PER_ADDRESS; ++i)
		waiting.push_back(std::async(std::launch::async, [url] {
			return command_output("curl -s -m 15 -o /dev/null -w '%{http_code}' " + url);
		}));
	for (int i = 0; i < 2000 && held.size() < qarn_webserver::REQUESTS_PER_ADDRESS; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	ASSERT_EQ(held.size(), qarn_webserver::REQUESTS_PER_ADDRESS);
	EXPECT_EQ(curl("/hello.json").status, 503) << "refused by the request slots, not reset";
	for (const auto &request : held)
		EXPECT_FALSE(request->buffer_reply(200, "ok", "text/plain"));
	for (auto &reply : waiting)
		EXPECT_EQ(run_loop_until(reply), "200");
}

TEST_F(WebServer, WithAnAccessCodeEveryRequestNeedsDigestCredentials)
{
	{
		const std::lock_guard lock(zone->mutex);
		zone->remote_access_code = "4711";
	}
	EXPECT_EQ(curl("/hello.json").status, 401);
	EXPECT_EQ(curl("/hello.json", "--digest -u technician:4712").status, 401);
	EXPECT_EQ(curl("/hello.json", "--basic -u technician:4711").status, 401);
	const std::string verbose = run_with_loop("curl -s -v -m 10 -o /dev/null --digest -u technician:4711 "
						  "'http://127.0.0.1:" + std::to_string(port) + "/hello.json' 2>&1");
	EXPECT_NE(verbose.find("< HTTP/1.1 200"), std::string::npos) << verbose;
	const size_t sent = verbose.rfind("> Authorization: ");
	ASSERT_NE(sent, std::string::npos) << verbose;
	const std::string answer = verbose.substr(sent + 2, verbose.find('\r', sent) - sent - 2);
	EXPECT_EQ(curl("/hello.json", "-H '" + answer + "'").status, 401) << "a sniffed answer is no key";
	EXPECT_EQ(curl("/nothing.json", "--digest -u technician:4711").status, 404);
	{
		const std::lock_guard lock(zone->mutex);
		zone->remote_access_code.clear();
	}
	EXPECT_EQ(curl("/hello.json").status, 200);
}

// A technician's browser that knows the code, speaking raw HTTP: the
// answers it sends are what a sniffer on the shop's LAN sees.
class WebServerDigest : public WebServer {
protected:
	static constexpr const char *CODE = "4711";
	static constexpr const char *CNONCE = "0a4f113b";

	void SetUp() override
	{
		WebServer::SetUp();
		server->register_handler({"^/cmd.json$",
					  [this](const std::shared_ptr<qarn_request_context> &r) {
						  const std::string *action = r->find_param("action");
						  actions.push_back(action != nullptr ? *action : "");
						  return r->json_reply(200, nullptr);
					  },
					  web_access::CHANGES_STATE});
		const std::lock_guard lock(zone->mutex);
		zone->remote_access_code = CODE;
	}

	// The nonce of a new challenge.
	std::string challenge()
	{
		const std::string reply = raw_exchange("GET /hello.json HTTP/1.1\r\nHost: x\r\n\r\n");
		const size_t at = reply.find("nonce=\"");
		EXPECT_NE(at, std::string::npos) << reply;
		return at == std::string::npos ? "" : reply.substr(at + 7, reply.find('"', at + 7) - at - 7);
	}
	// The Authorization value a browser sends for method and uri.
	static std::string answer(const std::string &nonce, const std::string &nc, const std::string &method,
				  const std::string &uri, const std::string &code = CODE)
	{
		digest_answer a;
		a.nonce = nonce;
		a.nc = nc;
		a.cnonce = CNONCE;
		a.qop = "auth";
		a.uri = uri;
		const std::string response = digest_response(md5_hex("technician:vantrel:" + code), method, a);
		return "Digest username=\"technician\", realm=\"vantrel\", nonce=\"" + nonce + "\", uri=\"" + uri +
		       "\", algorithm=MD5, response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"" + CNONCE + "\"";
	}
	struct exchange {
		int status = 0;
		std::string reply;
	};
	// One request with the given Authorization value; a body goes as a
	// form with the page's token.
	exchange send(const std::string &method, const std::string &uri, const std::string &authorization,
		      const std::string &body = "")
	{
		std::string request = method + " " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + "\r\n";
		if (method == "POST")
			request += "Content-Type: application/x-www-form-urlencoded\r\nX-Qarn-Token: " +
				   server->get_request_token() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
		exchange out;
		out.reply = raw_exchange(request + "\r\n" + body);
		out.status = out.reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(out.reply.c_str() + 9) : 0;
		return out;
	}
	// A GET of "/count" from a loopback address of its own, without the loop:
	// the server answers a refusal on its own threads.
	exchange get_from(const char *address, const std::string &authorization) const
	{
		exchange out;
		const unique_fd fd = connect_from(address);
		if (!fd.is_valid())
			return out;
		out.reply = exchange_on(fd, "GET /count HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + "\r\n\r\n");
		out.status = out.reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(out.reply.c_str() + 9) : 0;
		return out;
	}
	// What the routes ran so far.
	size_t runs() const { return static_cast<size_t>(reads) + actions.size(); }

	std::vector<std::string> actions;
};

TEST_F(WebServerDigest, SniffedAnswersOpenNothingMore)
{
	struct sniffed {
		std::string nonce;
		std::string authorization;
	};
	const struct {
		const char *name;
		const char *method;
		const char *uri;
		const char *body;
		// The request the attacker makes of what was sniffed.
		std::function<exchange(const sniffed &)> replay;
		bool stale;
	} cases[] = {
		{"the same answer again", "GET", "/count", "",
		 [this](const sniffed &s) { return send("GET", "/count", s.authorization); }, true},
		{"an added field that hides a higher count in escaped quotes", "GET", "/count", "",
		 [this](const sniffed &s) {
			 return send("GET", "/count", s.authorization + ", opaque=\"x\\\", nc=00001000, y=\\\"z\"");
		 },
		 true},
		{"a second count", "GET", "/count", "",
		 [this](const sniffed &s) { return send("GET", "/count", s.authorization + ", NC=00001000"); },
		 false},
		{"an unused answer made for another address", "GET", "/hello.json", "",
		 [this](const sniffed &s) {
			 return send("GET", "/count", answer(s.nonce, "00000002", "GET", "/hello.json"));
		 },
		 false},
		{"another body on the command endpoint, its count hidden in an added field", "POST", "/cmd.json",
		 "action=pause",
		 [this](const sniffed &s) {
			 return send("POST", "/cmd.json", s.authorization + ", opaque=\"x\\\", nc=00000009, y=\\\"z\"",
				     "action=reset_device");
		 },
		 true},
		{"the same answer after more newer nonces than are kept", "GET", "/count", "",
		 [this](const sniffed &s) {
			 for (size_t i = 0; i <= digest_nonces::MAX_NONCES; ++i)
				 EXPECT_EQ(send("GET", "/hello.json", answer(challenge(), "00000001", "GET", "/hello.json")).status,
					   200);
			 return send("GET", "/count", s.authorization);
		 },
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sniffed s;
		s.nonce = challenge();
		s.authorization = answer(s.nonce, "00000001", c.method, c.uri);
		ASSERT_EQ(send(c.method, c.uri, s.authorization, c.body).status, 200);
		const size_t ran = runs();
		const exchange replayed = c.replay(s);
		EXPECT_EQ(replayed.status, 401) << replayed.reply;
		EXPECT_EQ(replayed.reply.find("stale=true") != std::string::npos, c.stale) << replayed.reply;
		EXPECT_EQ(runs(), ran);
	}
	EXPECT_EQ(actions, (std::vector<std::string>{"pause"}));
	// The address check is what refused the unused answer.
	const std::string nonce = challenge();
	EXPECT_EQ(send("GET", "/count", answer(nonce, "00000001", "GET", "/hello.json")).status, 401);
	EXPECT_EQ(send("GET", "/hello.json", answer(nonce, "00000001", "GET", "/hello.json")).status, 200);
}

// A guessing run from several addresses at once: past a few wrong answers
// the rest are held back unchecked, each address is named in one warning,
// and the right code waits out the delay with everyone's before it opens.
// Only an address with a wrong answer checked is warned of: each guesser's
// first answer is refused before any guesser sends more, however late the
// threads start (under emulation one may start after the others' run).
TEST_F(WebServerDigest, AGuessingRunIsHeldBackAndLoggedAndTheRightCodeWaitsForTheDelay)
{
	const held_clocks held;
	captured_log log;
	const char *const guessers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
	constexpr int TRIES = 250;
	std::latch first_refused(std::size(guessers));
	auto run = std::async(std::launch::async, [&] {
		std::vector<std::future<int>> each;
		for (size_t g = 0; g < std::size(guessers); ++g)
			each.push_back(std::async(std::launch::async, [&, g] {
				int refused = 0;
				for (int i = 0; i < TRIES; ++i) {
					if (i == 1)
						first_refused.arrive_and_wait();
					const std::string code = fmt::format("{:04}", static_cast<int>(g) * TRIES + i);
					refused += get_from(guessers[g], answer("n", "00000001", "GET", "/count", code)).status == 401;
				}
				return refused;
			}));
		int refused = 0;
		for (auto &f : each)
			refused += f.get();
		return refused;
	});
	EXPECT_EQ(run_loop_until(run), static_cast<int>(std::size(guessers)) * TRIES);
	const auto checked = [&log] {
		const std::vector<std::string> texts = log.texts(LOG_WEBSERVER, log_severity::INFO);
		return std::count_if(texts.begin(), texts.end(),
				     [](const std::string &t) { return t.find("a wrong password") != std::string::npos; });
	};
	const auto wrong = checked();
	EXPECT_GE(wrong, 1);
	EXPECT_LE(wrong, qarn_answer_limiter::FREE_OVERALL + 1) << "held back unchecked past the allowance";
	const std::vector<std::string> warnings = log.texts(LOG_WEBSERVER, log_severity::WARN);
	EXPECT_EQ(warnings.size(), std::size(guessers)) << testing::PrintToString(warnings);
	for (const char *address : guessers)
		EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
					[address](const std::string &w) {
						return w.find(std::string("guessed from ") + address + ":") != std::string::npos;
					}),
			  1)
			<< address;

	// The right code at once from an address new to the server.
	const std::string right = answer(challenge(), "00000001", "GET", "/count");
	auto early = std::async(std::launch::async, [&] { return get_from("127.0.0.9", right); });
	const exchange held_back = run_loop_until(early);
	EXPECT_EQ(held_back.status, 401) << held_back.reply;
	EXPECT_EQ(held_back.reply.find("stale=true"), std::string::npos) << "unchecked, so not known right";
	EXPECT_EQ(checked(), wrong);
	EXPECT_EQ(runs(), 0u);

	advance_clocks(qarn_answer_limiter::MAX_DELAY);
	auto late = std::async(std::launch::async, [&] { return get_from("127.0.0.9", right); });
	EXPECT_EQ(run_loop_until(late).status, 200);
	EXPECT_EQ(runs(), 1u);
}

// A browser answers its parallel requests (fonts, the event stream) in the
// order they finish, not the order of their counts.
TEST_F(WebServerDigest, CountsPassOutOfOrderOnceWithinTheWindow)
{
	const std::string nonce = challenge();
	const struct {
		const char *nc;
		int status;
	} steps[] = {
		{"00000002", 200}, {"00000001", 200}, {"00000001", 401}, {"00000003", 200}, {"00000046", 200},
		{"00000008", 200}, {"00000046", 401}, {"00000006", 401}, {"00000007", 200}, {"00000000", 401},
	};
	for (const auto &step : steps)
		EXPECT_EQ(send("GET", "/count", answer(nonce, step.nc, "GET", "/count")).status, step.status) << step.nc;
}

// Chromium behind the code: the page's parallel requests finish out of
// order of their counts, and the browser asks for the password once.
TEST_F(WebServerDigest, ABrowsersParallelRequestsNeedOnePasswordDialog)
{
	if (find_program("chromium").empty())
		GTEST_SKIP() << "chromium is not installed";
	server->register_handler({"^/parallel.html$", [](const std::shared_ptr<qarn_request_context> &r) {
					  return r->buffer_reply(
						  200,
						  "<html><head><title>loading</title></head><body><script>"
						  "const all = path => Promise.all([...Array(40).keys()].map("
						  "i => fetch(path + '?i=' + i).then(r => r.status)));"
						  "all('/count').then(a => all('/hello.json').then(b => {"
						  "const s = a.concat(b); document.title = 'done ' + "
						  "(s.every(x => x === 200) ? 'all 200' : s.join(','));}));"
						  "</script></body></html>",
						  "text/html");
				  }});
	const std::string script = std::string(VANTREL_TEST_SOURCE_DIR) + "/qarn/webserver/digest_browser.py";
	const std::string out = run_with_loop("/usr/bin/python3 " + script + " 'http://127.0.0.1:" + std::to_string(port) +
					      "/parallel.html' technician " + CODE + " 60 2>&1");
	EXPECT_NE(out.find("title: done all 200\n"), std::string::npos) << out;
	EXPECT_NE(out.find("asked: 1\n"), std::string::npos) << out;
	EXPECT_EQ(reads, 40);
}

// Folders of that name made before this program started are other runs'
// (a crashed one keeps its folder), not this server's.
const auto program_start = std::filesystem::file_time_type::clock::now();

TEST_F(WebServerDigest, NothingOfTheCodeIsWrittenToDisk)
{
	const std::string ha1 = md5_hex(std::string("technician:vantrel:") + CODE);
	EXPECT_EQ(send("GET", "/count", answer(challenge(), "00000001", "GET", "/count")).status, 200);
	std::vector<std::string> holding;
	const auto search = [&](const std::filesystem::path &root) {
		std::error_code ec;
		for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
		     !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
			if (it->is_regular_file(ec) && read_text(it->path().string()).find(ha1) != std::string::npos)
				holding.push_back(it->path().string());
	};
	search(dir);
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(ec), ec))
		if (entry.path().filename().string().rfind("vantrel-web-", 0) == 0 &&
		    std::filesystem::last_write_time(entry.path(), ec) >= program_start)
			search(entry.path());
	EXPECT_EQ(holding, std::vector<std::string>{});
}

TEST_F(WebServer, ListensOnThePortTheKernelChoseAndSaysWhichInItsLog)
{
	// The fixture's setting is 0.
	ASSERT_NE(port, 0);
	EXPECT_TRUE(listening(port));
	captured_log log;
	server->stop();
	EXPECT_EQ(server->port(), 0);
	server->start();
	ASSERT_TRUE(server->is_running());
	std::string launched;
	for (const std::string &text : log.texts(LOG_CORVO, log_severity::NOTICE))
		launched += text + "\n";
	port = server->port();
	EXPECT_NE(port, 0);
	EXPECT_EQ(launched_web_port(launched), port) << launched;
	EXPECT_TRUE(listening(port));
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, FollowsTheSettingAndItsPort)
{
	const int first = port;
	EXPECT_TRUE(listening(first));
	const int next = unclaimed_port(0);
	app->get_config().set_int(config_level::RUNTIME, next, "webserver_port", nullptr);
	ASSERT_FALSE(app->fire_event({CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"webserver_port"}}));
	drain();
	EXPECT_EQ(curl("/hello.json").status, 200) << "the port changes at the next start only";
	EXPECT_EQ(server->port(), first);
	app->get_config().set_bool(config_level::RUNTIME, false, "webserver", nullptr);
	ASSERT_FALSE(app->fire_event({CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"webserver"}}));
	drain();
	EXPECT_FALSE(server->is_running());
	EXPECT_FALSE(listening(first)) << "off closes the port";
	app->get_config().set_bool(config_level::RUNTIME, true, "webserver", nullptr);
	ASSERT_FALSE(app->fire_event({CONFIG_CHANGED, 0, QARN_FFL, qarn_event_config_key{"webserver"}}));
	drain();
	ASSERT_TRUE(server->is_running());
	port = server->port();
	EXPECT_EQ(port, next);
	EXPECT_TRUE(listening(port));
	EXPECT_FALSE(listening(first));
	EXPECT_EQ(curl("/hello.json").status, 200);
}

TEST_F(WebServer, APortTakenIsRetriedFromATimerWithoutBlockingTheLoop)
{
	server->stop();
	// The kernel's choice, held all along on every address, as the server
	// binds it.
	const unique_fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	const int taken = bind_any_port(holder.get(), INADDR_ANY);
	ASSERT_NE(taken, 0);
	ASSERT_EQ(::listen(holder.get(), 1), 0);
	app->get_config().set_int(config_level::RUNTIME, taken, "webserver_port", nullptr);
	captured_log log;
	const auto failures = [&log] {
		int n = 0;
		for (const std::string &text : log.texts(LOG_CORVO, log_severity::ERROR))
			n += text.find("Failed to launch webserver") != std::string::npos ? 1 : 0;
		return n;
	};
	server->set_timing({50 * NS_PER_MS, 20 * NS_PER_SEC});
	server->start();
	int loop_turns = 0;
	for (int i = 0; i < 400 && failures() < 4; ++i, ++loop_turns)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	EXPECT_EQ(failures(), 4);
	EXPECT_GT(loop_turns, 4) << "the loop ran between the attempts";
	for (int i = 0; i < 40; ++i)
		(void)app->get_loop().run_for(5 * NS_PER_MS);
	EXPECT_EQ(failures(), 4);
	EXPECT_FALSE(server->is_running());
}

} // namespace
} // namespace qarn::test
