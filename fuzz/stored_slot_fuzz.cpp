// A schedule slot as a session file stores it (schedule_channel_data's
// slot_data): any bytes are refused or restore a slot whose rule starts at a
// time a clock shows, whose view renders, and which stores and restores as
// the same slot.

#include "fuzz/fuzz_target.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/channel_db/channel_peers.h"
#include "qarn/channel_db/schedule_slot.h"

FUZZ_TARGET(stored_slot)
{
	// A slot outside any channel store.
	static const qarn::channel_peers none;
	qarn::schedule_channel_data_slot_data stored;
	if (!stored.ParseFromArray(data.data(), static_cast<int>(data.size())))
		return;
	qarn::qarn_slot slot(none, "fuzz");
	if (slot.unpack_data(stored))
		return;
	const qarn::qarn_rrule &rule = slot.get_rrule();
	FUZZ_CHECK(rule.start_hour < 24 && rule.start_minute < 60 && rule.start_second < 60);
	FUZZ_CHECK(slot.get_json() != nullptr);
	qarn::schedule_channel_data_slot_data again;
	slot.pack_data(again);
	qarn::qarn_slot back(none, "fuzz");
	FUZZ_CHECK(!back.unpack_data(again));
	FUZZ_CHECK(back.get_rrule() == rule);
	FUZZ_CHECK(back.get_collection_ids() == slot.get_collection_ids());
}
