#pragma once

// The sound zone and authentication the render host plays under: fixed
// values in the shape of those modules, and no network behind them. The
// zone tells its country and channel only once the host has its tracks in
// place, so the engine never starts before the cache is filled.

#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/module.h"
#include "qarn/track/content_provider.h"

#include <atomic>
#include <memory>
#include <string>

namespace qarn::render {

inline constexpr const char *RENDER_ZONE_ID = "render-zone";
inline constexpr const char *RENDER_DEVICE_ID = "render-device";
// The one collection, played as a collection channel of the same id.
inline constexpr const char *RENDER_COLLECTION_ID = "render-collection";
inline constexpr int32_t COLLECTION_CHANNEL_TYPE = 2;

class render_zone final : public qarn_module_instance, public qarn_soundzone_interface {
public:
	render_zone() : qarn_module_instance(MODULE_SOUNDZONE, "soundzone") {}

	void go_live() noexcept { live_.store(true); }

	std::string get_soundzone_id() override { return RENDER_ZONE_ID; }
	std::string get_location_id() override { return "render-location"; }
	std::string get_account_id() override { return "render-account"; }
	std::string get_device_id() override { return RENDER_DEVICE_ID; }
	std::string get_time_zone_name() override { return "UTC"; }
	bool is_demo() override { return false; }
	int32_t get_tier() override { return 0; }
	bool is_mixed_tiers() override { return false; }
	std::string get_soundzone_name() override { return "vantrel-render"; }
	std::string get_account_name() override { return "vantrel-render"; }
	std::string get_location_name() override { return "vantrel-render"; }
	double get_location_latitude() override { return 0; }
	double get_location_longitude() override { return 0; }
	int32_t get_content_provider() override { return static_cast<int32_t>(content_provider_id::KELVANE); }
	std::string get_device_label() override { return "render"; }
	std::string get_device_description() override { return "vantrel-render"; }
	std::string get_iso_country() override { return live_.load() ? "SE" : ""; }
	std::string get_channel_id() override { return live_.load() ? RENDER_COLLECTION_ID : ""; }
	int32_t get_channel_type() override { return live_.load() ? COLLECTION_CHANNEL_TYPE : 0; }

private:
	std::atomic<bool> live_{false};
};

class render_auth final : public qarn_module_instance, public qarn_auth_interface {
public:
	render_auth() : qarn_module_instance(MODULE_AUTH, "auth") {}

	std::optional<std::string> get_qarn_access_token() override { return std::nullopt; }
	std::string get_device_id() override { return RENDER_DEVICE_ID; }
	ret_t set_qarn_server_time(time_point_ns) override { return {}; }
	bool is_paired() override { return true; }
};

inline const qarn_module_descriptor render_zone_descriptor{
	"soundzone", MODULE_SOUNDZONE, [](qarn_application *, std::unique_ptr<qarn_module_instance> &module) -> ret_t {
		module = std::make_unique<render_zone>();
		return {};
	}};

inline const qarn_module_descriptor render_auth_descriptor{
	"auth", MODULE_AUTH, [](qarn_application *, std::unique_ptr<qarn_module_instance> &module) -> ret_t {
		module = std::make_unique<render_auth>();
		return {};
	}};

} // namespace qarn::render
