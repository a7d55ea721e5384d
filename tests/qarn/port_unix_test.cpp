#include "qarn/port_module.h"
#include "qarn/port_unix.h"

#include "support/captured_log.h"
#include "tests/support/emulation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

using namespace qarn;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t fake_free = 524288000;
constexpr uint64_t fake_total = 10485760000;

std::string read_text(const fs::path &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

void write_text(const fs::path &path, const std::string &text)
{
	std::ofstream(path) << text;
}

std::string trimmed(std::string text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
		text.pop_back();
	return text;
}

// Runs body in a forked child after setup (which returns why it cannot run,
// or nothing); the child's text comes back: empty for a pass, "SKIP: ..."
// when setup failed, otherwise what went wrong.
std::string run_in_child(const std::function<std::optional<std::string>()> &setup,
			 const std::function<std::string()> &body)
{
	int fds[2];
	if (::pipe(fds) != 0)
		return "SKIP: no pipe";
	const pid_t pid = ::fork();
	if (pid < 0)
		return "SKIP: no fork";
	if (pid == 0) {
		::close(fds[0]);
		const std::optional<std::string> refused = setup();
		const std::string out = refused ? "SKIP: " + *refused : body();
		[[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
		::_exit(0);
	}
	::close(fds[1]);
	std::string out;
	char buffer[512];
	for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
		out.append(buffer, size_t(n));
	::close(fds[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	if (!WIFEXITED(status))
		return "child died";
	return out;
}

// Permission checks do not apply to root: drop to "nobody" in a child.
std::string as_unprivileged(const std::function<std::string()> &body)
{
	if (::geteuid() != 0)
		return body();
	return run_in_child(
		[]() -> std::optional<std::string> {
			if (::setgid(65534) != 0 || ::setuid(65534) != 0)
				return "cannot drop root privileges";
			return std::nullopt;
		},
		body);
}

// A fresh network namespace holds only a loopback interface that is down.
std::string in_new_network_namespace(const std::function<std::string()> &body)
{
	return run_in_child(
		[]() -> std::optional<std::string> {
			if (::unshare(CLONE_NEWNET) != 0)
				return std::string("no network namespace: ") + std::strerror(errno);
			return std::nullopt;
		},
		body);
}

#define EXPECT_CHILD_PASSED(result)                                                                \
	do {                                                                                       \
		const std::string child_result = (result);                                         \
		if (child_result.starts_with("SKIP: "))                                            \
			GTEST_SKIP() << child_result.substr(6);                                    \
		EXPECT_EQ(child_result, "");                                                       \
	} while (0)

std::string check(bool ok, const std::string &what)
{
	return ok ? std::string() : what + "; ";
}

class PortTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/port_test_XXXXXX";
		ASSERT_NE(::mkdtemp(pattern), nullptr);
		dir_ = pattern;
		// Searchable by the unprivileged child of the permission tests.
		fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
	}

	void TearDown() override
	{
		std::error_code ec;
		for (const auto &entry : fs::recursive_directory_iterator(
			     dir_, fs::directory_options::skip_permission_denied, ec))
			if (entry.is_directory())
				fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
		fs::remove_all(dir_, ec);
	}

	std::string path(const std::string &name) const { return (dir_ / name).string(); }

	// A directory nobody but root may search.
	std::string make_locked_dir()
	{
		const std::string locked = path("locked");
		fs::create_directories(locked + "/inner/deeper");
		fs::permissions(locked, fs::perms::none);
		return locked;
	}

	fs::path dir_;
};

} // namespace

TEST_F(PortTest, CreateDirMakesMissingParents)
{
	EXPECT_EQ(create_dir(path("a/b/c")), nullptr);
	EXPECT_TRUE(fs::is_directory(path("a/b/c")));
	EXPECT_EQ(fs::status(path("a/b")).permissions() & fs::perms::owner_all, fs::perms::owner_all);

	// Parents there already are not reported.
	EXPECT_EQ(create_dir(path("a/b/d")), nullptr);
	EXPECT_TRUE(fs::is_directory(path("a/b/d")));
}

TEST_F(PortTest, CreateDirReportsAnExistingDirectory)
{
	fs::create_directories(path("here"));
	for (const std::string &p : {path("here"), path("here/"), path("new/chain/")}) {
		const ret_t ret = create_dir(p);
		ASSERT_NE(ret, nullptr) << p;
		EXPECT_EQ(ret->get_code(), FAIL_ALREADY_EXISTS) << p;
		EXPECT_EQ(ret->get_message(), "Directory already exists: '" + p + "'");
		EXPECT_EQ(ret_chain_length(ret), 1u);
	}
	// The trailing '/' made the chain before it reported itself.
	EXPECT_TRUE(fs::is_directory(path("new/chain")));
}

TEST_F(PortTest, CreateDirUnderAOneLetterRelativeParent)
{
	const fs::path saved = fs::current_path();
	fs::current_path(dir_);
	const ret_t ret = create_dir("x/y");
	fs::current_path(saved);
	EXPECT_EQ(ret, nullptr) << ret_to_string(ret);
	EXPECT_TRUE(fs::is_directory(path("x/y")));
}

TEST_F(PortTest, CreateDirFailures)
{
	write_text(path("file"), "x");
	const ret_t not_dir = create_dir(path("file/sub/leaf"));
	ASSERT_NE(not_dir, nullptr);
	EXPECT_EQ(not_dir->get_code(), FAIL);
	EXPECT_EQ(not_dir->get_message(),
		  "Error creating directory '" + path("file/sub") + "' - errno=20 (Not a directory)");

	const ret_t empty = create_dir("");
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty->get_message(), "Error creating directory '' - errno=2 (No such file or directory)");

	const std::string locked = make_locked_dir();
	EXPECT_CHILD_PASSED(as_unprivileged([&] {
		test::captured_log log;
		const ret_t ret = create_dir(locked + "/inner/x");
		std::string out = check(ret && ret->get_code() == FAIL_ACCESS_DENIED, "code " + ret_to_string(ret));
		out += check(ret && ret->get_message() == "Access denied: '" + locked + "/inner'",
			     "message " + ret_to_string(ret));
		const auto warn = log.texts(LOG_CORVO, log_severity::WARN);
		out += check(warn == std::vector<std::string>{"WARNING: Failed to create directory '" + locked +
							      "/inner' due to permission error."},
			     "warn record");
		return out;
	}));
}

TEST_F(PortTest, DiskInfoOfARealFileSystem)
{
	disk_info info;
	EXPECT_EQ(get_disk_info(dir_.string(), info), nullptr);
	const fs::space_info space = fs::space(dir_);
	EXPECT_EQ(info.total_bytes, space.capacity);
	// Other programs write to the same disk meanwhile.
	constexpr double slack = 256.0 * 1024 * 1024;
	EXPECT_NEAR(double(info.free_bytes), double(space.free), slack);
	EXPECT_NEAR(double(info.available_bytes), double(space.available), slack);
	EXPECT_GE(info.total_bytes, info.free_bytes);
	EXPECT_GE(info.free_bytes, info.available_bytes);
}

TEST_F(PortTest, DiskInfoFailuresFakeTheFigures)
{
	write_text(path("file"), "x");
	struct failure_case {
		std::string path;
		std::string message;
	};
	const failure_case cases[] = {
		{path("missing"), "Unexpected error calling statvfs('" + path("missing") +
					  "'), errno=2 (No such file or directory) - faking free disk space data"},
		{path("file/x"), "Unknown error calling statvfs('" + path("file/x") +
					 "'), errno=20 (Not a directory) - faking free disk space data"},
	};
	for (const failure_case &c : cases) {
		disk_info info{1, 2, 3};
		const ret_t ret = get_disk_info(c.path, info);
		ASSERT_NE(ret, nullptr) << c.path;
		EXPECT_EQ(ret->get_code(), FAIL);
		EXPECT_EQ(ret->get_message(), c.message);
		EXPECT_EQ(info.free_bytes, fake_free);
		EXPECT_EQ(info.total_bytes, fake_total);
		EXPECT_EQ(info.available_bytes, fake_free);
	}
}

TEST_F(PortTest, DiskInfoFallsBackToTheParentWhenRefused)
{
	const std::string locked = make_locked_dir();
	const uint64_t total = fs::space(dir_).capacity;
	EXPECT_CHILD_PASSED(as_unprivileged([&] {
		std::string out;
		disk_info parent_readable;
		const ret_t ok = get_disk_info(locked + "/inner", parent_readable);
		out += check(ok == nullptr, "parent query " + ret_to_string(ok));
		out += check(parent_readable.total_bytes == total, "parent figures");

		disk_info refused;
		const ret_t denied = get_disk_info(locked + "/inner/deeper", refused);
		out += check(denied && denied->get_code() == FAIL_ACCESS_DENIED, "code " + ret_to_string(denied));
		out += check(denied && denied->get_message() == "Access denied calling statvfs('" + locked +
									"/inner/deeper'), errno=13 - faking free disk space data",
			     "message " + ret_to_string(denied));
		out += check(refused.total_bytes == fake_total && refused.free_bytes == fake_free &&
				     refused.available_bytes == fake_free,
			     "fake figures");
		return out;
	}));
}

TEST_F(PortTest, FileInfo)
{
	write_text(path("five"), "12345");
	const timespec times[2] = {{1500000000, 0}, {1600000000, 5}};
	ASSERT_EQ(::utimensat(AT_FDCWD, path("five").c_str(), times, 0), 0);

	file_info info;
	EXPECT_EQ(get_file_info(path("five"), info), nullptr);
	EXPECT_EQ(info.path, path("five"));
	EXPECT_TRUE(info.exists);
	EXPECT_FALSE(info.is_dir);
	EXPECT_EQ(info.size, 5);
	EXPECT_EQ(info.atime, 1500000000.0);
	EXPECT_EQ(info.mtime, 1600000000.0);

	// A missing path keeps the earlier times in the same record.
	EXPECT_EQ(get_file_info(path("gone"), info), nullptr);
	EXPECT_EQ(info.path, path("gone"));
	EXPECT_FALSE(info.exists);
	EXPECT_FALSE(info.is_dir);
	EXPECT_EQ(info.size, 0);
	EXPECT_EQ(info.atime, 1500000000.0);
	EXPECT_EQ(info.mtime, 1600000000.0);

	file_info dir;
	EXPECT_EQ(get_file_info(dir_.string(), dir), nullptr);
	EXPECT_TRUE(dir.exists);
	EXPECT_TRUE(dir.is_dir);

	file_info bad;
	const ret_t ret = get_file_info(path("five/x"), bad);
	ASSERT_NE(ret, nullptr);
	EXPECT_EQ(ret->get_code(), FAIL);
	EXPECT_EQ(ret->get_message(), "Failed calling stat() on '" + path("five/x") + "'");
}

TEST_F(PortTest, FileExists)
{
	write_text(path("here"), "");
	test::captured_log log;
	EXPECT_TRUE(file_exists(path("here").c_str()));
	EXPECT_FALSE(file_exists(path("missing").c_str()));
	EXPECT_FALSE(file_exists(nullptr));
	EXPECT_TRUE(log.records().empty()) << "a missing file is not an error";

	EXPECT_FALSE(file_exists(path("here/x").c_str()));
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::ERROR),
		  std::vector<std::string>{"Checking for existence of '" + path("here/x") + "' failed with errno=20"});
}

