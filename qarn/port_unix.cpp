#include "qarn/port_unix.h"

#include "qarn/log/log.h"
#include "util/errno_text.h"
#include "util/file_ops.h"
#include "util/stdio_ptr.h"
#include "util/unique_fd.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qarn {
namespace {

extern "C" void on_segfault(int signal_number)
{
	static constexpr char message[] = "SIGSEGV!\n";
	// Only async-signal-safe calls here; nothing to do when the write fails.
	[[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof(message) - 1);
	std::signal(signal_number, SIG_DFL);
	std::raise(signal_number);
}

bool read_statm(const char *path, memory_info &info)
{
	stdio_ptr file{std::fopen(path, "r")};
	if (!file)
		return false;
	unsigned long total_pages = 0, resident_pages = 0;
	if (std::fscanf(file.get(), "%lu %lu", &total_pages, &resident_pages) != 2)
		return false;
	const long page_size = ::sysconf(_SC_PAGESIZE);
	info.current_working_set = uint64_t{resident_pages} * uint64_t(page_size > 0 ? page_size : 0);
	return true;
}

void read_meminfo(const char *path, memory_info &info)
{
	stdio_ptr file{std::fopen(path, "r")};
	if (!file)
		return;
	char line[256];
	while (std::fgets(line, sizeof(line), file.get()) != nullptr) {
		unsigned long kib = 0;
		if (std::sscanf(line, "%*s %lu", &kib) != 1)
			continue;
		const uint64_t bytes = uint64_t{kib} * 1024;
		// By substring, so "SwapCached:" counts as cache too; the kernel
		// lists MemFree before the buffer and cache lines.
		if (std::strstr(line, "MemTotal:") != nullptr)
			info.total_virtual_memory = bytes;
		else if (std::strstr(line, "MemFree:") != nullptr)
			info.available_virtual_memory = bytes;
		else if (std::strstr(line, "Buffers:") != nullptr || std::strstr(line, "Cached:") != nullptr)
			info.available_virtual_memory += bytes;
	}
}

// 0 on success, else the error number; the record is written only on success.
int query_disk(const std::string &path, disk_info &info) noexcept
{
	struct statvfs64 stats;
	if (::statvfs64(path.c_str(), &stats) != 0)
		return errno;
	const uint64_t fragment = stats.f_frsize;
	info.free_bytes = fragment * stats.f_bfree;
	info.total_bytes = fragment * stats.f_blocks;
	info.available_bytes = fragment * stats.f_bavail;
	return 0;
}

constexpr disk_info fake_disk_info{524288000, 10485760000, 524288000};

// 0 when made, else the error number.
int make_dir(const std::string &path) noexcept
{
	return ::mkdir(path.c_str(), 0775) == 0 ? 0 : errno;
}

[[nodiscard]] ret_t make_dir_failure(const std::string &path, int error)
{
	switch (error) {
	case EEXIST:
		return QARN_RET(FAIL_ALREADY_EXISTS, "Directory already exists: '%s'", path);
	case EACCES:
		QARN_LOG(LOG_CORVO, log_severity::WARN)
			.append_string(fmt::sprintf(
				"WARNING: Failed to create directory '%s' due to permission error.", path));
		return QARN_RET(FAIL_ACCESS_DENIED, "Access denied: '%s'", path);
	default:
		return QARN_RET(FAIL, "Error creating directory '%s' - errno=%i (%s)", path, error,
				errno_text(error));
	}
}

} // namespace

void install_segfault_handler()
{
	std::signal(SIGSEGV, on_segfault);
}

std::string port_get_device_id()
{
	const unique_fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
	if (!sock.is_valid())
		return {};

	alignas(struct ifreq) char buffer[1024];
	struct ifconf list {};
	list.ifc_len = sizeof(buffer);
	list.ifc_buf = buffer;
	if (::ioctl(sock.get(), SIOCGIFCONF, &list) < 0)
		return {};

	// The list holds only interfaces with an IPv4 address.
	const size_t count = size_t(list.ifc_len) / sizeof(struct ifreq);
	for (size_t i = 0; i < count; ++i) {
		struct ifreq request {};
		const auto *entry = reinterpret_cast<const struct ifreq *>(buffer) + i;
		std::memcpy(request.ifr_name, entry->ifr_name, IFNAMSIZ - 1);

		if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) < 0)
			break;
		if ((request.ifr_flags & IFF_LOOPBACK) != 0)
			continue;
		if (::ioctl(sock.get(), SIOCGIFHWADDR, &request) < 0)
			continue;
		const auto *mac = reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data);
		// A tunnel has no address of its own (all zeros) and a broken driver
		// may report the broadcast one: two devices would share the id.
		const auto same = [mac](unsigned char value) {
			return std::all_of(mac, mac + 6, [value](unsigned char c) { return c == value; });
		};
		if (same(0x00) || same(0xff))
			continue;
		return fmt::sprintf("%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
				    mac[5]);
	}
	return {};
}

[[nodiscard]] ret_t read_memory_info(const char *statm_path, const char *meminfo_path, memory_info &info)
{
	info = memory_info{};
	read_statm(statm_path, info);
	read_meminfo(meminfo_path, info);
	return {};
}

[[nodiscard]] ret_t get_memory_info(memory_info &info)
{
	return read_memory_info("/proc/self/statm", "/proc/meminfo", info);
}

