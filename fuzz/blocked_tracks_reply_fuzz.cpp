// Replies of the back end's blocked-tracks resource and pushed blocks: every
// element reads into an entry or is refused with the entry untouched, and an
// entry that was read writes and reads back as itself.

#include "fuzz/fuzz_target.h"
#include "qarn/blocked_track/blocked_entry.h"
#include "util/json.h"

namespace blocked_tracks_reply {

void check_element(json_object *element)
{
	qarn::blocked_entry entry{qarn::qarn_track_id("before"), qarn::ENTRY_PENDING_REPORT, {"r"}, "p"};
	if (qarn::from_json(entry, element)) {
		FUZZ_CHECK(entry.track_id.view() == "before" && entry.flags == qarn::ENTRY_PENDING_REPORT);
		return;
	}
	FUZZ_CHECK(!entry.track_id.empty());
	FUZZ_CHECK((entry.flags & ~uint64_t{qarn::ENTRY_BLOCKED}) == 0);
	const qarn::json_ptr written = qarn::to_json(entry);
	qarn::blocked_entry again;
	FUZZ_CHECK(!qarn::from_json(again, written.get()));
	FUZZ_CHECK(again.track_id == entry.track_id && again.flags == entry.flags &&
		   again.reasons == entry.reasons && again.play_from == entry.play_from);
}

} // namespace blocked_tracks_reply

FUZZ_TARGET(blocked_tracks_reply)
{
	const qarn::json_ptr reply = qarn::json_parse_string(data);
	if (!reply)
		return;
	// A report's echo is a list, a fetched page holds one under "items", a
	// pushed change is one object.
	json_object *list = qarn::json_is_array(reply.get()) ? reply.get() : qarn::json_get_object(reply.get(), "items");
	if (qarn::json_is_array(list)) {
		const size_t count = json_object_array_length(list);
		for (size_t i = 0; i < count; ++i)
			blocked_tracks_reply::check_element(json_object_array_get_idx(list, i));
	}
	blocked_tracks_reply::check_element(reply.get());
}
