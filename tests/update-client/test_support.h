// Helpers of the update client's tests: temporary trees, running tools,
// keys, signed packages and the HTTPS test server.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorn_test {

std::string read_text(const std::string &path);
// size bytes of the file from offset on (fewer at its end).
std::string read_range(const std::string &path, size_t offset, size_t size);
// Whether the file holds nothing but zero bytes.
bool all_zero(const std::string &path);
void write_text(const std::string &path, const std::string &text, unsigned mode = 0644);
bool exists(const std::string &path);

// A fresh directory below /tmp, removed with everything in it when dropped.
class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

struct run_result {
	int status = -1; // exit code, or -1 when killed or not started
	std::string out;
	std::string err;
};

// Runs a program found on PATH, with extra environment entries, and waits.
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
	       const std::string &input = {});

// Runs and fails the current test unless the program exits with 0.
std::string run_ok(const std::vector<std::string> &argv);

std::string sha256_of(const std::string &path);

// RSA 2048 and EC keys made once per test program.
struct test_keys {
	std::string dir;
	std::string rsa_private;     // PEM private key, for openssl dgst -sign
	std::string rsa_public;      // SubjectPublicKeyInfo PEM ("PUBLIC KEY")
	std::string rsa_pkcs1_public; // "RSA PUBLIC KEY"
	std::string ec_public;       // SubjectPublicKeyInfo PEM of an EC key
	std::string other_rsa_private;
};
const test_keys &keys();

struct image_plan {
	std::string target;
	std::string version;
	std::string filename; // name in the package
	std::string source;   // file whose content the image has
	std::string sha256;   // empty: the true digest
};

struct package_plan {
	std::string header_version = "1";
	std::vector<std::string> machines = {"omdal-test"};
	std::vector<std::string> target_images = {"omdal-image"};
	std::vector<image_plan> images;
	std::string signing_key; // empty: keys().rsa_private
};

// Writes header, header.sig and the images into dir (header.json text
// returned), the way a package is laid out once unpacked.
std::string lay_out_package(const std::string &dir, const package_plan &plan);

// Packs the files of dir (all of them, names relative) into a plain tar.
void pack(const std::string &dir, const std::string &tar_path);

// The test root: a private tree in which the update client finds its fixed
// paths (machine, version, kernel command line, tools, LEDs...).
class test_root {
public:
	test_root();
	const std::string &path() const { return dir_.path(); }
	std::string operator/(const std::string &name) const { return dir_ / name; }

	// Links name below the root (like "bin/tar") to a program of the host.
	void link_tool(const std::string &name, const std::string &host_program);
	// Puts a shell script at name below the root.
	void script(const std::string &name, const std::string &body);
	// Puts sbin/fw_printenv and sbin/fw_setenv, Debian's tools bound to the
	// fw_env.config at config and taking the device tool's script form.
	void fw_env_tools(const std::string &config);
	// Writes the configuration file at etc/vorn-update-client.conf.
	std::string write_config(const std::string &json_object);

	// Runs the test build of the client against this root.
	run_result client(const std::vector<std::string> &args) const;

private:
	temp_dir dir_;
};

// The HTTPS test server, requiring a client certificate from the test CA.
class https_server {
public:
	// root: directory of the files served; certificates are made here.
	explicit https_server(const std::string &root);
	~https_server();
	https_server(const https_server &) = delete;
	https_server &operator=(const https_server &) = delete;

	std::string url(const std::string &path) const;
	const std::string &ca_file() const { return ca_; }
	// The client certificate and key in one PEM file.
	const std::string &client_pem() const { return client_pem_; }
	// One entry per request: path and headers, in order.
	struct request {
		std::string path;
		std::vector<std::pair<std::string, std::string>> headers;
		std::string header(const std::string &name) const;
	};
	std::vector<request> requests() const;

private:
	temp_dir certs_;
	std::string ca_, client_pem_, log_;
	int pid_ = -1;
	int stdin_fd_ = -1;
	int port_ = 0;
};

} // namespace vorn_test
