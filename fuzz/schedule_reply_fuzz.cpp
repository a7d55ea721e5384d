// The data of a "Schedule" reply from the back end: any JSON is refused or
// applied, an applied schedule holds each slot id once, every slot starts at
// a time a clock shows, and it survives the session file unchanged.

#include "fuzz/fuzz_target.h"
#include "qarn/channel_db/channel_peers.h"
#include "qarn/channel_db/channel_schedule.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <google/protobuf/any.pb.h>

#include <set>

FUZZ_TARGET(schedule_reply)
{
	// The channel belongs to the application thread; the target plays it.
	const qarn::thread_role_scope role(qarn::thread_role::APPLICATION);
	// A channel outside any channel store.
	static const qarn::channel_peers none;
	qarn::json_ptr parsed = qarn::json_parse_string(data);
	auto channel = std::make_shared<qarn::qarn_channel_schedule>(none, "fuzz");
	(void)channel->load_json(parsed.get(), 1);
	(void)channel->load_json(parsed.get(), 2);
	std::set<std::string> ids;
	for (size_t i = 0; i < channel->num_slots(); ++i) {
		FUZZ_CHECK(ids.insert(channel->slot_at(i)->get_id()).second);
		const qarn::qarn_rrule &rule = channel->slot_at(i)->get_rrule();
		FUZZ_CHECK(rule.start_hour < 24 && rule.start_minute < 60 && rule.start_second < 60);
	}
	qarn::channel_start_end next;
	FUZZ_CHECK(!channel->get_next_start_end_time(1704067200LL * 1000000000LL, &next));
	(void)channel->get_channel_state_now(1704067200LL * 1000000000LL);

	google::protobuf::Any any;
	FUZZ_CHECK(!channel->pack_data(&any));
	auto back = std::make_shared<qarn::qarn_channel_schedule>(none, "fuzz");
	FUZZ_CHECK(!back->unpack_data(any));
	FUZZ_CHECK(back->num_slots() == channel->num_slots());
	for (size_t i = 0; i < back->num_slots() && i < channel->num_slots(); ++i) {
		FUZZ_CHECK(back->slot_at(i)->get_id() == channel->slot_at(i)->get_id());
		FUZZ_CHECK(back->slot_at(i)->get_rrule() == channel->slot_at(i)->get_rrule());
		FUZZ_CHECK(back->slot_at(i)->get_collection_ids() == channel->slot_at(i)->get_collection_ids());
	}
}