[[nodiscard]] ret_t get_disk_info(const std::string &path, disk_info &info)
{
	for (;;) {
		const int error = query_disk(path, info);
		if (error == 0)
			return {};
		info = fake_disk_info;

		switch (error) {
		case EINTR:
			continue;
		case ENOENT:
		case EIO:
		case ENOMEM:
		case EFAULT:
		case ENOSYS:
		case EOVERFLOW:
			return QARN_RET(FAIL,
					"Unexpected error calling statvfs('%s'), errno=%d (%s) - faking free disk space data",
					path, error, errno_text(error));
		case EACCES: {
			// A directory we may not search can still sit on a readable parent.
			const int parent_error = query_disk(path_parent(path), info);
			if (parent_error == 0)
				return {};
			return QARN_RET(FAIL_ACCESS_DENIED,
					"Access denied calling statvfs('%s'), errno=%d - faking free disk space data",
					path, parent_error);
		}
		default:
			return QARN_RET(FAIL,
					"Unknown error calling statvfs('%s'), errno=%d (%s) - faking free disk space data",
					path, error, errno_text(error));
		}
	}
}

[[nodiscard]] ret_t get_file_info(const std::string &path, file_info &info)
{
	info.path = path;
	struct stat64 stats;
	if (qarn_stat(path, &stats) == 0) {
		info.exists = true;
		info.is_dir = (stats.st_mode & S_IFDIR) != 0;
		info.size = stats.st_size;
		info.atime = double(stats.st_atim.tv_sec);
		info.mtime = double(stats.st_mtim.tv_sec);
		return {};
	}
	if (errno != ENOENT)
		return QARN_RET(FAIL, "Failed calling stat() on '%s'", path);
	info.exists = false;
	info.is_dir = false;
	info.size = 0;
	return {};
}

bool file_exists(const char *path)
{
	if (path == nullptr)
		return false;
	struct stat64 stats;
	if (::stat64(path, &stats) == 0)
		return true;
	const int error = errno;
	if (error != ENOENT) {
		QARN_LOG(LOG_CORVO, log_severity::ERROR)
			.append_string(fmt::sprintf("Checking for existence of '%s' failed with errno=%d",
						    path, error));
	}
	return false;
}

[[nodiscard]] ret_t create_dir(const std::string &path)
{
	// Parents first, shortest first; the root itself is never made.
	for (size_t slash = path.find('/', 1); slash != std::string::npos;
	     slash = path.find('/', slash + 1)) {
		const std::string parent = path.substr(0, slash);
		const int error = make_dir(parent);
		if (error != 0 && error != EEXIST)
			return make_dir_failure(parent, error);
	}
	const int error = make_dir(path);
	if (error != 0)
		return make_dir_failure(path, error);
	return {};
}

bool rename_file(const std::string &to, const std::string &from)
{
	errno = 0;
	const int res = std::rename(from.c_str(), to.c_str());
	if (res == 0)
		return true;
	const int error = errno;
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_string(fmt::sprintf("rename from %s to %s failed, errno: %d %s, res: %d", from,
					    to, error, errno_text(error), res));
	return false;
}

[[nodiscard]] ret_t qarn_getcwd(char *buffer, size_t size)
{
	// A null buffer would make the C library allocate one that nobody frees.
	if (buffer == nullptr || ::getcwd(buffer, size) == nullptr)
		return QARN_RET(FAIL, "Failed getting current directory");
	return {};
}

bool is_absolute_path(const std::string &path)
{
	return path.size() >= 2 && path[0] == '/';
}

std::string get_os_version()
{
	struct utsname names;
	if (::uname(&names) != 0)
		return "N/A";
	return fmt::sprintf("%s %s", names.sysname, names.release);
}

std::vector<std::string> get_interface_addresses()
{
	std::vector<std::string> addresses;
	struct ifaddrs *raw = nullptr;
	if (::getifaddrs(&raw) != 0)
		return addresses;
	const std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs *)> list{raw, ::freeifaddrs};

	for (const struct ifaddrs *entry = raw; entry != nullptr; entry = entry->ifa_next) {
		if (entry->ifa_addr == nullptr)
			continue;
		const int family = entry->ifa_addr->sa_family;
		const void *address;
		if (family == AF_INET)
			address = &reinterpret_cast<const struct sockaddr_in *>(entry->ifa_addr)->sin_addr;
		else if (family == AF_INET6)
			address = &reinterpret_cast<const struct sockaddr_in6 *>(entry->ifa_addr)->sin6_addr;
		else
			continue;
		char text[INET6_ADDRSTRLEN];
		if (::inet_ntop(family, address, text, sizeof(text)) == nullptr)
			continue;
		addresses.push_back(fmt::sprintf("%s: %s", entry->ifa_name, text));
	}
	return addresses;
}

void get_appdata_directory(char *buffer, size_t size)
{
	if (buffer == nullptr || size == 0)
		return;
	buffer[0] = '\0';
	const char *home = std::getenv("HOME");
	if (home == nullptr)
		return;
	// A cut path would name another directory: the copy refuses it instead.
	qarn_cpy_real(buffer, home, size, QARN_FFL);
}

[[nodiscard]] ret_t write_core_dump_to_file(const char * /*path*/, const char *description)
{
	return QARN_RET(FAIL_UNSUPPORTED,
			"Dump requested (%s), but this platform does not support runtime core dumps.",
			description != nullptr ? description : "");
}

[[nodiscard]] ret_t deploy_new_corvo(qarn_application & /*application*/, const uint8_t * /*package*/,
		       size_t /*length*/)
{
	QARN_LOG(LOG_CORVO, log_severity::WARN).append_cstr("deploy_new_corvo is unimplemented");
	// Nothing was deployed, so the caller must not go on as if it had been.
	return QARN_RET(FAIL_UNSUPPORTED, "deploy_new_corvo is unimplemented");
}

} // namespace qarn
