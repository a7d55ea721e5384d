// The planner's view for the local web interface.

#include "qarn/prefetch_planner/prefetch_planner.h"

#include "util/json.h"
#include "util/time.h"

#include <json-c/json.h>

namespace qarn {
namespace {

// The view is shown on the local web interface: credentials a playback
// plan put into an audio URL must not appear there.
std::string masked_url_text(const http::url &url)
{
	http::url bare = url;
	bare.username.clear();
	bare.password.clear();
	std::string text = bare.to_string();
	if (url.username.empty() && url.password.empty())
		return text;
	const size_t host_at = text.find("://");
	const size_t at = host_at == std::string::npos ? 0 : host_at + 3;
	return text.insert(at, "***:***@");
}

json_ptr entry_json(const qarn_prefetch_entry &entry)
{
	json_ptr out = json_make_object();
	json_add_string(out.get(), "id", std::string(entry.track_id.view()));
	json_add_string(out.get(), "bitrate", bitrate_names().name_of(entry.bitrate));
	json_add_string(out.get(), "prefetch_time", format_time_utc(entry.time));
	json_object_object_add(out.get(), "url",
			       entry.url ? json_object_new_string(masked_url_text(*entry.url).c_str()) : nullptr);
	json_object_object_add(out.get(), "gain", entry.gain ? json_object_new_double(*entry.gain) : nullptr);
	return out;
}

} // namespace

json_ptr qarn_prefetch::get_json()
{
	qarn_prefetch_entry current;
	qarn_prefetch_entry next;
	time_point_ns next_time = 0;
	{
		const std::lock_guard lock(mutex_);
		current = current_entry_;
		next = next_entry_;
		next_time = next_prefetch_time_;
	}
	json_ptr out = json_make_object();
	json_object *o = out.get();
	json_add_bool(o, "enabled", enabled_.load());
	json_object_object_add(o, "current_entry", entry_json(current).release());
	json_object_object_add(o, "next_entry", entry_json(next).release());
	json_object_object_add(o, "count", json_object_new_int64(prefetch_count_));
	json_add_string(o, "last_time_completed", format_time_utc(last_time_completed_.load()));
	json_add_string(o, "next_prefetch_time", format_time_utc(next_time));
	json_add_int(o, "bitrate", static_cast<int32_t>(configured_bitrate()));
	json_object_object_add(o, "stage1_prefetches", json_object_new_int64(stage1_prefetches_));
	json_object_object_add(o, "stage2_prefetches", json_object_new_int64(stage2_prefetches_));
	json_object_object_add(o, "cache_rotation_bytes_allotment", json_object_new_int64(allotment_));
	json_add_string(o, "last_prefetch_error", ret_to_string(last_error_));
	json_add_cstr(o, "last_prefetch_result", prefetch_reason_name(last_result_));
	json_add_bool(o, "prefetch_play_from", prefetch_play_from_);
	return out;
}

} // namespace qarn
