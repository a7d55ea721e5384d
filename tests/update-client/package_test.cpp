// Packages made with tar, signed with openssl, installed by the real client
// binary from a local file against a private tree.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace vorn_test {
namespace {

namespace fs = std::filesystem;

// What a package that passes every check ends with.
constexpr int installed = 0;

class package_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		write_text(files / "data/greeting.txt", "hello from the data partition\n");
		run_ok({"tar", "-cf", files / "data.tar", "-C", files / "data", "greeting.txt"});
		// Needs no real archive: the only package here that carries it is refused for its version.
		write_text(files / "rootfs.tar.gz", "not really a root file system");
		root.write_config(config_text(keys().rsa_public));
	}

	std::string config_text(const std::string &key) const
	{
		// The key is pasted into the JSON as it is, so it must need no escaping; an empty one
		// makes the case without a configured key.
		return R"({"Machine": "omdal-test", "UpdateServers": [")" + (root / "etc/servers.list") +
			R"("], "SdCardDevice": ")" + (root / "dev/sdcard") +
			R"(", "WorkSubDir": "work", "SdCardRootKiB": 204800, "SysLogProtocol": "none",
			"SignPublicKey": ")" + key + "\"}";
	}

	image_plan data_image() const { return {"datafs", "", "data.tar", files / "data.tar", ""}; }

	test_root root;
	temp_dir files;
};