TEST_F(PortTest, RenameTakesTheDestinationFirst)
{
	write_text(path("from"), "data");
	test::captured_log log;
	EXPECT_TRUE(rename_file(path("to"), path("from")));
	EXPECT_EQ(read_text(path("to")), "data");
	EXPECT_FALSE(fs::exists(path("from")));
	EXPECT_TRUE(log.records().empty());

	EXPECT_FALSE(rename_file(path("other"), path("from")));
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::WARN),
		  std::vector<std::string>{"rename from " + path("from") + " to " + path("other") +
					   " failed, errno: 2 No such file or directory, res: -1"});
}

TEST_F(PortTest, RenameAcrossFileSystemsIsRefused)
{
	struct stat64 here, shm;
	if (::stat64("/dev/shm", &shm) != 0 || ::stat64(dir_.c_str(), &here) != 0 || here.st_dev == shm.st_dev)
		GTEST_SKIP() << "no second file system at /dev/shm";
	fs::create_directories(path("dir"));
	const std::string target = "/dev/shm/port_test_" + std::to_string(::getpid());
	test::captured_log log;
	EXPECT_FALSE(rename_file(target, path("dir")));
	EXPECT_TRUE(fs::is_directory(path("dir")));
	EXPECT_FALSE(fs::exists(target));
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::WARN),
		  std::vector<std::string>{"rename from " + path("dir") + " to " + target +
					   " failed, errno: 18 Invalid cross-device link, res: -1"});
}

