/*
 * Builds update packages from plans and checks which exit code vorn::validateUpdate answers with,
 * then checks the digest and signature helpers on small files. A test usually keeps one plan and
 * config and changes them between calls, so later expectations depend on what earlier steps left
 * in place. Many cases also look for a log message, because different refusals can share one exit
 * code.
 */
#include "digest.h"
#include "exit_codes.h"
#include "fixture.h"
#include "signature.h"
#include "validate.h"

#include <filesystem>

namespace vorn_test {
namespace {

namespace fs = std::filesystem;

class validate_test : public client_fixture {
protected:
	void SetUp() override
	{
		client_fixture::SetUp();
		config.Machine = "omdal-test";
		config.WorkSubDir = "work";
		config.SignPublicKey = keys().rsa_public;
		config.TargetDevice = "ruvo";
		write_text(files / "rootfs.tar.gz", "rootfs bytes");
		write_text(files / "data.tar", "data bytes");
	}

	// Lays the package out in the work directory and validates it.
	int validate(const package_plan &plan)
	{
		// Several validations run in one test, so the directory is emptied first; otherwise files
		// of the previous plan could take part in the next one.
		fs::remove_all(work);
		fs::create_directories(work);
		lay_out_package(work, plan);
		const auto header = vorn::headerParse(work);
		EXPECT_TRUE(header);
		// A header that does not parse has already failed the test on the line above; -1 only
		// gives the caller something to compare.
		return header ? vorn::validateUpdate(config, *header) : -1;
	}

	image_plan rootfs(const std::string &version) const
	{
		return {"rootfs", version, "rootfs.tar.gz", files / "rootfs.tar.gz", ""};
	}
	image_plan data() const { return {"datafs", "", "data.tar", files / "data.tar", ""}; }

