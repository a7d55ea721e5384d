#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <strings.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vorn_test {
namespace fs = std::filesystem;

std::string read_text(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	std::ostringstream text;
	text << file.rdbuf();
	return text.str();
}

std::string read_range(const std::string &path, size_t offset, size_t size)
{
	std::ifstream file(path, std::ios::binary);
	file.seekg(static_cast<std::streamoff>(offset));
	std::string text(size, '\0');
	file.read(text.data(), static_cast<std::streamsize>(size));
	text.resize(static_cast<size_t>(file.gcount()));
	return text;
}

bool all_zero(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	std::vector<char> buffer(1 << 20);
	while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
		const auto n = static_cast<size_t>(file.gcount());
		if (std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), [](char c) { return c != 0; }))
			return false;
	}
	return true;
}

void write_text(const std::string &path, const std::string &text, unsigned mode)
{
	fs::create_directories(fs::path(path).parent_path());
	{
		std::ofstream file(path, std::ios::binary | std::ios::trunc);
		file << text;
	}
	chmod(path.c_str(), mode);
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

temp_dir::temp_dir()
{
	char name[] = "/tmp/vorn-test-XXXXXX";
	if (mkdtemp(name) == nullptr)
		abort();
	path_ = name;
}

temp_dir::~temp_dir()
{
	std::error_code ec;
	fs::remove_all(path_, ec);
}

run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &input)
{
	temp_dir io;
	const std::string out_path = io / "out", err_path = io / "err", in_path = io / "in";
	write_text(in_path, input);

	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	std::vector<std::string> env_text;
	for (char **e = environ; *e != nullptr; ++e)
		env_text.emplace_back(*e);
	env_text.insert(env_text.end(), env.begin(), env.end());
	std::vector<char *> envp;
	for (const std::string &e : env_text)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	pid_t pid = -1;
	run_result result;
	const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0) {
		result.err = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
		return result;
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	result.out = read_text(out_path);
	result.err = read_text(err_path);
	return result;
}

std::string run_ok(const std::vector<std::string> &argv)
{
	const run_result r = run(argv);
	std::string line;
	for (const std::string &a : argv)
		line += a + " ";
	EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
	return r.out;
}

std::string sha256_of(const std::string &path)
{
	const std::string out = run_ok({"sha256sum", path});
	return out.substr(0, 64);
}

const test_keys &keys()
{
	static const test_keys made = [] {
		test_keys k;
		// Kept for the life of the test program, like a fixture of the suite.
		static temp_dir dir;
		k.dir = dir.path();
		k.rsa_private = dir / "rsa.key";
		k.rsa_public = dir / "rsa.pub";
		k.rsa_pkcs1_public = dir / "rsa-pkcs1.pub";
		k.ec_public = dir / "ec.pub";
		k.other_rsa_private = dir / "other.key";
		run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
			k.rsa_private});
		run_ok({"openssl", "pkey", "-in", k.rsa_private, "-pubout", "-out", k.rsa_public});
		run_ok({"openssl", "rsa", "-in", k.rsa_private, "-RSAPublicKey_out", "-out", k.rsa_pkcs1_public});
		run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
			dir / "ec.key"});
		run_ok({"openssl", "pkey", "-in", dir / "ec.key", "-pubout", "-out", k.ec_public});
		run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
			k.other_rsa_private});
		return k;
	}();
	return made;
}

std::string lay_out_package(const std::string &dir, const package_plan &plan)
{
	nlohmann::ordered_json header;
	header["Version"] = plan.header_version;
	header["Machines"] = plan.machines;
	header["TargetImages"] = plan.target_images;
	header["Description"] = "test package";
	header["Images"] = nlohmann::ordered_json::array();
	for (const image_plan &image : plan.images) {
		const std::string path = dir + "/" + image.filename;
		fs::create_directories(fs::path(path).parent_path());
		fs::copy_file(image.source, path, fs::copy_options::overwrite_existing);
		header["Images"].push_back({{"Target", image.target},
					    {"Version", image.version},
					    {"Filename", image.filename},
					    {"Sha256", image.sha256.empty() ? sha256_of(path) : image.sha256}});
	}
	const std::string text = header.dump(2) + "\n";
	write_text(dir + "/header", text);
	run_ok({"openssl", "dgst", "-sha256", "-sign", plan.signing_key.empty() ? keys().rsa_private : plan.signing_key,
		"-out", dir + "/header.sig", dir + "/header"});
	return text;
}

void pack(const std::string &dir, const std::string &tar_path)
{
	std::vector<std::string> argv = {"tar", "-cf", tar_path, "-C", dir};
	std::vector<std::string> names;
	for (const auto &entry : fs::directory_iterator(dir))
		names.push_back(entry.path().filename());
	std::sort(names.begin(), names.end());
	argv.insert(argv.end(), names.begin(), names.end());
	run_ok(argv);
}

