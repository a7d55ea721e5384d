// Known secrets in the configuration, in a request's header, in a reply and
// in a token registered by its owner go through a whole application with
// every handler on: none of the outputs (console, gzip file, system log,
// breadcrumbs) may hold any of them, while each output still has the
// records themselves.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/health/crash_reporter.h"
#include "qarn/log_handlers/file_log.h"
#include "qarn/log_handlers/log_handler_module.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/log/log_secrets.h"
#include "qarn/log_handlers/sentry_log_handler.h"
#include "qarn/log/json_log.h"
#include "qarn/session/session.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
// The system log's facility macro would hide the log tag of the same name.
#undef LOG_AUTH
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>

namespace qarn {
namespace {

namespace fs = std::filesystem;

const std::string config_password = "Pa55word-in-config";
const std::string pair_key = "pair-key-0123456789";
const std::string access_token =
	"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJkZXZpY2UtMSIsImlhdCI6MTcwMDAwMDAwMH0.c2lnbmF0dXJlLWJ5dGVz";
const std::string refresh_token = "opaque-refresh-7f3a9c";
const std::string proxy_password = "pr0xy-pass";

std::string read_all(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string gunzip_file(const fs::path &path)
{
	std::string out;
	gzFile in = gzopen(path.c_str(), "rb");
	if (in == nullptr)
		return out;
	char buffer[8192];
	for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;)
		out.append(buffer, static_cast<size_t>(n));
	gzclose(in);
	return out;
}

// A socket of our own at /dev/log in a private mount namespace; -1 when
// this machine does not allow one.
int private_syslog_socket()
{
	closelog();
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
		return -1;
	const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::strcpy(addr.sun_path, "/dev/log");
	if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		return -1;
	return sock;
}

// Runs in a child process: the whole application, then every output into
// files under out.
void run_player(const fs::path &out)
{
	const int syslog_sock = private_syslog_socket();
	std::ofstream(out / "syslog_available") << (syslog_sock >= 0 ? "yes" : "no");
	// Read as it comes, as a system log daemon does: a full socket would
	// block the log thread's next syslog call.
	std::atomic<bool> stop{false};
	std::string syslog_lines;
	std::thread syslog_reader;
	if (syslog_sock >= 0) {
		const timeval slice{0, 100000};
		setsockopt(syslog_sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
		syslog_reader = std::thread([&] {
			char buffer[8192];
			for (;;) {
				const ssize_t n = recv(syslog_sock, buffer, sizeof buffer, 0);
				if (n > 0)
					syslog_lines += std::string(buffer, static_cast<size_t>(n)) + '\n';
				else if (stop.load())
					return;
			}
		});
	}
	// The console writes to standard output.
	const int console = open((out / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	dup2(console, STDOUT_FILENO);

	qarn_application_setup setup;
	qarn_register(setup.modules, session_module_descriptor);
	qarn_register(setup.modules, log_module_descriptor);
	qarn_register(setup.modules, file_log_module_descriptor);
	if (syslog_sock >= 0)
		qarn_register(setup.modules, syslog_log_module_descriptor);
	qarn_register(setup.modules, sentry_log_module_descriptor);
	{
		// This thread runs the modules' hooks, as the application thread does.
		const thread_role_scope app_thread{thread_role::APPLICATION};
		auto app = new_application(setup);
		qarn_config &config = app->get_config();
		config.set_string(config_level::FILE, config_password, "qarn_password", nullptr);
		config.set_string(config_level::DEVICE, pair_key, "soft_pair_key", nullptr);
		config.set_string(config_level::RUNTIME, (out / "logs").string(), "log_dir", nullptr);
		config.set_string(config_level::RUNTIME, (out / "cache").string(), "diskcache_dir", nullptr);
		for (const char *handler : {"console", "file", "syslog", "sentry_log"})
			for (const char *tag : {"corvo", "http", "auth", "request"})
				config.set_string(config_level::RUNTIME, "debug", "logfilter", handler, tag, nullptr);
		for (const auto &module : app->get_modules())
			if (module)
				(void)app->init_module(module.get());
		// The owner of a token registers it, as the authentication module must.
		set_log_secrets("auth", {refresh_token});

		QARN_LOG(LOG_CORVO, log_severity::NOTICE)
			.append_cstr("settings: password '")
			.append_kv({"qarn_password", config.get_string("qarn_password", nullptr)})
			.append_cstr("' pairing key ")
			.append_string(config.get_string("soft_pair_key", nullptr));
		QARN_LOG(LOG_REQUEST, log_severity::DEBUG)
			.append_cstr("request headers: ")
			.append_string("Authorization: Bearer " + access_token + "\r\nX-API-Version: 11");
		QARN_LOG(LOG_HTTP, log_severity::INFO)
			.append_cstr("connecting through ")
			.append_kv({"proxy", "http://user:" + proxy_password + "@proxy.local:3128"});
		json_parse_error{"unexpected end",
				 R"({"access_token":")" + access_token + R"(","refresh_token":")" + refresh_token +
					 R"(","password":")" + config_password,
				 QARN_FFL}
			.log(LOG_AUTH);
		QARN_LOG(LOG_AUTH, log_severity::WARN)
			.append_cstr("renewal failed: ")
			.append_ret(QARN_RET(FAIL_AUTH, "refresh with %s refused", refresh_token));
		QARN_LOG(LOG_CORVO, log_severity::NOTICE).append_cstr("end of secrets");

		// Delivered to every handler before they go: nothing is left unread,
		// and a registration waits for the delivery in progress.
		auto &log_module = *app->find<qarn_log_module>();
		while (log_module.get_log_buffer().get_unread_count() > 0)
			qarn_sleep(NS_PER_MS);
		sentry_log_handler sync;
		log_module.add_log_handler(&sync);
		log_module.remove_log_handler(&sync);

		for (auto it = app->get_modules().rbegin(); it != app->get_modules().rend(); ++it)
			if (*it && (*it)->id != MODULE_LOG)
				(void)(*it)->qarn_shutdown(app.get());
		// The file handler is gone; the log thread drains into the others.
	}
	std::fflush(stdout);

	std::ofstream crumbs(out / "breadcrumbs.txt");
	for (const crash_breadcrumb &crumb : qarn_sentry_get_breadcrumbs())
		crumbs << crumb.category << ' ' << crumb.level << ' ' << crumb.message << '\n';
	crumbs.close();
	if (syslog_reader.joinable()) {
		stop = true;
		syslog_reader.join();
		std::ofstream(out / "syslog.txt") << syslog_lines;
	}
}

TEST(SecretOutputs, NoHandlerWritesAKnownSecret)
{
	std::string pattern = (fs::temp_directory_path() / "qarn_secrets_XXXXXX").string();
	ASSERT_NE(mkdtemp(pattern.data()), nullptr);
	const fs::path out = pattern;

	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		run_player(out);
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	std::vector<std::pair<std::string, std::string>> outputs = {
		{"console", read_all(out / "console.txt")},
		{"breadcrumbs", read_all(out / "breadcrumbs.txt")},
	};
	std::string files;
	for (const auto &entry : fs::directory_iterator(out / "logs"))
		files += gunzip_file(entry.path());
	outputs.emplace_back("file", files);
	if (read_all(out / "syslog_available") == "yes")
		outputs.emplace_back("syslog", read_all(out / "syslog.txt"));
	else
		ADD_FAILURE() << "no private /dev/log: the system log output was not checked";

	const std::string secrets[] = {config_password, pair_key, access_token, refresh_token, proxy_password,
				       access_token.substr(0, 20), access_token.substr(40)};
	for (const auto &[name, text] : outputs) {
		SCOPED_TRACE(name);
		// The records are there, masked.
		EXPECT_NE(text.find("settings: password '[REDACTED]' pairing key [REDACTED]"), std::string::npos) << text;
		EXPECT_NE(text.find("Authorization: Bearer [REDACTED]"), std::string::npos) << text;
		EXPECT_NE(text.find("http://user:[REDACTED]@proxy.local:3128"), std::string::npos) << text;
		EXPECT_NE(text.find(R"(Raw JSON: {"access_token":"[REDACTED]","refresh_token":"[REDACTED]")"),
			  std::string::npos)
			<< text;
		EXPECT_NE(text.find("refresh with [REDACTED] refused"), std::string::npos) << text;
		EXPECT_NE(text.find("end of secrets"), std::string::npos) << text;
		for (const std::string &secret : secrets)
			EXPECT_EQ(text.find(secret), std::string::npos) << secret;
	}
	if (!HasFailure())
		fs::remove_all(out);
}

} // namespace
} // namespace qarn
