#include "qarn/blocked_track/blocked_entry.h"

#include "util/json.h"

namespace qarn {

json_ptr to_json(const blocked_entry &entry)
{
	json_ptr out = json_make_object();
	json_add_cstr(out.get(), "track_id", entry.track_id.c_str());
	json_add_bool(out.get(), "blocked", entry.is_blocked());
	json_object *reasons = json_object_new_array();
	for (const std::string &reason : entry.reasons)
		json_object_array_add(reasons, json_object_new_string_len(reason.data(), static_cast<int>(reason.size())));
	json_object_object_add(out.get(), "reasons", reasons);
	json_object *play_from = json_object_new_object();
	json_add_string(play_from, "id", entry.play_from);
	json_object_object_add(out.get(), "play_from", play_from);
	return out;
}

ret_t from_json(blocked_entry &entry, json_object *object)
{
	// A text too long for an id comes out empty and is refused with the
	// missing ones, so it never turns into another track.
	const qarn_track_id id(json_get_string(object, "track_id"));
	if (id.empty())
		return QARN_RET(FAIL_BAD_DATA, "No track_id found");
	entry.track_id = id;
	entry.flags = json_get_bool(object, "blocked", false) ? uint64_t{ENTRY_BLOCKED} : uint64_t{0};
	json_object *reasons = json_get_object(object, "reasons");
	if (json_is_array(reasons)) {
		const size_t count = json_object_array_length(reasons);
		entry.reasons.resize(count);
		for (size_t i = 0; i < count; ++i) {
			const char *text = json_object_get_string(json_object_array_get_idx(reasons, i));
			entry.reasons[i] = text != nullptr ? text : "";
		}
	}
	entry.play_from = json_get_string(json_get_object(object, "play_from"), "id");
	return {};
}

std::string reasons_text(const std::vector<std::string> &reasons)
{
	std::string out = "[";
	for (size_t i = 0; i < reasons.size(); ++i) {
		if (i > 0)
			out += ", ";
		out += reasons[i];
	}
	return out + "]";
}

std::string to_string(const blocked_entry &entry)
{
	std::string out = "Blocked entry, track_id: '";
	out += entry.track_id.view();
	out += "', reasons: " + reasons_text(entry.reasons);
	out += ", blocked: '";
	out += entry.is_blocked() ? "1" : "0";
	out += "', play_from_id: '" + entry.play_from + "'";
	return out;
}

std::vector<std::string> split_reasons(std::string_view text)
{
	std::vector<std::string> out;
	if (text.empty())
		return out;
	for (;;) {
		const size_t comma = text.find(',');
		out.emplace_back(text.substr(0, comma));
		if (comma == std::string_view::npos)
			return out;
		text.remove_prefix(comma + 1);
	}
}

} // namespace qarn
