#pragma once

// The demo device as the tests' hosts present it: the demo world with the
// device in its zone, the version-5 record a host in this process hands
// create, and a log callback that keeps the lines.
// Threads: keep_line runs on any of the player's threads; the test's reads
// of the kept lines take the same lock.

#include "tools/host/host_audio.h"
#include "util/clock.h"
#include "vantrelapi/vantrel.h"

#include "util/nlohmann_json.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {

inline constexpr const char *DEMO_HARDWARE_ID = "hw-0001";
inline constexpr const char *DEMO_SECRET = "vendor-secret-0001";

// The demo world (tools/backend/scenario.json), with the device in the
// demo zone.
inline nlohmann::json demo_world()
{
	std::ifstream in(std::string(VANTREL_TEST_SOURCE_DIR) + "/../tools/backend/scenario.json");
	nlohmann::json world = nlohmann::json::parse(in);
	world["identity"]["devices"][DEMO_HARDWARE_ID] = {{"secret", DEMO_SECRET},
							   {"zone", "demo-zone"},
							   {"location", "demo-location"},
							   {"account", "demo-account"}};
	world["devices"][DEMO_HARDWARE_ID] = world["devices"]["paired-demo-zone"];
	return world;
}

// The device's record, playing into audio with its cache in cache: both
// must outlive the create the record is handed to.
inline vantrel_config_v5_t demo_record(host_audio &audio, const std::string &cache)
{
	vantrel_config_v5_t r{};
	r.sdk_version = {5, 0};
	r.audio_api_callbacks = &audio.callbacks;
	r.diskcache_dir = cache.c_str();
	r.diskcache_max_mb = 100;
	r.output_sample_channels = 2;
	r.output_sample_rate = 44100;
	r.vendor_hardware_id = DEMO_HARDWARE_ID;
	r.vendor_product_name = "Shop box";
	r.vendor_secret = DEMO_SECRET;
	r.app_version = "12.3";
	r.disable_exception_handler = 1;
	return r;
}

// The lines of a player's log callback, kept for the test to wait on.
struct log_lines {
	std::mutex mutex;
	std::vector<std::string> lines;

	std::vector<std::string> taken()
	{
		const std::lock_guard lock(mutex);
		return lines;
	}
	bool has(const std::string &part)
	{
		const std::lock_guard lock(mutex);
		for (const std::string &line : lines)
			if (line.find(part) != std::string::npos)
				return true;
		return false;
	}
	// Within a bound of real time; false at the bound.
	bool wait_for(const std::string &part)
	{
		const real_deadline deadline(30 * NS_PER_SEC);
		while (!has(part)) {
			if (deadline.passed())
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	}
};

// The log callback; user_data is a log_lines.
inline void keep_line(const char *line, void *user_data)
{
	auto *kept = static_cast<log_lines *>(user_data);
	const std::lock_guard lock(kept->mutex);
	kept->lines.emplace_back(line);
}

} // namespace qarn::test
