#pragma once

// The four records the back end keeps of this device's place in a business:
// the device, its account, the location and the sound zone it is paired
// with; their stored form in the session file; and the test every received
// zone, location and account record passes before it is applied. Value
// types: whoever holds one owns it.

#include "qarn/channel/channel_type.h"
#include "qarn/track/content_provider.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>

struct json_object;

namespace qarn {

class soundzone_module_data;

// Bit of the user-settings sets: the channel chosen on the device.
constexpr uint64_t USER_SETTING_PLAY_FROM = 2;

struct gps_coord {
	double latitude = 0;
	double longitude = 0;
};

struct device_record {
	std::string id_qarn;
	std::string label;
	std::string description;
};

struct account_record {
	std::string id;
	// Of the last accepted record; 0 while none was.
	time_point_ns updated_at = 0;
	std::string business_name;
	std::string business_type;
	bool demo = false;
	// Kept as the session file holds them; no record sets them.
	int32_t tier = 0;
	bool mixed_tiers = false;
};

struct location_record {
	std::string id;
	time_point_ns updated_at = 0;
	std::string name;
	std::string postal_code;
	std::string address;
	std::string city;
	std::string state;
	// ISO 3166 code; the market of catalogue queries.
	std::string iso_country;
	gps_coord coord;
};

struct zone_record {
	std::string id;
	time_point_ns updated_at = 0;
	std::string name;
	content_provider_id content_provider = content_provider_id::NONE;
	std::string channel_id;
	// FNV-1a of channel_id.
	uint32_t channel_id_hash = 0;
	qarn_channel_type channel_type = qarn_channel_type::NONE;
	time_point_ns last_assignment_change = 0;
	// Olson name, from the location.
	std::string timezone;
	std::string short_id;
	std::string remote_access_code;
	std::string display_url;
	// Settings changed on the device, not yet sent / being sent.
	uint64_t user_settings_unsynced = 0;
	uint64_t user_settings_syncing = 0;
};

struct soundzone_records {
	device_record device;
	account_record account;
	location_record location;
	zone_record zone;
};

// Adds "play_from" {"id", "type"} when the bits hold the channel choice
// and a channel is assigned; otherwise adds nothing.
void play_from_to_json(json_object *out, uint64_t bits, const std::string &channel_id, qarn_channel_type type);

void pack_records(const soundzone_records &records, soundzone_module_data &out);
// Every field is overwritten; values without a row in their table read as
// none.
void unpack_records(const soundzone_module_data &in, soundzone_records &out);

// Whether a received record may replace the stored one of {stored_id,
// stored_updated_at}: FAIL for a record without id or time, of another id
// than a stored one, or older than the stored one by more than the grace
// (60 s for polled records, none for pushed ones). received_id may be null.
[[nodiscard]] ret_t accepts_data(const std::string &stored_id, time_point_ns stored_updated_at, bool pushed,
				 const char *received_id, double received_seconds);


} // namespace qarn
