// Memory while a 1 GiB package is downloaded over loopback HTTPS, unpacked
// as it arrives and verified: the growth of the peak resident size must stay
// a few MiB whatever the package size.
//
// Needs openssl, tar, python3 and about 3 GiB in /tmp. Run by hand:
//   build/release/bench/update-client/bench_update_client_download
#include "download.h"
#include "fixed.h"
#include "header.h"
#include "log.h"
#include "system_info.h"
#include "validate.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <csignal>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Makes a signed package, a small certificate authority and a device-like root directory under
// /tmp, then times the client fetching and checking that package. The fixture is built on the
// first benchmark call and starts a Python HTTPS server as a child process, whose port goes into
// the download URL. Each round downloads, parses the unpacked header, validates the image and
// deletes the work directory. The fixture stops the server and removes its files when the process
// exits.
extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr long long package_image_size = 1LL << 30;

// Wraps the text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &text)
{
	std::string quoted = "'";
	for (char c : text)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return quoted + "'";
}

void must(const std::string &command)
{
	if (std::system(command.c_str()) != 0) {
		fprintf(stderr, "failed: %s\n", command.c_str());
		std::exit(1);
	}
}

void write(const std::string &path, const std::string &text)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path) << text;
}

// On Linux ru_maxrss is a high-water mark in KiB that never falls, and RUSAGE_SELF leaves out the
// server and openssl child processes.
long peak_rss_kib()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

// A test tree, keys, a 1 GiB signed package and the server that offers it.
struct setup {
	std::string dir;
	int port = 0;

	setup()
	{
		char name[] = "/tmp/vorn-bench-XXXXXX";
		dir = mkdtemp(name);
		const std::string q = shell_quote(dir);
		const std::string pkg = dir + "/pkg";
		fs::create_directories(pkg);
		must("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + q + "/sign.key 2>/dev/null");
		must("openssl pkey -in " + q + "/sign.key -pubout -out " + q + "/sign.pub");
		// A sparse file: it reads as 1 GiB of zeros while taking almost no disk blocks until tar
		// writes them out.
		must("truncate -s " + std::to_string(package_image_size) + " " + q + "/pkg/image.bin");
		must("sha256sum " + q + "/pkg/image.bin | cut -c1-64 > " + q + "/image.sha");
		std::string digest;
		std::ifstream(dir + "/image.sha") >> digest;
		// The image's digest has to be in the header before signing: the signature covers only the
		// header, which in turn vouches for the image.
		write(pkg + "/header", R"({"Version": "1", "Machines": ["bench"], "TargetImages": ["bench-image"],
			"Images": [{"Target": "datafs", "Filename": "image.bin", "Sha256": ")" + digest + "\"}]}");
		must("openssl dgst -sha256 -sign " + q + "/sign.key -out " + q + "/pkg/header.sig " + q + "/pkg/header");
		// The header and its signature come first in the archive, so they reach the client ahead
		// of the image.
		must("tar -cf " + q + "/pkg.tar -C " + q + "/pkg header header.sig image.bin");
		fs::remove(pkg + "/image.bin");

		// The authority must come first, since its key signs the other two certificates.
		for (const char *name : {"ca", "server", "client"}) {
			const std::string n = q + "/" + name;
			if (std::string(name) == "ca") {
				must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + n +
				     ".key -out " + n + ".pem -days 2 -subj /CN=bench-ca 2>/dev/null");
				continue;
			}
			// The URL names the host by IP address, which TLS clients match against an IP entry in
			// this extension.
			write(dir + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
			must("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + n + ".key -out " +
			     n + ".csr -subj /CN=127.0.0.1 2>/dev/null");
			must("openssl x509 -req -in " + n + ".csr -CA " + q + "/ca.pem -CAkey " + q +
			     "/ca.key -CAcreateserial -out " + n + ".pem -days 2 -extfile " + q + "/san.ext 2>/dev/null");
		}
		const std::string root = dir + "/root";
		must("mkdir -p " + q + "/root/mnt/shadow " + q + "/root/etc/ssl/certs " + q + "/root/tmp/factory_info " +
		     q + "/root/proc");
		must("cat " + q + "/client.pem " + q + "/client.key > " + q + "/root/mnt/shadow/client-certificate.pem");
		must("cp " + q + "/ca.pem " + q + "/root/etc/ssl/certs/ca-certificates.crt");
		write(root + "/etc/vorn-machine", "bench\n");
		write(root + "/proc/mounts", "");
		write(root + "/tmp/factory_info/factory_info_json", R"({"IMAGE": {"Name": "bench-image"}})");

		start_server();
	}

	// Runs the server with pipes on its stdin and stdout, and blocks until it prints its port as
	// the first line.
	void start_server()
	{
		int in[2], out[2];
		// Close-on-exec leaves the child only the two duplicated ends. Otherwise it would inherit
		// the write end of its own stdin and never see end of file there.
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
			std::exit(1);
		const std::vector<std::string> argv = {"python3", VORN_TEST_SERVER_SCRIPT, "--cert", dir + "/server.pem",
						       "--key", dir + "/server.key", "--ca", dir + "/ca.pem", "--root",
						       dir, "--log", dir + "/requests.log", "--lifetime", "600"};
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, in[0], 0);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		if (posix_spawnp(&pid, "python3", &actions, nullptr, args.data(), environ) != 0)
			std::exit(1);
		posix_spawn_file_actions_destroy(&actions);
		close(in[0]);
		// With the parent's copy closed, a child that dies early ends the read loop below instead
		// of hanging it.
		close(out[1]);
		server_input = in[1];
		std::string line;
		char c;
		while (read(out[0], &c, 1) == 1 && c != '\n')
			line += c;
		close(out[0]);
		port = std::atoi(line.c_str());
	}

	~setup()
	{
		close(server_input);
		kill(pid, SIGTERM);
		// Reaps the server before its directory is removed.
		waitpid(pid, nullptr, 0);
		fs::remove_all(dir);
	}

	pid_t pid = -1;
	int server_input = -1;
};

void BM_download_and_verify_1GiB(benchmark::State &state)
{
	static setup s;
	vorn::paths_set_root(s.dir + "/root");
	vorn::log_set_observer(nullptr);
	vorn::Config config;
	config.Machine = "bench";
	config.WorkSubDir = "work";
	config.SdCardRootKiB = 204800;
	config.SignPublicKey = s.dir + "/sign.pub";
	config.TargetDevice = "ruvo";
	vorn::targetDevice = "ruvo";
	const std::string url = "https://127.0.0.1:" + std::to_string(s.port) + "/file/pkg.tar";

	// Taken after the fixture is built, so its own peak counts as baseline: a rise from 20480 to
	// 23552 KiB reports 3 MiB.
	const long before = peak_rss_kib();
	for (auto _ : state) {
		vorn::HttpCache cache(s.dir + "/cache.txt");
		std::string etag;
		if (vorn::downloadImage(config, url, cache, etag) != 0) {
			state.SkipWithError("download failed");
			break;
		}
		const auto header = vorn::headerParse(vorn::systemGetWorkDir(config));
		if (!header || vorn::validateUpdate(config, *header) != 0) {
			state.SkipWithError("validation failed");
			break;
		}
		fs::remove_all(vorn::systemGetWorkDir(config));
	}
	state.SetBytesProcessed(state.iterations() * package_image_size);
	state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
	state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_download_and_verify_1GiB)->Iterations(2)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
