#include "qarn/soundzone/soundzone_records.h"

#include "proto-util/module_data_values.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"

#include <cmath>

namespace qarn {

void pack_records(const soundzone_records &records, soundzone_module_data &out)
{
	auto *device = out.mutable_device();
	device->set_id_qarn(records.device.id_qarn);
	device->set_label(records.device.label);
	device->set_description(records.device.description);

	const account_record &a = records.account;
	auto *account = out.mutable_account();
	account->set_id(a.id);
	to_timestamp(a.updated_at, *account->mutable_updated_at());
	account->set_business_name(a.business_name);
	account->set_business_type(a.business_type);
	account->set_demo(a.demo);
	account->set_tier(a.tier);
	account->set_mixed_tiers(a.mixed_tiers);

	const location_record &l = records.location;
	auto *location = out.mutable_location();
	location->set_id(l.id);
	to_timestamp(l.updated_at, *location->mutable_updated_at());
	location->set_name(l.name);
	location->set_postal_code(l.postal_code);
	location->set_address(l.address);
	location->set_city(l.city);
	location->set_state(l.state);
	location->set_iso_country(l.iso_country);
	location->mutable_coord()->set_latitude(l.coord.latitude);
	location->mutable_coord()->set_longitude(l.coord.longitude);

	const zone_record &z = records.zone;
	auto *zone = out.mutable_soundzone();
	zone->set_id(z.id);
	to_timestamp(z.updated_at, *zone->mutable_updated_at());
	zone->set_name(z.name);
	zone->set_content_provider(content_provider_to_data(z.content_provider));
	zone->set_channel_id(z.channel_id);
	zone->set_channel_id_hash(z.channel_id_hash);
	zone->set_channel_type(channel_type_to_data(z.channel_type));
	to_timestamp(z.last_assignment_change, *zone->mutable_last_assignment_change());
	zone->set_timezone(z.timezone);
	zone->set_short_id(z.short_id);
	zone->set_remote_access_code(z.remote_access_code);
	zone->set_display_url(z.display_url);
	zone->set_user_settings_unsynced(z.user_settings_unsynced);
	zone->set_user_settings_syncing(z.user_settings_syncing);
}

void unpack_records(const soundzone_module_data &in, soundzone_records &out)
{
	out.device = {in.device().id_qarn(), in.device().label(), in.device().description()};

	const auto &account = in.account();
	out.account = {};
	out.account.id = account.id();
	out.account.updated_at = from_timestamp(account.updated_at());
	out.account.business_name = account.business_name();
	out.account.business_type = account.business_type();
	out.account.demo = account.demo();
	out.account.tier = account_tier_from_data(account);
	out.account.mixed_tiers = account.mixed_tiers();

	const auto &location = in.location();
	out.location = {};
	out.location.id = location.id();
	out.location.updated_at = from_timestamp(location.updated_at());
	out.location.name = location.name();
	out.location.postal_code = location.postal_code();
	out.location.address = location.address();
	out.location.city = location.city();
	out.location.state = location.state();
	out.location.iso_country = location.iso_country();
	out.location.coord = {location.coord().latitude(), location.coord().longitude()};

	const auto &zone = in.soundzone();
	zone_record &z = out.zone;
	z = {};
	z.id = zone.id();
	z.updated_at = from_timestamp(zone.updated_at());
	z.name = zone.name();
	z.content_provider = content_provider_from_data(zone.content_provider());
	z.channel_id = zone.channel_id();
	z.channel_id_hash = zone.channel_id_hash();
	z.channel_type = channel_type_from_data(zone.channel_type());
	z.last_assignment_change = from_timestamp(zone.last_assignment_change());
	z.timezone = zone.timezone();
	z.short_id = zone.short_id();
	z.remote_access_code = zone.remote_access_code();
	z.display_url = zone.display_url();
	z.user_settings_unsynced = zone.user_settings_unsynced();
	z.user_settings_syncing = zone.user_settings_syncing();
}

ret_t accepts_data(const std::string &stored_id, time_point_ns stored_updated_at, bool pushed,
		   const char *received_id, double received_seconds)
{
	if (received_id == nullptr)
		return QARN_RET(FAIL, "Data has no id");
	if (received_seconds == 0 || !std::isfinite(received_seconds))
		return QARN_RET(FAIL, "Data has invalid updated_at field");
	if (stored_id.empty())
		return {};
	if (stored_id != received_id)
		return QARN_RET(FAIL, "Data has wrong id. Expected %s, got %s", stored_id, received_id);
	const double grace = pushed ? 0.0 : 60.0;
	// A time beyond what 64-bit nanoseconds hold is newer than anything stored.
	const double received_ns = (received_seconds + grace) * 1e9;
	const bool too_old = received_ns < -9.2e18 ||
			     (received_ns < 9.2e18 && static_cast<time_point_ns>(received_ns) < stored_updated_at);
	if (too_old)
		return QARN_RET(FAIL, "Data from too old. Existing %f, new %f, grace %f",
				static_cast<double>(stored_updated_at) / 1e9, received_seconds, grace);
	return {};
}

} // namespace qarn
