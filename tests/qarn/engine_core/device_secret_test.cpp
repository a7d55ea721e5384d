// The device's own secret file: made once, kept as it is, replaced (never
// followed, never blocked on) when it cannot be trusted, and never in a log
// record; and the cache key each kind of device derives.

#include "qarn/config.h"
#include "qarn/engine_core/device_secret.h"
#include "qarn/log/log_secrets.h"
#include "tests/support/captured_log.h"
#include "tests/support/socket_peers.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qarn::test {
namespace {

void put_file(const std::string &path, const std::string &text, mode_t mode = 0600)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
	ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

bool is_lower_hex(const std::string &text)
{
	return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// While it lives, this thread may not read the file (EACCES), as when the
// player starts under a user or a policy that is not the one which made it.
// Root is denied by giving up its file-system identity (and with it the
// right to override permissions) for this thread alone.
class denied_reads {
public:
	explicit denied_reads(std::string path) : path_(std::move(path))
	{
		if (::geteuid() == 0)
			(void)::setfsuid(65534);
		else
			EXPECT_EQ(::chmod(path_.c_str(), 0), 0);
	}
	~denied_reads()
	{
		if (::geteuid() == 0)
			(void)::setfsuid(0);
		else
			(void)::chmod(path_.c_str(), 0600);
	}
	denied_reads(const denied_reads &) = delete;
	denied_reads &operator=(const denied_reads &) = delete;

private:
	std::string path_;
};

class DeviceSecretTest : public ::testing::Test {
protected:
	std::string path() const { return (dir / DEVICE_SECRET_FILE_NAME).string(); }

	// No record may hold any of the texts.
	void expect_never_logged(const std::vector<std::string> &secrets)
	{
		for (const captured_log::record &r : log.records())
			for (const std::string &secret : secrets)
				EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
	}

	void expect_kept_owner_only(const std::string &secret)
	{
		struct stat st {};
		ASSERT_EQ(::lstat(path().c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, 0600u);
		EXPECT_EQ(st.st_uid, ::geteuid());
		EXPECT_EQ(read_text(path()), secret + "\n");
	}

	scratch_dir dir;
	captured_log log;
};

TEST_F(DeviceSecretTest, IsMadeOnceAndThenReadAsItIs)
{
	std::string first;
	ASSERT_FALSE(load_device_secret(dir.path().string(), first));
	EXPECT_EQ(first.size(), 64u);
	EXPECT_TRUE(is_lower_hex(first)) << first;
	expect_kept_owner_only(first);
	struct stat made {};
	ASSERT_EQ(::stat(path().c_str(), &made), 0);
	EXPECT_EQ(log.texts(LOG_ENGINE, log_severity::NOTICE).size(), 1u);

	// Later starts read the same file and leave it alone: no new record.
	log.clear();
	for (int i = 0; i < 3; ++i) {
		std::string again;
		ASSERT_FALSE(load_device_secret(dir.path().string(), again));
		EXPECT_EQ(again, first);
	}
	struct stat read {};
	ASSERT_EQ(::stat(path().c_str(), &read), 0);
	EXPECT_EQ(read.st_ino, made.st_ino);
	EXPECT_TRUE(log.texts(LOG_ENGINE, log_severity::WARN).empty());
	EXPECT_TRUE(log.texts(LOG_ENGINE, log_severity::NOTICE).empty());
	// Nothing but the secret is left beside it.
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

	// Another device's secret is another.
	scratch_dir other;
	std::string theirs;
	ASSERT_FALSE(load_device_secret(other.path().string(), theirs));
	EXPECT_NE(theirs, first);
	expect_never_logged({first, theirs});
}

TEST_F(DeviceSecretTest, AFileThatCannotBeTrustedIsReplacedByANewSecret)
{
	const std::string good(64, 'a');
	std::ofstream(dir / "elsewhere") << good << "\n";
	struct bad_file {
		const char *name;
		std::function<void(const std::string &path)> make;
		const char *why;
	};
	const std::vector<bad_file> cases = {
		{"empty", [](const std::string &p) { put_file(p, ""); }, "damaged (0 bytes)"},
		{"short", [&](const std::string &p) { put_file(p, good.substr(0, 40) + "\n"); }, "damaged"},
		{"no line break", [&](const std::string &p) { put_file(p, good + "a"); }, "damaged"},
		{"longer", [&](const std::string &p) { put_file(p, good + "\n" + good + "\n"); }, "damaged"},
		{"upper case", [](const std::string &p) { put_file(p, std::string(64, 'A') + "\n"); }, "damaged"},
		{"not hex", [](const std::string &p) { put_file(p, std::string(63, 'a') + "g\n"); }, "damaged"},
		{"binary", [](const std::string &p) { put_file(p, std::string(64, '\0') + "\n"); }, "damaged"},
		{"readable by others", [&](const std::string &p) { put_file(p, good + "\n", 0644); }, "mode 644"},
		{"group-writable", [&](const std::string &p) { put_file(p, good + "\n", 0620); }, "mode 620"},
		{"other-writable", [&](const std::string &p) { put_file(p, good + "\n", 0602); }, "mode 602"},
		{"symbolic link",
		 [this](const std::string &p) { std::filesystem::create_symlink(dir / "elsewhere", p); },
		 "a symbolic link"},
		{"FIFO", [](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
	};
	for (const bad_file &c : cases) {
		SCOPED_TRACE(c.name);
		std::filesystem::remove(path());
		c.make(path());
		log.clear();
		std::string secret;
		ASSERT_FALSE(load_device_secret(dir.path().string(), secret));
		EXPECT_NE(secret, good);
		EXPECT_TRUE(is_lower_hex(secret) && secret.size() == 64u) << secret;
		expect_kept_owner_only(secret);
		const std::vector<std::string> warned = log.texts(LOG_ENGINE, log_severity::WARN);
		ASSERT_EQ(warned.size(), 1u);
		EXPECT_NE(warned[0].find(c.why), std::string::npos) << warned[0];
		expect_never_logged({secret, good});
		// The new one is kept: the next start reads it.
		std::string again;
		ASSERT_FALSE(load_device_secret(dir.path().string(), again));
		EXPECT_EQ(again, secret);
	}
	// The link was replaced, not followed.
	EXPECT_EQ(read_text((dir / "elsewhere").string()), good + "\n");
}

// A file that could not be read for a reason that says nothing of it (its
// reading denied at that start): it is kept as it is, that start gets no
// secret and so no cache key, and the next start reads the secret again.
TEST_F(DeviceSecretTest, AFileThatCouldNotBeReadIsKeptAndThatStartHasNoKey)
{
	std::string first;
	ASSERT_FALSE(load_device_secret(dir.path().string(), first));
	struct stat made {};
	ASSERT_EQ(::stat(path().c_str(), &made), 0);
	qarn_config config;
	config.set_string(config_level::ARGUMENT, dir.path().string(), "diskcache_dir", nullptr);
	log.clear();

	std::string secret = "untouched";
	std::string key_id = "untouched";
	std::unique_ptr<cache_cipher> cipher;
	ret_t refused;
	ret_t no_key;
	{
		const denied_reads denied(path());
		refused = load_device_secret(dir.path().string(), secret);
		no_key = make_device_cache_key(config, "dev-1", key_id, cipher);
	}
	EXPECT_EQ(ret_code(refused), FAIL_READ_FILE) << ret_to_string(refused);
	EXPECT_NE(ret_to_string(refused).find("is kept"), std::string::npos) << ret_to_string(refused);
	EXPECT_EQ(ret_code(no_key), FAIL_READ_FILE) << ret_to_string(no_key);
	EXPECT_EQ(secret, "untouched");
	EXPECT_EQ(key_id, "untouched");
	EXPECT_EQ(cipher, nullptr);
	expect_kept_owner_only(first);
	struct stat kept {};
	ASSERT_EQ(::stat(path().c_str(), &kept), 0);
	EXPECT_EQ(kept.st_ino, made.st_ino);
	EXPECT_TRUE(log.texts(LOG_ENGINE, log_severity::WARN).empty()) << "nothing was replaced";

	std::string again;
	ASSERT_FALSE(load_device_secret(dir.path().string(), again));
	EXPECT_EQ(again, first);
	EXPECT_EQ(ret_to_string(refused).find(first), std::string::npos);
	expect_never_logged({first});
}

TEST_F(DeviceSecretTest, AFileOfAnotherOwnerIsReplaced)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "only root can give a file to another user";
	const std::string planted(64, 'b');
	put_file(path(), planted + "\n");
	ASSERT_EQ(::chown(path().c_str(), 12345, 12345), 0);
	std::string secret;
	ASSERT_FALSE(load_device_secret(dir.path().string(), secret));
	EXPECT_NE(secret, planted);
	expect_kept_owner_only(secret);
	const std::vector<std::string> warned = log.texts(LOG_ENGINE, log_severity::WARN);
	ASSERT_EQ(warned.size(), 1u);
	EXPECT_NE(warned[0].find("owned by uid 12345"), std::string::npos) << warned[0];
}

TEST_F(DeviceSecretTest, WhereNoSecretCanBeKeptThereIsNone)
{
	// A directory in the file's place, and a data directory that is missing.
	std::filesystem::create_directory(path());
	std::string secret = "untouched";
	EXPECT_EQ(ret_code(load_device_secret(dir.path().string(), secret)), FAIL_WRITE_FILE);
	EXPECT_EQ(secret, "untouched");
	EXPECT_EQ(ret_code(load_device_secret((dir / "missing").string(), secret)), FAIL_WRITE_FILE);
	EXPECT_EQ(secret, "untouched");
	EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(DeviceSecretTest, TheSecretIsMaskedInEveryLogOutput)
{
	std::string secret;
	ASSERT_FALSE(load_device_secret(dir.path().string(), secret));
	std::string text = "read " + secret + " from the file";
	EXPECT_TRUE(redact_log_text(text));
	EXPECT_EQ(text, "read " + std::string(LOG_REDACTED) + " from the file");
}

TEST_F(DeviceSecretTest, TwoStartsAtOnceShareOneSecret)
{
	std::string a;
	std::string b;
	std::thread first([&] { EXPECT_FALSE(load_device_secret(dir.path().string(), a)); });
	std::thread second([&] { EXPECT_FALSE(load_device_secret(dir.path().string(), b)); });
	first.join();
	second.join();
	EXPECT_EQ(a, b);
	expect_kept_owner_only(a);
}

TEST_F(DeviceSecretTest, TheCacheKeyComesFromTheVendorSecretElseFromTheDevicesOwn)
{
	const std::string data_dir = dir.path().string();
	const auto key_of = [&](const char *vendor_secret, const char *device_id) {
		qarn_config config;
		config.set_string(config_level::ARGUMENT, data_dir, "diskcache_dir", nullptr);
		config.set_string(config_level::ARGUMENT, vendor_secret, "vendor_secret", nullptr);
		std::string key_id;
		std::unique_ptr<cache_cipher> cipher;
		EXPECT_FALSE(make_device_cache_key(config, device_id, key_id, cipher));
		EXPECT_TRUE(cipher != nullptr && cipher->key_id() == key_id);
		return key_id;
	};

	// A factory secret keeps its meaning, salted with the device id, and
	// makes no file.
	std::string factory;
	ASSERT_FALSE(cache_key_id_for("vendor-secret-1", "dev-1", factory));
	EXPECT_EQ(key_of("vendor-secret-1", "dev-1"), factory);
	EXPECT_FALSE(std::filesystem::exists(path()));

	// Paired by code: the device's own secret, whatever device id a pairing
	// gives it.
	const std::string own = key_of("", "dev-1");
	std::string secret;
	ASSERT_FALSE(load_device_secret(data_dir, secret));
	std::string expected;
	ASSERT_FALSE(cache_key_id_for(secret, "", expected));
	EXPECT_EQ(own, expected);
	EXPECT_EQ(key_of("", "dev-2"), own);
	EXPECT_NE(own, factory);
	expect_never_logged({secret});

	// With no place for the secret there is no key.
	std::filesystem::remove(path());
	std::filesystem::create_directory(path());
	qarn_config config;
	config.set_string(config_level::ARGUMENT, data_dir, "diskcache_dir", nullptr);
	std::string key_id = "kept";
	std::unique_ptr<cache_cipher> cipher;
	EXPECT_TRUE(make_device_cache_key(config, "dev-1", key_id, cipher));
	EXPECT_EQ(key_id, "kept");
	EXPECT_EQ(cipher, nullptr);
}

} // namespace
} // namespace qarn::test
