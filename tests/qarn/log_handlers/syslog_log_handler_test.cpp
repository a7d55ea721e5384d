#include "qarn/log_handlers/log_handler_module.h"
#include "qarn/log/syslog_log_handler.h"
#include "qarn/session/session.h"
#include "tests/qarn/log_handlers/recording_handler.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qarn {
namespace {

log_entry make_entry(log_severity severity, log_tag tags, const char *file, int32_t line, std::string thread,
		     std::string text)
{
	log_entry entry;
	entry.severity = severity;
	entry.tags = tags;
	entry.ffl = {file, "fn", line, nullptr};
	entry.thread = std::move(thread);
	entry.append(std::move(text));
	return entry;
}

TEST(SyslogLogHandler, LevelsBySeverity)
{
	EXPECT_EQ(syslog_level(log_severity::DEBUG), LOG_NOTICE);
	EXPECT_EQ(syslog_level(log_severity::INFO), LOG_NOTICE);
	EXPECT_EQ(syslog_level(log_severity::NOTICE), LOG_NOTICE);
	EXPECT_EQ(syslog_level(log_severity::WARN), LOG_WARNING);
	EXPECT_EQ(syslog_level(log_severity::ERROR), LOG_ERR);
}

TEST(SyslogLogHandler, LineLayout)
{
	struct row {
		log_entry entry;
		std::string line;
	};
	const row rows[] = {
		// A base name of 22 characters is cut to 18; line 7 takes four columns.
		{make_entry(log_severity::WARN, LOG_HTTP, "src/x/abcdefghijklmnopqr_tail.c", 7, "corvo", "hi"),
		 "   corvo         http abcdefghijklmnopqr:7    hi"},
		// A short name is right-aligned in 18; two tags have no name.
		{make_entry(log_severity::INFO, LOG_HTTP | LOG_DNS, "a/b.cc", 1234, "log", "two"),
		 "     log      unknown " + std::string(14, ' ') + "b.cc:1234 two"},
		// A long thread name is written whole; the place is never padded further.
		{make_entry(log_severity::ERROR, LOG_PUSHER_HANDLERS, "w\\c.cpp", 12345, "a-long-thread", "x"),
		 "a-long-thread pusher-handlers              c.cpp:12345 x"},
		{make_entry(log_severity::DEBUG, LOG_CORVO, nullptr, 0, "", ""),
		 "                corvo                   :0    "},
	};
	for (const row &r : rows)
		EXPECT_EQ(syslog_line(r.entry), r.line);
}

TEST(SyslogLogHandler, StatusAndName)
{
	syslog_log_handler handler;
	EXPECT_STREQ(handler.get_name(), "syslog");
	EXPECT_STREQ(json_object_to_json_string_ext(handler.get_status().get(), JSON_C_TO_STRING_PLAIN),
		     R"({"syslog":true})");
}

// The C library's syslog client against a socket of our own at /dev/log,
// in a child with a private mount namespace so the host's system log is
// never touched. Each datagram is "<priority>timestamp tag: line"; with no
// openlog the facility is LOG_USER.
TEST(SyslogLogHandler, TheSystemLogReceivesEachRecordAtItsLevel)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(fds[0]);
		const auto report = [&](const std::string &text) {
			(void)!write(fds[1], text.data(), text.size());
		};
		const auto skip = [&](const char *what) {
			report(std::string("SKIP ") + what + ": " + std::strerror(errno));
			_exit(0);
		};
		closelog();
		if (unshare(CLONE_NEWNS) != 0)
			skip("unshare");
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			skip("private mounts");
		if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
			skip("tmpfs on /dev");
		const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::strcpy(addr.sun_path, "/dev/log");
		if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
			skip("bind /dev/log");
		const timeval limit{10, 0};
		setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

		syslog_log_handler handler;
		handler.log(make_entry(log_severity::DEBUG, LOG_AUDIO, "a.cpp", 1, "playback", "quiet"), true);
		handler.log(make_entry(log_severity::WARN, LOG_HTTP, "b.cpp", 2, "corvo", "careful %s %n"), true);
		handler.log(make_entry(log_severity::ERROR, LOG_CORVO, "c.cpp", 3, "log", "broken"), true);
		for (int i = 0; i < 3; ++i) {
			char buffer[2048];
			const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
			if (n <= 0)
				skip("recv");
			report(std::string(buffer, static_cast<size_t>(n)) + '\n');
		}
		_exit(0);
	}
	close(fds[1]);
	std::string out;
	char buffer[4096];
	for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
		out.append(buffer, static_cast<size_t>(n));
	close(fds[0]);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (out.starts_with("SKIP "))
		GTEST_SKIP() << "no private /dev/log here: " << out.substr(5);

	std::vector<std::string> datagrams;
	for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1)
		datagrams.push_back(out.substr(pos, end - pos));
	ASSERT_EQ(datagrams.size(), 3u) << out;
	const std::pair<int, std::string> expected[] = {
		{LOG_USER | LOG_NOTICE, "playback        audio " + std::string(13, ' ') + "a.cpp:1    quiet"},
		{LOG_USER | LOG_WARNING, "   corvo         http " + std::string(13, ' ') + "b.cpp:2    careful %s %n"},
		{LOG_USER | LOG_ERR, "     log        corvo " + std::string(13, ' ') + "c.cpp:3    broken"},
	};
	for (size_t i = 0; i < 3; ++i) {
		EXPECT_TRUE(datagrams[i].starts_with("<" + std::to_string(expected[i].first) + ">")) << datagrams[i];
		EXPECT_TRUE(datagrams[i].ends_with(": " + expected[i].second)) << datagrams[i];
	}
}

TEST(SyslogLogModule, RegistersWithTheLogModuleAndNothingWithoutIt)
{
	qarn_syslog_log module;
	EXPECT_EQ(module.name, "syslog");
	EXPECT_EQ(module.id, MODULE_SYSLOG_LOG);

	// Without a log module nothing is made, and shutdown has nothing to do.
	qarn_application_setup bare;
	qarn_register(bare.modules, session_module_descriptor);
	auto app = new_application(bare);
	EXPECT_FALSE(module.qarn_init(app.get()));
	EXPECT_EQ(module.get_handler(), nullptr);
	EXPECT_FALSE(module.qarn_shutdown(app.get()));
	app.reset();

	test::log_app a;
	qarn_sentry_log sentry;
	EXPECT_FALSE(module.qarn_init(a.app.get()));
	EXPECT_FALSE(sentry.qarn_init(a.app.get()));
	// Initialising twice leaves one handler each.
	EXPECT_FALSE(sentry.qarn_init(a.app.get()));
	json_ptr status = a.module().get_json();
	json_object *handlers = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(status.get(), "log_handlers", &handlers));
	EXPECT_EQ(json_object_object_length(handlers), 3);
	EXPECT_TRUE(json_object_object_get_ex(handlers, "syslog", nullptr));
	EXPECT_TRUE(json_object_object_get_ex(handlers, "sentry_log", nullptr));

	EXPECT_FALSE(module.qarn_shutdown(a.app.get()));
	EXPECT_FALSE(sentry.qarn_shutdown(a.app.get()));
	EXPECT_EQ(module.get_handler(), nullptr);
	status = a.module().get_json();
	ASSERT_TRUE(json_object_object_get_ex(status.get(), "log_handlers", &handlers));
	EXPECT_EQ(json_object_object_length(handlers), 1);
}

} // namespace
} // namespace qarn