TEST(Port, WorkingDirectory)
{
	char buffer[4096];
	EXPECT_EQ(qarn_getcwd(buffer, sizeof(buffer)), nullptr);
	EXPECT_EQ(fs::path(buffer), fs::current_path());

	char tiny[1];
	for (char *b : {tiny, static_cast<char *>(nullptr)}) {
		const ret_t ret = qarn_getcwd(b, sizeof(tiny));
		ASSERT_NE(ret, nullptr);
		EXPECT_EQ(ret->get_code(), FAIL);
		EXPECT_EQ(ret->get_message(), "Failed getting current directory");
	}
}

TEST(Port, AbsolutePaths)
{
	const std::pair<const char *, bool> cases[] = {
		{"", false}, {"/", false}, {"a", false}, {"a/b", false}, {"/a", true}, {"//", true},
	};
	for (const auto &[p, expected] : cases)
		EXPECT_EQ(is_absolute_path(p), expected) << "'" << p << "'";
}

TEST(Port, OsVersionNamesKernelAndRelease)
{
	const std::string type = trimmed(read_text("/proc/sys/kernel/ostype"));
	const std::string release = trimmed(read_text("/proc/sys/kernel/osrelease"));
	if (type.empty() || release.empty())
		GTEST_SKIP() << "/proc/sys/kernel is not readable";
	EXPECT_EQ(get_os_version(), type + " " + release);
}

