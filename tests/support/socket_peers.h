#pragma once

// Real peers for socket tests and benchmarks, all on loopback: a scratch
// directory, child processes (openssl s_server, tinyproxy, socat) that die
// with the test, and a test CA with the certificates the TLS cases need.

#include "util/clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {

class scratch_dir {
public:
	scratch_dir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-sockets-XXXXXX").string();
		if (mkdtemp(pattern.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = pattern;
	}
	~scratch_dir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;

	const std::filesystem::path &path() const noexcept { return path_; }
	std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
	std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

inline void write_text(const std::filesystem::path &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command in dir, its output discarded; true on exit status 0.
inline bool run_shell(const std::filesystem::path &dir, const std::string &command)
{
	const std::string line = "cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1";
	return std::system(line.c_str()) == 0;
}

inline std::string find_program(const std::string &name)
{
	const char *path = std::getenv("PATH");
	std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
	for (std::string dir; std::getline(dirs, dir, ':');) {
		const std::filesystem::path candidate = std::filesystem::path(dir) / name;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate.string();
	}
	return {};
}

// A bound in real time: the tests' waits for their peers must end even while
// a test holds the player's clocks, which steady_now() follows.
class real_deadline {
public:
	explicit real_deadline(duration_ns bound)
		: end_(std::chrono::steady_clock::now() + std::chrono::nanoseconds(bound))
	{
	}
	bool passed() const noexcept { return std::chrono::steady_clock::now() >= end_; }

private:
	std::chrono::steady_clock::time_point end_;
};

// A child with its output in a file; it is killed when the test process dies
// and terminated and reaped when this object goes.
class child_process {
public:
	child_process(const std::vector<std::string> &argv, std::filesystem::path output,
		      const std::filesystem::path &dir)
		: output_(std::move(output))
	{
		const std::string program = find_program(argv.at(0));
		if (program.empty())
			throw std::runtime_error(argv[0] + " is not installed");
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
		pid_ = fork();
		if (pid_ == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (chdir(dir.c_str()) != 0)
				_exit(126);
			dup2(in, 0);
			dup2(out, 1);
			dup2(out, 2);
			execv(program.c_str(), args.data());
			_exit(127);
		}
		close(out);
		close(in);
		if (pid_ < 0)
			throw std::runtime_error("fork failed");
	}
	~child_process()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	child_process(const child_process &) = delete;
	child_process &operator=(const child_process &) = delete;

	pid_t pid() const noexcept { return pid_; }
	void signal(int sig) const { kill(pid_, sig); }
	std::string output() const { return read_text(output_); }

	// The first of texts the output holds, once one of them is there; empty
	// when none came within the bound, which only keeps a peer that never
	// starts from hanging the test: a Python server behind a version shim
	// can take seconds on a busy machine.
	std::string wait_for_one_of(const std::vector<std::string> &texts, duration_ns bound = 60 * NS_PER_SEC) const
	{
		const real_deadline give_up(bound);
		while (!give_up.passed()) {
			const std::string out = output();
			for (const std::string &text : texts)
				if (out.find(text) != std::string::npos)
					return text;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return {};
	}
	bool wait_for_output(const std::string &text, duration_ns bound = 60 * NS_PER_SEC) const
	{
		return !wait_for_one_of({text}, bound).empty();
	}

private:
	std::filesystem::path output_;
	pid_t pid_ = -1;
};

// The port a server announced once it listens, the number after the first
// marker in its output ("PORT n" of the tests' own servers); 0 when it never did.
inline int announced_port(const child_process &server, const std::string &marker = "PORT ")
{
	if (!server.wait_for_output(marker))
		return 0;
	const std::string out = server.output();
	return std::atoi(out.c_str() + out.find(marker) + marker.size());
}

// Binds fd to a port of the kernel's choice on address (host order), which
// stays fd's while it is open: a socket that never listens refuses every
// connection to it. The port; 0 when it could not be bound.
inline int bind_any_port(int fd, uint32_t address = INADDR_LOOPBACK)
{
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(address);
	socklen_t len = sizeof(addr);
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
		return 0;
	return ntohs(addr.sin_port);
}

// For a server that cannot listen on port 0 and say which port it got: a
// port below the kernel's range of ephemeral ports
// (/proc/sys/net/ipv4/ip_local_port_range), which no connection takes for
// its own end, and that nothing listens on now. Another test may still
// pick it at the same time: a caller whose server finds it taken asks
// again; attempt spreads the picks.
inline int unclaimed_port(int attempt)
{
	int ephemeral_low = 32768;
	std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
	const int band = std::min(8192, ephemeral_low - 1024);
	static const unsigned seed = std::random_device()();
	for (int i = 0; i < band; ++i) {
		const unsigned pick = seed + 7919u * static_cast<unsigned>(attempt) + static_cast<unsigned>(i);
		const int port = ephemeral_low - 1 - static_cast<int>(pick % static_cast<unsigned>(band));
		const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		const int one = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(static_cast<uint16_t>(port));
		const bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
		close(fd);
		if (free)
			return port;
	}
	throw std::runtime_error("no port below the ephemeral range is free");
}

// A test CA and server certificates, all with one P-256 server key.
struct test_pki {
	explicit test_pki(const std::filesystem::path &dir_) : dir(dir_)
	{
		const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
		const bool ok =
			run_shell(dir, "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -days 30 "
				       "-subj '/CN=Vantrel Test CA'") &&
			run_shell(dir, "openssl req -x509 " + ec + " -keyout rogue.key -out rogue.crt -days 30 "
				       "-subj '/CN=Vantrel Test CA'") &&
			run_shell(dir, "openssl req " + ec + " -keyout server.key -out localhost.csr "
				       "-subj /CN=localhost") &&
			run_shell(dir, "openssl req -new -key server.key -out other.csr -subj /CN=wrong.example") &&
			run_shell(dir, "echo subjectAltName=DNS:localhost > localhost.ext && "
				       "echo subjectAltName=DNS:wrong.example > other.ext") &&
			sign("localhost.csr", "localhost.ext", "ca", "30", "good.crt") &&
			sign("other.csr", "other.ext", "ca", "30", "other_host.crt") &&
			sign("localhost.csr", "localhost.ext", "ca", "-1", "expired.crt") &&
			sign("localhost.csr", "localhost.ext", "rogue", "30", "untrusted.crt");
		if (!ok)
			throw std::runtime_error("making the test certificates failed");
	}

	std::string ca_pem() const { return read_text(dir / "ca.crt"); }
	std::string path(const std::string &name) const { return (dir / name).string(); }

	std::filesystem::path dir;

private:
	bool sign(const std::string &csr, const std::string &ext, const std::string &ca,
		  const std::string &days, const std::string &out)
	{
		return run_shell(dir, "openssl x509 -req -in " + csr + " -CA " + ca + ".crt -CAkey " + ca +
					      ".key -CAcreateserial -days " + days + " -extfile " + ext +
					      " -out " + out);
	}
};

// openssl s_server on a free loopback port with the server key.
class tls_server {
public:
	tls_server(const test_pki &pki, const std::string &cert, std::vector<std::string> extra,
		   const std::string &log_name = "s_server.out")
	{
		std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0",
						  "-cert", pki.path(cert), "-key", pki.path("server.key")};
		argv.insert(argv.end(), extra.begin(), extra.end());
		process_ = std::make_unique<child_process>(argv, pki.dir / log_name, pki.dir);
		port_ = announced_port(*process_, "ACCEPT 127.0.0.1:");
		if (port_ == 0)
			throw std::runtime_error("s_server did not start: " + process_->output());
	}

	int port() const noexcept { return port_; }
	child_process &process() { return *process_; }

private:
	std::unique_ptr<child_process> process_;
	int port_ = 0;
};

// tinyproxy on a loopback port; with credentials ("user secret") it asks
// for Basic proxy authentication. It cannot take port 0, so it is given an
// unclaimed one, and the next when another program listens there first.
class tinyproxy_server {
public:
	tinyproxy_server(const std::filesystem::path &dir, const std::string &credentials = {})
	{
		for (int attempt = 0; attempt < 8; ++attempt) {
			port_ = unclaimed_port(attempt);
			const std::filesystem::path name = dir / ("tinyproxy-" + std::to_string(port_));
			std::string text = "Port " + std::to_string(port_) +
					   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n";
			if (!credentials.empty())
				text += "BasicAuth " + credentials + "\n";
			write_text(name.string() + ".conf", text);
			process_ = std::make_unique<child_process>(
				std::vector<std::string>{"tinyproxy", "-d", "-c", name.string() + ".conf"},
				name.string() + ".out", dir);
			const std::string said =
				process_->wait_for_one_of({"Accepting connections", "Could not create listening"});
			if (said == "Accepting connections")
				return;
			if (said.empty())
				break;
		}
		throw std::runtime_error("tinyproxy did not start: " + process_->output());
	}

	int port() const noexcept { return port_; }

private:
	int port_ = 0;
	std::unique_ptr<child_process> process_;
};

// A TLS front (socat) with the "localhost" certificate that passes the
// decrypted stream to a plain port: an "https" proxy when that port is a
// proxy.
class tls_front {
public:
	tls_front(const test_pki &pki, int target_port)
	{
		static std::atomic<int> fronts{0};
		process_ = std::make_unique<child_process>(
			std::vector<std::string>{"socat", "-d", "-d",
						 "OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
							 pki.path("good.crt") + ",key=" + pki.path("server.key"),
						 "TCP:127.0.0.1:" + std::to_string(target_port)},
			pki.dir / ("socat-" + std::to_string(++fronts) + ".out"), pki.dir);
		port_ = announced_port(*process_, "listening on AF=2 127.0.0.1:");
		if (port_ == 0)
			throw std::runtime_error("socat did not start: " + process_->output());
	}

	int port() const noexcept { return port_; }

private:
	std::unique_ptr<child_process> process_;
	int port_ = 0;
};

} // namespace qarn::test
