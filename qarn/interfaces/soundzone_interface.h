#pragma once

#include "qarn/interfaces/module_id.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>

struct json_object;

namespace qarn {

// The sound-zone module (id 8) as the request layer, the log upload and the
// authentication module reach it; every text is empty while none is set.
// The getters may be called from any thread; the loaders and reset run on
// the application thread.
class qarn_soundzone_interface {
public:
	static constexpr module_id module_slot = MODULE_SOUNDZONE;
	virtual ~qarn_soundzone_interface() = default;

	virtual std::string get_soundzone_id() = 0;
	virtual std::string get_location_id() = 0;
	virtual std::string get_account_id() = 0;
	virtual std::string get_device_id() = 0;

	virtual std::string get_time_zone_name() = 0;
	virtual bool is_demo() = 0;
	virtual int32_t get_tier() = 0;
	virtual bool is_mixed_tiers() = 0;
	virtual std::string get_soundzone_name() = 0;
	virtual std::string get_account_name() = 0;
	virtual std::string get_location_name() = 0;
	virtual double get_location_latitude() = 0;
	virtual double get_location_longitude() = 0;
	// 0 none, 1 zidu_zodadodi, 2 vadurid, 3 mock, 5 test, 6 kelvane.
	virtual int32_t get_content_provider() = 0;
	virtual std::string get_device_label() = 0;
	virtual std::string get_device_description() = 0;
	// The code a technician gives to reach the local web interface; empty
	// while the zone has none.
	virtual std::string get_remote_access_code() { return {}; }
	// What the playback module starts its engine with: the zone's country
	// (ISO 3166 code) and the channel it plays, empty while none is known.
	virtual std::string get_iso_country() { return {}; }
	virtual std::string get_channel_id() { return {}; }
	// Its type as the channel store numbers it (1 schedule, 2 collection, 0
	// none).
	virtual int32_t get_channel_type() { return 0; }
	// When the channel was last assigned (wall clock).
	virtual time_point_ns get_play_from_time() { return 0; }
	// Makes the channel (type numbered as get_channel_type) the zone's own,
	// as the playback plan's session names it; FAIL_ALREADY_SET when it is
	// already. Application thread.
	[[nodiscard]] virtual ret_t assign_play_from(const std::string &id, int32_t channel_type, time_point_ns time)
	{
		(void)id;
		(void)channel_type;
		(void)time;
		return QARN_RET(FAIL_UNSUPPORTED, "no sound zone module");
	}

	// The records of the back end's replies, borrowed for the call. pushed:
	// the record came over the push channel rather than from a poll.
	[[nodiscard]] virtual ret_t load_soundzone_json(json_object *record, bool pushed)
	{
		(void)record;
		(void)pushed;
		return QARN_RET(FAIL_UNSUPPORTED, "no sound zone module");
	}
	[[nodiscard]] virtual ret_t load_location_json(json_object *record, bool pushed)
	{
		(void)record;
		(void)pushed;
		return QARN_RET(FAIL_UNSUPPORTED, "no sound zone module");
	}
	[[nodiscard]] virtual ret_t load_account_json(json_object *record, bool pushed)
	{
		(void)record;
		(void)pushed;
		return QARN_RET(FAIL_UNSUPPORTED, "no sound zone module");
	}
	virtual void load_device_json(json_object *record) { (void)record; }
	// The sign-in reply: the device's id and the keys of its zone and location.
	virtual void load_auth_json(json_object *reply) { (void)reply; }
	// Forgets the zone, location and account.
	virtual void reset() {}
	// Adds the device's description (name, versions, platform, device
	// type, capabilities) to out, as the device report and the pairing
	// request send it.
	virtual void get_device_json(json_object *out) { (void)out; }
};

} // namespace qarn