TEST(Port, MemoryFiguresOfThisMachine)
{
	VANTREL_SKIP_UNDER_EMULATION("qemu's sysinfo cuts the memory figures to 32 bits");
	memory_info info;
	info.peak_working_set = 99;
	EXPECT_EQ(get_memory_info(info), nullptr);

	struct sysinfo system;
	ASSERT_EQ(::sysinfo(&system), 0);
	EXPECT_EQ(info.total_virtual_memory, uint64_t(system.totalram) * system.mem_unit);
	EXPECT_GT(info.available_virtual_memory, 0u);
	EXPECT_LE(info.available_virtual_memory, info.total_virtual_memory);

	// The kernel's own resident-set line, read a moment later.
	uint64_t vm_rss_kib = 0;
	std::istringstream status(read_text("/proc/self/status"));
	for (std::string line; std::getline(status, line);)
		if (line.starts_with("VmRSS:"))
			vm_rss_kib = std::stoull(line.substr(6));
	ASSERT_GT(vm_rss_kib, 0u);
	EXPECT_NEAR(double(info.current_working_set), double(vm_rss_kib * 1024), 16.0 * 1024 * 1024);

	for (uint64_t unused : {info.process_heap_size, info.total_physical_memory, info.available_physical_memory,
				info.installed_physical_memory, info.peak_working_set, info.peak_page_file_usage,
				info.current_page_file_usage})
		EXPECT_EQ(unused, 0u);
}

