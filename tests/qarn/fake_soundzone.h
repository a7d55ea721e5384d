/*
 * Serves the sound-zone interface from fields with fixed defaults, so a reader gets an answer
 * without any pairing or network. Some values are copied out under a mutex and may change during a
 * run; the others are read without a lock. A test registers the descriptor in its module table,
 * and the factory behind it creates the module.
 */
#pragma once

// The sound-zone module as its readers see it. The values are the test's to
// set before the application starts; the zone id also while it runs, since
// the playback thread reads it.

#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/module.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qarn::test {

struct fake_soundzone : qarn_module_instance, qarn_soundzone_interface {
	fake_soundzone() : qarn_module_instance(MODULE_SOUNDZONE, "soundzone") {}

	std::string get_soundzone_id() override
	{
		const std::lock_guard lock(mutex);
		return soundzone_id;
	}
	std::string get_location_id() override { return location_id; }
	std::string get_account_id() override { return account_id; }
	std::string get_device_id() override { return device_id; }
	std::string get_time_zone_name() override { return time_zone_name; }
	bool is_demo() override { return false; }
	int32_t get_tier() override { return tier; }
	bool is_mixed_tiers() override { return false; }
	std::string get_soundzone_name() override { return soundzone_name; }
	std::string get_account_name() override { return account_name; }
	std::string get_location_name() override { return location_name; }
	double get_location_latitude() override { return latitude; }
	double get_location_longitude() override { return longitude; }
	int32_t get_content_provider() override { return content_provider; }
	std::string get_device_label() override { return device_label; }
	std::string get_device_description() override { return device_description; }
	std::string get_iso_country() override
	{
		const std::lock_guard lock(mutex);
		return iso_country;
	}
	std::string get_remote_access_code() override
	{
		const std::lock_guard lock(mutex);
		return remote_access_code;
	}
	std::string get_channel_id() override
	{
		const std::lock_guard lock(mutex);
		return channel_id;
	}
	int32_t get_channel_type() override
	{
		const std::lock_guard lock(mutex);
		return channel_type;
	}

	// Guards soundzone_id, remote_access_code, iso_country, channel_id and channel_type, whose
	// getters lock it. A test changing one of these in a running application must hold it as well.
	// The remaining fields have no such protection and must be set before other threads read them.
	std::mutex mutex;
	std::string soundzone_id = "zone";
	std::string remote_access_code;
	std::string location_id, account_id, device_id, time_zone_name;
	int32_t tier = 0;
	std::string soundzone_name, account_name, location_name;
	double latitude = 0, longitude = 0;
	int32_t content_provider = 2;
	std::string device_label, device_description;
	std::string iso_country, channel_id;
	int32_t channel_type = 0;
};

// T lets a test register its own subclass of the fake. It must be default-constructible, since the
// factory passes no arguments, and must convert to qarn_module_instance.
template <typename T = fake_soundzone>
ret_t make_fake_soundzone(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<T>();
	return {};
}

// Uses the plain fake; a subclass needs a descriptor of its own with make_fake_soundzone of that
// type.
inline const qarn_module_descriptor fake_soundzone_descriptor{"soundzone", MODULE_SOUNDZONE, make_fake_soundzone<>};

} // namespace qarn::test
