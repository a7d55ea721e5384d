/*
 * Turns the set bits of a timeline_flag word into their names. One shared table pairs each named
 * bit with its text; for_each_set_flag_name walks it and passes the name of each set bit to a
 * callback. The text, HTML and JSON renderings differ only in what that callback builds, so a new
 * row reaches all three. Bits without a row leave no trace in the output.
 */
#include "qarn/timeline/timeline_flag.h"

#include <json-c/json_object.h>

namespace qarn {

const name_table<timeline_flag> &timeline_flag_names()
{
	using enum timeline_flag;
	// Built on the first call and kept until the program ends, so the returned reference stays
	// valid; the language makes that first build thread-safe.
	static const name_table<timeline_flag> table{
		{
			{ScrobbledFail, "ScrobbledFail"},
			{Started, "Started"},
			{Played, "Played"},
			{Stopped, "Stopped"},
			{Scrobbling, "Scrobbling"},
			{ScrobblePending, "ScrobblePending"},
			{SkippedByUser, "SkippedByUser"},
			{SkippedByChannel, "SkippedByChannel"},
			{SkippedByQueue, "SkippedByQueue"},
			{AfterPause, "AfterPause"},
			{Fallback, "Fallback"},
			{FallbackCollection, "FallbackCollection"},
			{Pending, "Pending"},
			{StartedOffline, "StartedOffline"},
			{Skip, "Skip"},
			{SkipCrossfade, "SkipCrossfade"},
			{TransitionStarted, "TransitionStarted"},
			{Quit, "Quit"},
			{HttpFail, "HttpFail"},
			{FailNotifyQueue, "FailNotifyQueue"},
			{Cached, "Cached"},
			{DecoderOpenFail, "DecoderOpenFail"},
			{DecoderFail, "DecoderFail"},
			{EncryptionFail, "EncryptionFail"},
			{DiskcacheFail, "DiskcacheFail"},
			{UnknownFail, "UnknownFail"},
			{Streamed, "Streamed"},
			{SkippedByBlock, "SkippedByBlock"},
			{Validated, "Validated"},
			{Violated, "Violated"},
			{BadTrack, "BadTrack"},
			{WasPaused, "WasPaused"},
			{WasResumed, "WasResumed"},
			{Playing, "Playing"},
			{Immediate, "Immediate"},
		},
		None,
		"Unknown",
	};
	return table;
}

namespace {

template <typename Fn>
void for_each_set_flag_name(timeline_flag flags, Fn &&fn)
{
	// Rows decide the order, not bit numbers: Started (bit 5) with ScrobbledFail (bit 27) gives
	// ScrobbledFail first.
	for (const auto &[mask, name] : timeline_flag_names().entries)
		if (any(flags & mask))
			fn(name);
}

} // namespace

std::string timeline_flags_to_string(timeline_flag flags)
{
	std::string text;
	for_each_set_flag_name(flags, [&text](const std::string &name) {
		// The space goes before each name but the first, so none trails.
		if (!text.empty())
			text += ' ';
		text += name;
	});
	return text;
}

std::string timeline_flags_to_html(timeline_flag flags)
{
	std::string html;
	for_each_set_flag_name(flags, [&html](const std::string &name) {
		// Names go in unescaped, which works because the table's names are plain letters.
		html += "<span class='label'>";
		html += name;
		html += "</span>";
	});
	return html;
}

json_ptr timeline_flags_to_json(timeline_flag flags)
{
	// With no named bit set the result is an empty array, not null.
	json_ptr array(json_object_new_array());
	for_each_set_flag_name(flags, [&array](const std::string &name) {
		json_object_array_add(array.get(), json_object_new_string_len(name.data(), static_cast<int>(name.size())));
	});
	return array;
}

} // namespace qarn