TEST_F(PortTest, MemoryFiguresFromGivenFiles)
{
	write_text(path("statm"), "1000 25 10 1 0 50 0\n");
	write_text(path("meminfo"), "MemTotal:        8000000 kB\n"
				    "MemFree:         1000000 kB\n"
				    "MemAvailable:    5000000 kB\n"
				    "Buffers:           20000 kB\n"
				    "Cached:           300000 kB\n"
				    "SwapCached:         4000 kB\n"
				    "Active:          9999999 kB\n"
				    "garbage line\n"
				    "SwapTotal:       2000000 kB\n");
	const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));

	memory_info info;
	EXPECT_EQ(read_memory_info(path("statm").c_str(), path("meminfo").c_str(), info), nullptr);
	EXPECT_EQ(info.current_working_set, 25 * page);
	EXPECT_EQ(info.total_virtual_memory, 8000000ull * 1024);
	// Free plus buffers plus cache, the swap cache included.
	EXPECT_EQ(info.available_virtual_memory, (1000000ull + 20000 + 300000 + 4000) * 1024);

	// Figures above 4 GiB stay whole.
	write_text(path("big"), "MemTotal:       67108864 kB\nMemFree:        33554432 kB\n");
	EXPECT_EQ(read_memory_info(path("statm").c_str(), path("big").c_str(), info), nullptr);
	EXPECT_EQ(info.total_virtual_memory, 64ull << 30);
	EXPECT_EQ(info.available_virtual_memory, 32ull << 30);

	// An unreadable file leaves only its own figures at 0.
	EXPECT_EQ(read_memory_info(path("missing").c_str(), path("meminfo").c_str(), info), nullptr);
	EXPECT_EQ(info.current_working_set, 0u);
	EXPECT_EQ(info.total_virtual_memory, 8000000ull * 1024);
	write_text(path("short_statm"), "1000\n");
	EXPECT_EQ(read_memory_info(path("short_statm").c_str(), path("missing").c_str(), info), nullptr);
	EXPECT_EQ(info.current_working_set, 0u);
	EXPECT_EQ(info.total_virtual_memory, 0u);
	EXPECT_EQ(info.available_virtual_memory, 0u);
}

TEST(Port, InterfaceAddressesIncludeLoopback)
{
	const std::vector<std::string> addresses = get_interface_addresses();
	for (const std::string &entry : addresses) {
		const size_t colon = entry.find(": ");
		ASSERT_NE(colon, std::string::npos) << entry;
		EXPECT_TRUE(fs::exists("/sys/class/net/" + entry.substr(0, colon))) << entry;
	}
	const bool lo_up = fs::exists("/sys/class/net/lo") &&
			   trimmed(read_text("/sys/class/net/lo/operstate")) != "down";
	if (!lo_up)
		GTEST_SKIP() << "the loopback interface is down";
	EXPECT_NE(std::find(addresses.begin(), addresses.end(), "lo: 127.0.0.1"), addresses.end())
		<< ::testing::PrintToString(addresses);
}

TEST(Port, DeviceIdIsTheAddressOfAnIpv4Interface)
{
	// Independently: the hardware addresses of non-loopback interfaces that
	// hold an IPv4 address.
	std::set<std::string> candidates;
	struct ifaddrs *list = nullptr;
	ASSERT_EQ(::getifaddrs(&list), 0);
	for (const struct ifaddrs *e = list; e != nullptr; e = e->ifa_next) {
		if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || (e->ifa_flags & IFF_LOOPBACK) != 0)
			continue;
		std::string mac = trimmed(read_text(std::string("/sys/class/net/") + e->ifa_name + "/address"));
		std::erase(mac, ':');
		candidates.insert(mac.substr(0, 12));
	}
	::freeifaddrs(list);

	const std::string id = port_get_device_id();
	if (candidates.empty()) {
		EXPECT_EQ(id, "");
		GTEST_SKIP() << "no non-loopback interface with an IPv4 address";
	}
	ASSERT_EQ(id.size(), 12u) << id;
	EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
	EXPECT_TRUE(candidates.contains(id)) << id;
}

TEST(Port, OnlyLoopbackMeansNoDeviceIdAndNoAddresses)
{
	EXPECT_CHILD_PASSED(in_new_network_namespace([] {
		std::string out = check(port_get_device_id().empty(), "device id '" + port_get_device_id() + "'");
		out += check(get_interface_addresses().empty(), "addresses");
		return out;
	}));
}