	vorn::Config config;
	temp_dir files;
	std::string work = root / "tmp/work";
};

TEST_F(validate_test, checks_run_in_order_and_the_first_failure_answers)
{
	package_plan plan;
	plan.images = {rootfs("omdal-image-20240101"), data()};
	// Sixty-four zeros have the length of a SHA-256 digest in hex but do not match the file. The
	// root file system stands first here, so its version is refused before this digest matters;
	// with the order swapped below, the digest answers.
	plan.images[1].sha256 = std::string(64, '0');
	EXPECT_EQ(validate(plan), vorn::EXIT_SAME_VERSION) << "one image's checks come before the next one's";

	plan.images = {data(), rootfs("omdal-image-20240101")};
	plan.images[0].sha256 = std::string(64, '0');
	EXPECT_EQ(validate(plan), vorn::EXIT_BAD_DIGEST);
	EXPECT_TRUE(logged("sha256 of data.tar ("));

	// The false digest is still in the plan, so this answer shows that the machine is checked
	// before the images.
	plan.machines = {"another"};
	EXPECT_EQ(validate(plan), vorn::EXIT_OTHER_MACHINE);
	EXPECT_TRUE(logged("machine omdal-test is not compatible with update"));
	config.NoCheckMachine = true;
	plan.machines = {};
	// A fresh image entry also drops the false digest, leaving nothing to refuse once the machine
	// check is off.
	plan.images = {data()};
	EXPECT_EQ(validate(plan), vorn::EXIT_OK);
}

TEST_F(validate_test, digests_are_lower_case_hex_of_the_whole_file)
{
	package_plan plan;
	plan.images = {data()};
	plan.images[0].sha256 = sha256_of(files / "data.tar");
	for (char &c : plan.images[0].sha256)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	// The digest has the right value and differs only in letter case, so the comparison is an
	// exact one of text.
	EXPECT_EQ(validate(plan), vorn::EXIT_BAD_DIGEST);

	write_text(files / "empty", "");
	EXPECT_EQ(vorn::sha256Sum(files / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	// An absent file gives an empty string, while an empty file gives a real digest, so a caller
	// can tell them apart.
	EXPECT_EQ(vorn::sha256Sum(files / "absent"), "");
	write_text(files / "hundred", std::string(100, 'h'));
	EXPECT_EQ(vorn::sha256SumSize(files / "hundred", 100), vorn::sha256Sum(files / "hundred"));
	// Asking for more bytes than the file holds gives no digest at all, not the digest of the 100
	// bytes present. Asking for 0 bytes gives the digest of empty input.
	EXPECT_EQ(vorn::sha256SumSize(files / "hundred", 101), "");
	EXPECT_EQ(vorn::sha256SumSize(files / "hundred", 0), vorn::sha256Sum(files / "empty"));
	EXPECT_EQ(vorn::getFileSize(files / "hundred"), 100);
	// Size 0 stands for both an absent and an empty file; only the log separates them.
	EXPECT_EQ(vorn::getFileSize(files / "absent"), 0);
	EXPECT_TRUE(logged("Cannot open " + (files / "absent")));
}

TEST_F(validate_test, root_file_system_name_and_date)
{
	config.CheckImageName = true;
	config.CheckImageDate = true;
	package_plan plan;
	plan.images = {rootfs("omdal-image-20240202")};
	EXPECT_EQ(validate(plan), vorn::EXIT_OK);
	// This date lies before 20240101, the version that the first test sees refused as already
	// installed.
	plan.images = {rootfs("omdal-image-20231231")};
	EXPECT_EQ(validate(plan), vorn::EXIT_IMAGE_DATE);
	plan.images = {rootfs("other-image-20240202")};
	EXPECT_EQ(validate(plan), vorn::EXIT_IMAGE_NAME);
	// A name without a date passes even with both checks switched on.
	plan.images = {rootfs("nodate")};
	EXPECT_EQ(validate(plan), vorn::EXIT_OK);

	std::filesystem::remove(root / "etc/vorn-version");
	plan.images = {rootfs("omdal-image-20240202")};
	EXPECT_EQ(validate(plan), vorn::EXIT_IMAGE_NAME) << "\"N/A\" holds no base name";
	// The date check stays on, yet without a usable installed name it is skipped and the update
	// passes.
	config.CheckImageName = false;
	EXPECT_EQ(validate(plan), vorn::EXIT_OK);
	EXPECT_TRUE(logged("No valid rootfs image name found, skipping ..."));
}

TEST_F(validate_test, installed_image_and_rescue_rules)
{
	package_plan plan;
	plan.images = {rootfs("omdal-image-20240202")};
	plan.target_images = {};
	EXPECT_EQ(validate(plan), vorn::EXIT_NOT_FOR_DEVICE);
	EXPECT_TRUE(logged("Update does not declare compatible images. abort."));
	// The second entry shares its beginning with the image name and is still no match.
	plan.target_images = {"older-image", "omdal-image-x"};
	EXPECT_EQ(validate(plan), vorn::EXIT_NOT_FOR_DEVICE);
	EXPECT_TRUE(logged("update does not match system image"));

	fs::remove(root / "tmp/factory_info/factory_info_json");
	plan.images = {data()};
	EXPECT_EQ(validate(plan), vorn::EXIT_START_REFUSED) << "device information is needed for every update";

	config.TargetDevice = "melvok";
	// The device is held in the config and in a variable of the namespace; this case sets both.
	vorn::targetDevice = "melvok";
	write_text(root / "proc/cmdline", "root=/dev/mmcblk0p2\n");
	root.script("usr/bin/melvok-eeprom-read-partition", "cat " + keys().rsa_public);
	EXPECT_EQ(validate(plan), vorn::EXIT_NOT_FOR_DEVICE) << "a rescue update must carry a root file system";
	EXPECT_TRUE(logged("Rescue update but rootfs target is not present"));
	// The same version is refused in the first test. The target list is also still the one refused
	// above, and the factory information is still gone, yet rescue mode accepts the update.
	plan.images = {rootfs("omdal-image-20240101")};
	EXPECT_EQ(validate(plan), vorn::EXIT_OK) << "rescue mode takes the running version";
}

class signature_test : public client_fixture {
protected:
	void SetUp() override
	{
		client_fixture::SetUp();
		write_text(data, "{\"Version\": \"1\"}\n");
		run_ok({"openssl", "dgst", "-sha256", "-sign", keys().rsa_private, "-out", sig, data});
	}

	// Must stay the first member: the two paths below are built from it, and members are
	// initialized in the order of their declaration.
	temp_dir dir;
	std::string data = dir / "header";
	std::string sig = dir / "header.sig";
};

TEST_F(signature_test, verifies_only_the_exact_bytes_with_a_public_key_block)
{
	EXPECT_TRUE(vorn::signatureVerify(keys().rsa_public, sig, data, false));
	EXPECT_TRUE(logged("Signature validation succeed"));

	// The type of the PEM block decides here, before the signature is looked at.
	EXPECT_FALSE(vorn::signatureVerify(keys().rsa_pkcs1_public, sig, data, false));
	EXPECT_TRUE(logged("Cannot load public key: unsupported key type \"RSA PUBLIC KEY\""));
	EXPECT_FALSE(vorn::signatureVerify(keys().ec_public, sig, data, false));
	EXPECT_TRUE(logged("Cannot load public key: unsupported key type EC"));
	EXPECT_FALSE(vorn::signatureVerify("", sig, data, false));
	write_text(dir / "junk.pem", "no key here\n");
	EXPECT_FALSE(vorn::signatureVerify(dir / "junk.pem", sig, data, false));
	EXPECT_TRUE(logged("Cannot load public key: no PEM header found"));

	const std::string signature = read_text(sig);
	write_text(sig, signature.substr(0, signature.size() - 1));
	EXPECT_FALSE(vorn::signatureVerify(keys().rsa_public, sig, data, false));
	EXPECT_TRUE(logged("Signature validation failed: "));
	write_text(sig, signature + "x");
	EXPECT_FALSE(vorn::signatureVerify(keys().rsa_public, sig, data, false));
	// The good signature goes back first, so that the next failure can only come from the changed
	// data.
	write_text(sig, signature);
	write_text(data, "{\"Version\": \"2\"}\n");
	EXPECT_FALSE(vorn::signatureVerify(keys().rsa_public, sig, data, false));
	EXPECT_FALSE(vorn::signatureVerify(keys().rsa_public, dir / "absent.sig", data, false));
	EXPECT_TRUE(logged("Cannot load signature file: "));
}

TEST_F(signature_test, text_around_the_key_block_is_ignored)
{
	write_text(dir / "wrapped.pem", "comment line\n" + read_text(keys().rsa_public) + "trailer\n");
	EXPECT_TRUE(vorn::signatureVerify(dir / "wrapped.pem", sig, data, false));
}

TEST_F(signature_test, melvok_key_comes_from_the_eeprom_tool)
{
	root.script("usr/bin/melvok-eeprom-read-partition", "[ \"$1\" = key ] && cat " + keys().rsa_public);
	// The key path does not exist, so success proves that the last argument makes the tool supply
	// the key. The script prints it only when its first argument is "key".
	EXPECT_TRUE(vorn::signatureVerify("/no/such/key", sig, data, true));
	root.script("usr/bin/melvok-eeprom-read-partition", "exit 1");
	// A valid key file is passed this time, but a failing tool does not fall back to it.
	EXPECT_FALSE(vorn::signatureVerify(keys().rsa_public, sig, data, true));
	EXPECT_TRUE(logged("Cannot load public key: error retrieving the public key"));
}

} // namespace
} // namespace vorn_test
