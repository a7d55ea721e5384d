// The back end's zone, location, account and device records, its sign-in
// reply and its playback state, polled or pushed: the sound zone applies or
// refuses each with a result, whatever it holds, and its channel's hash
// always follows the channel.

#include "fuzz/fuzz_application.h"
#include "fuzz/fuzz_target.h"
#include "qarn/soundzone/soundzone.h"
#include "util/json.h"
#include "util/string.h"

FUZZ_TARGET(zone_records)
{
	const qarn::json_ptr record = qarn::json_parse_string(data);
	if (!record)
		return;
	qarn::qarn_application &app = fuzz::application();
	auto *zone = app.find<qarn::qarn_soundzone>();
	if (zone == nullptr)
		return;
	const bool pushed = !data.empty() && (data.back() & 1) != 0;
	zone->load_auth_json(record.get());
	(void)zone->load_soundzone_json(record.get(), pushed);
	(void)zone->load_location_json(record.get(), pushed);
	(void)zone->load_account_json(record.get(), pushed);
	zone->load_device_json(record.get());
	(void)zone->load_playback_state(record.get());
	const qarn::soundzone_records held = zone->get_records();
	const bool none = held.zone.channel_id.empty() && held.zone.channel_id_hash == 0;
	FUZZ_CHECK(none || held.zone.channel_id_hash == qarn::fnv1a_32_cstr(held.zone.channel_id.c_str()));
	// The events the loads fired are delivered, so their handlers see the
	// records too and none pile up.
	app.get_loop().poll();
}