// A tunnel listed first has no hardware address: the id comes from the
// next interface that has one.
TEST(Port, DeviceIdSkipsInterfacesWithoutAnAddressOfTheirOwn)
{
	EXPECT_CHILD_PASSED(in_new_network_namespace([]() -> std::string {
		const int made = std::system("{ ip tuntap add tun0 mode tun && ip addr add 10.7.7.7/24 dev tun0 && "
					     "ip link add v0 type veth peer name v1 && "
					     "ip link set v1 address 02:11:22:33:44:55 && "
					     "ip addr add 10.9.8.9/24 dev v1; } >/dev/null 2>&1");
		if (made != 0)
			return "SKIP: cannot make a tun and a veth interface here";
		return check(port_get_device_id() == "021122334455", "device id '" + port_get_device_id() + "'");
	}));
}

TEST(Port, AppdataDirectoryIsHome)
{
	const char *saved = std::getenv("HOME");
	const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;

	char buffer[16];
	::setenv("HOME", "/home/player", 1);
	get_appdata_directory(buffer, sizeof(buffer));
	EXPECT_STREQ(buffer, "/home/player");

	::setenv("HOME", "/home/exactly15", 1);
	get_appdata_directory(buffer, sizeof(buffer));
	EXPECT_STREQ(buffer, "/home/exactly15");

	{
		test::captured_log log;
		::setenv("HOME", "/home/sixteen_ch", 1);
		get_appdata_directory(buffer, sizeof(buffer));
		EXPECT_STREQ(buffer, "") << "a cut path would name another directory";
		const auto errors = log.texts(LOG_CORVO, log_severity::ERROR);
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_TRUE(errors[0].starts_with(
			"qarn_cpy: Unable to copy string '/home/sixteen_ch', too big for destination buffer: 16 >= 16"))
			<< errors[0];
	}

	::unsetenv("HOME");
	std::memcpy(buffer, "stale", 6);
	get_appdata_directory(buffer, sizeof(buffer));
	EXPECT_STREQ(buffer, "");

	if (home)
		::setenv("HOME", home->c_str(), 1);
}

TEST(Port, UnsupportedOperations)
{
	const ret_t dump = write_core_dump_to_file("/tmp/core", "stuck playback");
	ASSERT_NE(dump, nullptr);
	EXPECT_EQ(dump->get_code(), FAIL_UNSUPPORTED);
	EXPECT_EQ(dump->get_message(),
		  "Dump requested (stuck playback), but this platform does not support runtime core dumps.");

	// Never dereferenced: the application is not needed to refuse.
	alignas(64) unsigned char storage[64] = {};
	auto &application = *reinterpret_cast<qarn_application *>(storage);
	const uint8_t package[] = {1, 2, 3};
	test::captured_log log;
	const ret_t deploy = deploy_new_corvo(application, package, sizeof(package));
	ASSERT_NE(deploy, nullptr) << "nothing was deployed";
	EXPECT_EQ(deploy->get_code(), FAIL_UNSUPPORTED);
	EXPECT_EQ(log.texts(LOG_CORVO, log_severity::WARN),
		  std::vector<std::string>{"deploy_new_corvo is unimplemented"});
}

TEST(PortDeathTest, SegfaultHandlerAnnouncesAndKeepsTheSignal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			install_segfault_handler();
			std::raise(SIGSEGV);
		},
		::testing::KilledBySignal(SIGSEGV), "SIGSEGV!");
}

namespace qarn {
namespace {

// The module installs the handler when the application initialises it.
TEST(PortDeathTest, ThePortModuleInstallsTheHandlerAtInit)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			std::unique_ptr<qarn_module_instance> module;
			if (port_module_descriptor.factory(nullptr, module) || !module || module->qarn_init(nullptr))
				std::exit(1);
			std::raise(SIGSEGV);
		},
		::testing::KilledBySignal(SIGSEGV), "SIGSEGV!");
	EXPECT_EQ(port_module_descriptor.id, MODULE_PORT);
	EXPECT_STREQ(port_module_descriptor.name, "port");
}

} // namespace
} // namespace qarn