test_root::test_root()
{
	for (const char *sub : {"etc", "proc", "tmp", "bin", "sbin", "usr/bin", "usr/sbin", "mnt/shadow", "mnt/data",
				"var/volatile", "dev", "boot", "etc/ssl/certs"})
		fs::create_directories(dir_ / sub);
	write_text(dir_ / "etc/vorn-machine", "omdal-test\n");
	write_text(dir_ / "etc/vorn-version", "omdal-image-20240101\n");
	write_text(dir_ / "proc/cmdline", "console=ttyS0 root=/dev/mmcblk0p2 ethaddr=00:11:22:33:44:55 serialno=SN42\n");
	write_text(dir_ / "proc/mounts", "/dev/root / ext4 rw 0 0\n");
	write_text(dir_ / "tmp/factory_info/factory_info_json", R"({"IMAGE": {"Name": "omdal-image"}})");
	link_tool("bin/tar", "/bin/tar");
	link_tool("bin/sync", "/bin/sync");
	link_tool("bin/dd", "/bin/dd");
}

void test_root::link_tool(const std::string &name, const std::string &host_program)
{
	fs::create_directories(fs::path(dir_ / name).parent_path());
	std::error_code ec;
	fs::remove(dir_ / name, ec);
	fs::create_symlink(host_program, dir_ / name);
}

void test_root::script(const std::string &name, const std::string &body)
{
	std::error_code ec;
	fs::remove(dir_ / name, ec);
	write_text(dir_ / name, "#!/bin/sh\n" + body + "\n", 0755);
}

void test_root::fw_env_tools(const std::string &config)
{
	script("sbin/fw_printenv", "exec /usr/bin/fw_printenv -c " + config + " \"$@\"");
	// The device's tool reads "name value" lines from its input with "-s -";
	// Debian's wants a file of "name=value" lines.
	script("sbin/fw_setenv", "[ \"$1\" = -s ] && [ \"$2\" = - ] || exit 2\n"
				 "script=$(mktemp)\nsed 's/ /=/' > \"$script\"\n"
				 "/usr/bin/fw_setenv -c " + config + " -s \"$script\"\nrc=$?\n"
				 "rm -f \"$script\"\nexit $rc");
}

std::string test_root::write_config(const std::string &json_object)
{
	const std::string path = dir_ / "etc/vorn-update-client.conf";
	write_text(path, json_object);
	return path;
}

run_result test_root::client(const std::vector<std::string> &args) const
{
	std::vector<std::string> argv = {VORN_TESTROOT_BINARY};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, {"VORN_TEST_ROOT=" + path()});
}

namespace {

void make_certificate(const std::string &dir, const std::string &name, const std::string &subject,
		      const std::string &ca_name)
{
	const std::string key = dir + "/" + name + ".key", pem = dir + "/" + name + ".pem";
	if (ca_name.empty()) {
		run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
			"-keyout", key, "-out", pem, "-days", "2", "-subj", subject});
		return;
	}
	const std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
	write_text(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
	run_ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
		key, "-out", csr, "-subj", subject});
	run_ok({"openssl", "x509", "-req", "-in", csr, "-CA", dir + "/" + ca_name + ".pem", "-CAkey",
		dir + "/" + ca_name + ".key", "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext});
}

} // namespace

https_server::https_server(const std::string &root)
{
	const std::string dir = certs_.path();
	make_certificate(dir, "ca", "/CN=vorn test CA", "");
	make_certificate(dir, "server", "/CN=127.0.0.1", "ca");
	make_certificate(dir, "client", "/CN=omdal-test-device", "ca");
	ca_ = dir + "/ca.pem";
	client_pem_ = dir + "/client-all.pem";
	write_text(client_pem_, read_text(dir + "/client.pem") + read_text(dir + "/client.key"));
	log_ = dir + "/requests.jsonl";

	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		abort();
	const std::string script = std::string(VORN_TEST_SOURCE_DIR) + "/update_server.py";
	std::vector<std::string> argv = {"python3", script, "--cert", dir + "/server.pem", "--key", dir + "/server.key",
					 "--ca", ca_, "--root", root, "--log", log_};
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, in[0], 0);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	pid_t pid = -1;
	if (posix_spawnp(&pid, "python3", &actions, nullptr, args.data(), environ) != 0)
		abort();
	posix_spawn_file_actions_destroy(&actions);
	close(in[0]);
	close(out[1]);
	pid_ = pid;
	stdin_fd_ = in[1];
	std::string line;
	char c;
	while (read(out[0], &c, 1) == 1 && c != '\n')
		line += c;
	close(out[0]);
	port_ = std::atoi(line.c_str());
	EXPECT_GT(port_, 0) << "the test server did not start";
}

https_server::~https_server()
{
	if (stdin_fd_ >= 0)
		close(stdin_fd_);
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
	}
}

std::string https_server::url(const std::string &path) const
{
	return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string https_server::request::header(const std::string &name) const
{
	for (const auto &[key, value] : headers)
		if (strcasecmp(key.c_str(), name.c_str()) == 0)
			return value;
	return {};
}

std::vector<https_server::request> https_server::requests() const
{
	std::vector<request> list;
	std::istringstream lines(read_text(log_));
	std::string line;
	while (std::getline(lines, line)) {
		const nlohmann::json entry = nlohmann::json::parse(line);
		request r;
		r.path = entry["path"];
		for (const auto &pair : entry["headers"])
			r.headers.emplace_back(pair[0], pair[1]);
		list.push_back(std::move(r));
	}
	return list;
}

} // namespace vorn_test
