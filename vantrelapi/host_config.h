#pragma once

// The host's configuration record of any table version, copied at create
// into one value (its texts too, so the host may release them at once).
// Made and checked on the host's thread; read by the engine thread only.

#include "vantrelapi/vantrel.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace qarn {

struct host_config {
	// The table that took the record: 2 to 5.
	int32_t table_version = 0;
	// The record's own header: config_version (version 2) or sdk_version.
	int32_t config_version = 0;
	vantrel_sdk_version_t sdk_version{};
	vantrel_audio_callbacks *audio_api_callbacks = nullptr;
	// Empty for a null text.
	std::optional<std::string> diskcache_dir;
	int32_t diskcache_max_mb = 0;
	int32_t diskcache_remain_mb = 0;
	int32_t output_sample_channels = 0;
	int32_t output_sample_rate = 0;
	std::optional<std::string> vendor_hardware_id;
	std::optional<std::string> vendor_product_name;
	std::optional<std::string> vendor_secret;
	std::optional<std::string> app_version;
	bool disable_exception_handler = false;
	bool soft_pair = false;
	bool streaming_only = false;
	vantrel_load_refresh_token load_refresh_token = nullptr;
	vantrel_save_refresh_token save_refresh_token = nullptr;
	// Version 5: the log callback in effect and the options, when given.
	vantrel_log_callback log_callback = nullptr;
	void *log_user_data = nullptr;
	bool has_options = false;
	bool initially_paused = false;
};

// The record's version words, checked before any other field is read: on
// the device the layouts differ, so a record of another version would hand
// integers over as text pointers. VANTREL_CREATE_OK, or
// VANTREL_CREATE_BAD_VERSION after the refusal's lines on out.
int32_t check_version_header(int32_t table_version, int32_t config_version, std::FILE *out);
int32_t check_version_header(int32_t table_version, const vantrel_sdk_version_t &sdk_version, std::FILE *out);

// Only for a record whose version words have passed.
host_config host_config_of(const vantrel_config_v2_t &record);
host_config host_config_of(const vantrel_config_v3_t &record);
host_config host_config_of(const vantrel_config_v4_t &record);
host_config host_config_of(const vantrel_config_v5_t &record);

// "major.minor".
std::string vantrel_version_text(const vantrel_sdk_version_t &version);

// A text that is given: not null and, from version 3 on, not empty.
bool is_present(const host_config &config, const std::optional<std::string> &text);

// The checks of the fields after the header in their order: the first
// failing one's code, after its lines on out (never a field's value);
// VANTREL_CREATE_OK when the record may be used.
int32_t check_host_config(const host_config &config, std::FILE *out);

} // namespace qarn