// Each case has two hooks. plan_change alters the plan before lay_out_package writes and signs the
// files, so a wrong digest or machine is validly signed and fails at its own check, with 9 or 10.
// after_signing alters the files afterwards, which is how a changed header ends in 12.
TEST_F(package_test, exit_code_of_each_package)
{
	using change = std::function<void(package_plan &)>;
	using damage = std::function<void(const std::string &dir)>;
	const auto nothing = [](const std::string &) {};
	const struct {
		const char *name;
		change plan_change;
		damage after_signing;
		std::string key;
		int code;
		const char *message;
	} cases[] = {
		{"good package", [](package_plan &) {}, nothing, keys().rsa_public, installed, "Signature validation succeed"},
		{"header changed by one byte", [](package_plan &) {},
		 [](const std::string &dir) {
			 std::string h = read_text(dir + "/header");
			 // One letter changes case, so the header keeps its length and stays as parsable as
			 // before, and the signature check is what rejects it.
			 h[h.find("test package")] = 'T';
			 write_text(dir + "/header", h);
		 },
		 keys().rsa_public, 12, "Signature validation failed"},
		{"signature with its last byte cut", [](package_plan &) {},
		 [](const std::string &dir) {
			 const std::string s = read_text(dir + "/header.sig");
			 write_text(dir + "/header.sig", s.substr(0, s.size() - 1));
		 },
		 keys().rsa_public, 12, "Signature validation failed"},
		{"signed by another key", [](package_plan &s) { s.signing_key = keys().other_rsa_private; }, nothing,
		 keys().rsa_public, 12, "Signature validation failed"},
		{"PKCS#1 public key", [](package_plan &) {}, nothing, keys().rsa_pkcs1_public, 12,
		 "unsupported key type \"RSA PUBLIC KEY\""},
		{"EC public key", [](package_plan &) {}, nothing, keys().ec_public, 12, "unsupported key type"},
		{"no key configured", [](package_plan &) {}, nothing, "", 12, "Cannot load public key"},
		{"image digest wrong",
		 [](package_plan &s) { s.images[0].sha256 = std::string(64, 'a'); }, nothing, keys().rsa_public, 9,
		 "does not match"},
		{"another machine", [](package_plan &s) { s.machines = {"other-box"}; }, nothing, keys().rsa_public, 10,
		 "machine omdal-test is not compatible with update"},
		{"same version as running",
		 [this](package_plan &s) {
			 // The version has to equal the one the client reads as running in the test root, or
			 // the case would get past the check that gives 8.
			 s.images.push_back({"rootfs", "omdal-image-20240101", "rootfs.tar.gz", files / "rootfs.tar.gz", ""});
		 },
		 nothing, keys().rsa_public, 8, "Same rootfs version omdal-image-20240101 in use"},
		{"header missing", [](package_plan &) {},
		 [](const std::string &dir) { fs::remove(dir + "/header"); }, keys().rsa_public, 6, "File error"},
		{"header of another version", [](package_plan &s) { s.header_version = "2"; }, nothing, keys().rsa_public,
		 6, "Update header version mismatch: 2"},
		{"header not JSON", [](package_plan &) {},
		 [](const std::string &dir) { write_text(dir + "/header", "{\"Version\": 1}"); }, keys().rsa_public, 6,
		 "Cannot parse header"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir dir;
		package_plan plan;
		plan.images = {data_image()};
		c.plan_change(plan);
		lay_out_package(dir.path(), plan);
		c.after_signing(dir.path());
		const std::string package = files / "package.tar";
		pack(dir.path(), package);
		// The key differs between cases, so the config written in SetUp is replaced each time.
		root.write_config(config_text(c.key));

		const run_result r = root.client({"-f", package});
		EXPECT_EQ(r.status, c.code) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		// This line ends failed attempts too, so it says nothing about success; the status does.
		EXPECT_NE(r.err.find("System upgrade done, exiting ..."), std::string::npos);
		EXPECT_FALSE(exists(root / "tmp/work")) << "the work directory is removed after every attempt";
	}
}

TEST_F(package_test, archives_that_cannot_be_unpacked_give_5)
{
	temp_dir dir;
	package_plan plan;
	plan.images = {data_image()};
	lay_out_package(dir.path(), plan);
	pack(dir.path(), files / "package.tar");
	const std::string whole = read_text(files / "package.tar");
	// GNU tar pads to multiples of 10240 bytes by default, so half a package ends on a 512-byte
	// block boundary. The extra 100 bytes move the cut inside a block: 20480 bytes give 10340.
	write_text(files / "truncated.tar", whole.substr(0, whole.size() / 2 + 100));
	run_result r = root.client({"-f", files / "truncated.tar"});
	EXPECT_EQ(r.status, 5) << r.err;
	EXPECT_NE(r.err.find("cannot extract update image"), std::string::npos);

	// An entry that climbs out of the work directory.
	write_text(root / "tmp/escaped", "original");
	// From tmp/factory_info the name ../escaped means tmp/escaped, and from the work directory
	// tmp/work it means the same file, so an entry followed on unpacking would overwrite the text
	// written above. -P keeps tar from stripping the ../ from the name.
	run_ok({"tar", "-cf", files / "climb.tar", "-P", "-C", root / "tmp/factory_info", "../escaped"});
	r = root.client({"-f", files / "climb.tar"});
	EXPECT_EQ(r.status, 5) << r.err;
	EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
	EXPECT_EQ(read_text(root / "tmp/escaped"), "original");

	// A package that is not there ends with the same code as one that cannot be unpacked.
	r = root.client({"-f", files / "absent.tar"});
	EXPECT_EQ(r.status, 5);
}

TEST_F(package_test, local_package_links_are_not_created_before_the_signature_is_checked)
{
	temp_dir dir;
	package_plan plan;
	plan.images = {data_image()};
	lay_out_package(dir.path(), plan);
	// The link is added after the header is signed, so no image entry names it. Unpacking reports
	// it as type 2, tar's symbolic link, and the install still succeeds.
	fs::create_symlink("/etc", dir / "etc-link");
	pack(dir.path(), files / "package.tar");
	run_result r = root.client({"-f", files / "package.tar"});
	EXPECT_EQ(r.status, installed) << r.err;
	EXPECT_NE(r.err.find("Unable to untar type : 2"), std::string::npos) << r.err;
}

} // namespace
} // namespace vorn_test
