#pragma once

// The one place that talks to Linux for device identity, memory and disk
// figures, file metadata, directories and network interfaces. The functions
// keep no state and may run on any thread.

#include "util/ret_value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;

struct file_info {
	std::string path;
	bool exists = false;
	bool is_dir = false;
	int64_t size = 0;
	// Whole seconds since the epoch.
	double atime = 0;
	double mtime = 0;
};

struct disk_info {
	uint64_t free_bytes = 0;
	uint64_t total_bytes = 0;
	uint64_t available_bytes = 0;
};

// Named as the monitor's JSON keys name them. Linux fills only
// total_virtual_memory, available_virtual_memory and current_working_set.
struct memory_info {
	uint64_t process_heap_size = 0;
	uint64_t total_physical_memory = 0;
	uint64_t total_virtual_memory = 0;
	uint64_t available_physical_memory = 0;
	uint64_t available_virtual_memory = 0;
	uint64_t installed_physical_memory = 0;
	uint64_t peak_working_set = 0;
	uint64_t current_working_set = 0;
	uint64_t peak_page_file_usage = 0;
	uint64_t current_page_file_usage = 0;
};

// Writes "SIGSEGV!" to standard error on a segmentation fault, then lets the
// default action end the process (and dump core where the system does).
// Installed once by the port module's initialisation and never removed.
void install_segfault_handler();

// Hardware address of the first non-loopback interface holding an IPv4
// address, as 12 lowercase hex digits; empty when there is none.
std::string port_get_device_id();

// Always succeeds; a /proc file that cannot be read leaves its figures 0.
[[nodiscard]] ret_t get_memory_info(memory_info &info);
// The same from the given statm and meminfo files.
[[nodiscard]] ret_t read_memory_info(const char *statm_path, const char *meminfo_path, memory_info &info);

// The record is filled on every outcome: with the fake figures on failure.
[[nodiscard]] ret_t get_disk_info(const std::string &path, disk_info &info);

// A missing path is success with exists false (the times keep their values).
[[nodiscard]] ret_t get_file_info(const std::string &path, file_info &info);

bool file_exists(const char *path);

// Creates the missing parents too; FAIL_ALREADY_EXISTS when the directory is
// there already (callers that only need it to exist drop that code).
[[nodiscard]] ret_t create_dir(const std::string &path);

// The destination comes first. True when the rename took place.
bool rename_file(const std::string &to, const std::string &from);

[[nodiscard]] ret_t qarn_getcwd(char *buffer, size_t size);

// At least two characters, the first a '/': "/" alone is not absolute here.
bool is_absolute_path(const std::string &path);

// "Linux 6.1.0", or "N/A".
std::string get_os_version();

// "name: address" for every IPv4 and IPv6 address, in the system's order.
std::vector<std::string> get_interface_addresses();

// The home directory; an empty text when HOME is unset or does not fit.
void get_appdata_directory(char *buffer, size_t size);

// Linux offers no runtime core dump: always FAIL_UNSUPPORTED.
[[nodiscard]] ret_t write_core_dump_to_file(const char *path, const char *description);

// Self-upgrade is done by the device's own update client on this platform.
[[nodiscard]] ret_t deploy_new_corvo(qarn_application &application, const uint8_t *package, size_t length);

} // namespace qarn
