#include "fixed.h"

namespace vorn {
namespace {

fixed_paths table;
time_limits time_table;

// Every member of the table, so that a test root reaches all of them.
constexpr std::string fixed_paths::*all_members[] = {
	&fixed_paths::config_file, &fixed_paths::cache_file, &fixed_paths::machine_file,
	&fixed_paths::version_file, &fixed_paths::hostname_file, &fixed_paths::cmdline_file,
	&fixed_paths::mounts_file, &fixed_paths::factory_info_file, &fixed_paths::syslog_socket,
	&fixed_paths::led_dir, &fixed_paths::client_certificate, &fixed_paths::ca_bundle,
	&fixed_paths::extlinux_template, &fixed_paths::extlinux_conf, &fixed_paths::data_mount,
	&fixed_paths::data_work_base, &fixed_paths::volatile_base, &fixed_paths::volatile_mount,
	&fixed_paths::shadow_mount, &fixed_paths::dev_zero, &fixed_paths::flash_bootloader,
	&fixed_paths::flash_rescue, &fixed_paths::shadow_block, &fixed_paths::melvok_source_disk,
	&fixed_paths::fw_printenv, &fixed_paths::fw_setenv, &fixed_paths::dd, &fixed_paths::tar,
	&fixed_paths::mount, &fixed_paths::umount, &fixed_paths::sync, &fixed_paths::mkfs_ext4,
	&fixed_paths::mkfs_vfat, &fixed_paths::flash_erase, &fixed_paths::parted,
	&fixed_paths::sfdisk, &fixed_paths::spi_get_info, &fixed_paths::eeprom_read,
	&fixed_paths::eeprom_write, &fixed_paths::notify_script,
};
static_assert(std::size(all_members) * sizeof(std::string) == sizeof(fixed_paths),
	      "a path of the table is missing from the member list");

} // namespace

const fixed_paths &paths() noexcept
{
	return table;
}

const time_limits &limits() noexcept
{
	return time_table;
}

time_limits &limits_for_test() noexcept
{
	return time_table;
}

void paths_set_root(std::string_view root)
{
	fixed_paths fresh;
	for (std::string fixed_paths::*member : all_members)
		fresh.*member = std::string(root) + fresh.*member;
	table = std::move(fresh);
}

void paths_reset() noexcept
{
	table = fixed_paths{};
	time_table = time_limits{};
}

} // namespace vorn
