/*
 * Renders the two kinds of tables on the timeline page: timeline entries, used for both the
 * timeline and the future, and the engine's play queue. Both load a row's texts from the track
 * database, choose one colour class from position, reference match and prefetch state, and append
 * HTML to the caller's string. Positions are not stored in the rows but counted up from the first
 * one, so loops must advance the counter even for rows they skip. Entries are read under their
 * lock, which the render functions take themselves. The column headers and the cells are written
 * by separate functions and have to be changed together.
 */
#include "qarn/webserver_pages/page_widgets.h"
#include "qarn/webserver_pages/timeline_render.h"

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/timeline/timeline_entries.h"
#include "qarn/timeline/timeline_flag.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/timeline/shuffle_settings.h"
#include "qarn/timeline/validator.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/track/bitrate.h"
#include "qarn/track/content_provider.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_html.h"
#include "util/json.h"
#include "util/string.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"
#include <json-c/json_util.h>
#include <json-c/linkhash.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace qarn {
namespace {

// How a row compares with the reference at the same position. REF_NONE means no comparison was
// made, which differs from a comparison that failed.
enum reference_match : int32_t { REF_NONE = 0, REF_SAME = 1, REF_DIFFERS = 2 };

// Values outside the table, negative ones included, give "undefined" instead of reading past the
// array. The order of the names is the numeric order of the values.
const char *scheduler_result_name(int32_t value)
{
	static const char *const NAMES[] = {"NO_TRACK_FOUND", "FOUND_TRACK", "FALLBACK_SLOT", "FALLBACK_CHANNEL"};
	return value >= 0 && value < 4 ? NAMES[value] : "undefined";
}

const char *ondemand_name(int32_t value)
{
	static const char *const NAMES[] = {"None", "PlayFrom", "PlayFromAny", "Queue"};
	return value >= 0 && value < 4 ? NAMES[value] : "undefined";
}

// The track's texts as the row shows them; the id stands in for a title
// the database does not have.
struct row_track {
	// Filled only when the track was loaded in full; until then just the title carries the id.
	std::string id;
	std::string title;
	std::string artist = "?";
	std::string album = "?";
	bool image = false;
};

// Fills the title with the id first, so each early return already leaves a printable row. A
// missing database, a failed lookup, a null track and a failed full load all end that way, with
// "?" for artist and album.
row_track load_row_track(const page_peers &peers, const qarn_track_id &id)
{
	row_track out;
	out.title = std::string(id.view());
	qarn_track *track = nullptr;
	qarn_track_full full;
	if (peers.track_db == nullptr || peers.track_db->get(id, &track) || track == nullptr ||
	    peers.track_db->load_track_full(track, full))
		return out;
	out.id = std::string(full.id.view());
	out.title = full.title;
	out.artist = full.artists[0];
	out.album = full.album;
	// Needs both an image url and the downloaded flag, so a track whose cover has not been fetched
	// gets no image element.
	out.image = full.get_image_url().has_value() && (track->flags & track_flag::IMAGE_DOWNLOADED) != 0;
	return out;
}

// What decides the colour of a row's indicator, gathered so that timeline rows and engine queue
// rows go through the same rules.
struct indicator_facts {
	int32_t pos;
	int32_t play_pos;
	int32_t calc_play_pos;
	reference_match reference;
	bool starts_later;
	bool has_track_id;
	bool prefetching;
};

// The tests run from weakest to strongest and a later match overwrites an earlier one, so their
// order is the priority. A row at the play position that also equals the reference shows as
// "play_pos"; if the prefetcher works on that track it becomes "prefetch". A missing track id
// beats everything.
const char *indicator_class(const indicator_facts &f)
{
	const char *cls = "empty";
	if (f.starts_later)
		cls = "playback_start_now";
	if (f.reference == REF_SAME)
		cls = "same_as_future";
	if (f.reference == REF_DIFFERS)
		cls = "differs_from_future";
	// Without a play position (-1) no row counts as played.
	if (f.play_pos != -1 && f.pos < f.play_pos)
		cls = "before_play_pos";
	if (f.pos == f.calc_play_pos)
		cls = "calc_play_pos";
	if (f.pos == f.play_pos)
		cls = "play_pos";
	if (f.prefetching && f.has_track_id)
		cls = "prefetch";
	if (!f.has_track_id)
		cls = "invalid";
	return cls;
}

// Leaves its table cell open: the caller's next output has to start with the closing tag.
void print_indicator(std::string &out, const char *cls, const row_track &track)
{
	out += fmt::sprintf("<td class='table__indicator-cell'>  <div class='table__indicator %s'></div>", cls);
	if (track.image)
		out += "<img alt='' src='/albumart/track/" + url_part(track.id) + ".jpg'>";
}

// Names as the stores know them; the id where they do not.
std::string collection_name(const page_peers &peers, const std::string &id)
{
	const std::shared_ptr<qarn_collection> c = peers.collection_db != nullptr ? peers.collection_db->get_collection(id) : nullptr;
	return c ? c->get_title() : id;
}

std::string channel_name(const page_peers &peers, const std::string &id, const qarn_timeline_entry &entry)
{
	const std::shared_ptr<qarn_channel_interface> c = peers.channel_db != nullptr ? peers.channel_db->get_channel(id) : nullptr;
	if (c)
		return c->get_name();
	// The name recorded in the entry still serves when the store no longer knows the channel; the
	// bare id is the last resort.
	return entry.channel_name[0] != '\0' ? entry.channel_name : id;
}

// Writes exactly one cell whatever the origin, an empty one if there is none, so the columns after
// it stay aligned. A schedule origin gives two lines, the channel and its playlist; origins not
// tested for by name fall through to "Smart shuffle".
void print_origin(const page_peers &peers, std::string &out, const qarn_timeline_entry &entry)
{
	out += "<td>";
	if (!entry.origin) {
		out += "</td>";
		return;
	}
	const auto collection = [&out, &peers](const std::string &id) {
		out += "<p class='wide'><a href='/collection/" + url_part(id) + ".html'>" + html_text(collection_name(peers, id)) +
		       "</a></p>";
	};
	if (std::holds_alternative<origin_manually_queued>(*entry.origin)) {
		out += "<p class='wide'>Manually Queued</p>";
	} else if (const auto *playlist = std::get_if<origin_playlist>(&*entry.origin)) {
		collection(playlist->id);
	} else if (const auto *schedule = std::get_if<origin_schedule>(&*entry.origin)) {
		const std::string name = channel_name(peers, schedule->id, entry);
		out += "<p class='wide'><a href='/channel/" + url_part(schedule->id) + ".html'>" + html_text(name) +
		       "</a></p>";
		collection(schedule->playlist_id);
	} else {
		out += "<p class='wide'>Smart shuffle</p>";
	}
	out += "</td>";
}

// Writes the eleven cells of the detailed view, in the order of the extra headers in
// print_table_start. A cell added, dropped or moved here needs the same change there.
void print_details(std::string &out, const qarn_timeline_entry &entry, const qarn_shuffle_settings &weights)
{
	// The raw score and the weighted one are shown side by side; the single total in the third
	// cell comes from the weighted one.
	const qarn_shuffle_score weighted = apply_weights(weights, entry.score);
	out += "<td>" + html_text(entry.score.to_string()) + "</td>";
	out += "<td>" + html_text(weighted.to_string()) + "</td>";
	out += fmt::sprintf("<td>%0.4f</td>", weighted.get_score());
	out += fmt::sprintf("<td>%0.2f, %0.2f</td>", entry.loudness.integrated_track, entry.loudness.max_true_peak);
	// An unset gain prints as unknown and not as 0.00, which would look like a real value. The
	// entities are written out because this literal does not pass through html_text.
	out += "<td>" + (entry.gain ? fmt::sprintf("%0.2f", *entry.gain) : std::string("&lt;unknown&gt;")) + "</td>";
	out += "<td>" + html_text(entry.content_type) + "</td>";
	out += "<td>" + html_text(bitrate_names().name_of(entry.bitrate)) + "</td>";
	out += std::string("<td>") + content_provider_name(entry.content_provider) + "</td>";
	const radio_data *radio = qarn_timeline_entry_data_radio_accessor::get_radio_data(entry);
	out += radio != nullptr ? "<td>  <p>radio_data: scrobble_id:&nbsp;" + html_text(*radio) + "</p></td>\n"
				: std::string("<td>N/A</td>\n");
	out += "<td>" + html_text(entry.player_version) + "</td>";
	out += "<td><pre>" + html_text(entry.playback_events.to_json().dump(2)) + "</pre></td>";
}

// What a row needs besides its entry. The pointers are borrowed from the render function's locals
// and are valid only during the call.
struct row_args {
	time_point_ns now;
	int32_t play_pos;
	int32_t calc_play_pos;
	int32_t pos;
	reference_match reference;
	const std::vector<qarn_violation> *violations = nullptr;
	const qarn_shuffle_settings *weights = nullptr;
	// The prefetch module's track, read once per table.
	const qarn_track_id *prefetching = nullptr;
};

// Prints one entry as a table row. The cells written under violations_visible and
// detailed_timeline must follow the same settings as their headers, or the columns shift.
void print_timeline_row(const page_peers &peers, const page_settings &settings, std::string &out, const row_args &a,
	       const qarn_timeline_entry &entry)
{
	const row_track track = load_row_track(peers, entry.track_id);
	// The empty check matters: an idle prefetcher reports an empty id, which would otherwise match
	// entries that have no track.
	const bool prefetching = a.prefetching != nullptr && !a.prefetching->view().empty() &&
				 a.prefetching->get_hash() == entry.track_id.get_hash();
	const char *cls = indicator_class({a.pos, a.play_pos, a.calc_play_pos, a.reference, entry.playback_start > a.now,
					   !entry.track_id.view().empty(), prefetching});
	const bool violated = a.violations != nullptr && !a.violations->empty();
	// In seconds, while the entry's played_time is in nanoseconds. The inner max below keeps the
	// upper bound of the clamp from dropping under its lower bound, which std::clamp does not
	// allow. With 90 of 240 seconds played the bar gets 37 percent, the fraction being cut off.
	const double duration = entry.get_duration_seconds();
	// A crossfade or a seek can leave the played time below zero for a moment.
	const double played = std::clamp(static_cast<double>(entry.played_time) / 1e9, 0.0, std::max(duration, 0.0));
	// A zero duration would divide by zero: the bar stays empty.
	const int32_t percent = duration > 0 ? std::min(110, static_cast<int32_t>(played / duration * 100)) : 0;
	// Printed directly before the duration, giving "~12.3/200.0". The current row shows it even at
	// zero; a row already passed shows it only if some of it was played, and upcoming rows have
	// none.
	std::string prefix;
	if (a.pos == a.play_pos)
		prefix = fmt::sprintf("<i class='fi-play'></i> ~%0.1f/", played);
	else if (a.play_pos != -1 && a.pos < a.play_pos && played > 0)
		prefix = fmt::sprintf("<i class='fi-stop'></i> ~%0.1f/", played);
	// Manually queued tracks are set in bold. The text handed to the lambda must be escaped
	// already, since it adds markup around it.
	const bool queued = entry.origin && std::holds_alternative<origin_manually_queued>(*entry.origin);
	const auto bold = [queued](const std::string &text) { return queued ? "<b>" + text + "</b>" : text; };

	out += std::string("<tr ") + (violated ? "class='violated'" : "") + (a.pos == a.play_pos ? " tabindex='1'>\n" : " >\n");
	print_indicator(out, cls, track);
	out += fmt::sprintf("</td><td><p>%d</p><p>", a.pos);
	out += "<input type='submit' class='button tiny hollow' value='QueueTrack' onclick='return AJAXPost(\"/cmd.json?"
	       "action=queue_tracks&amp;track_ids=" + js_in_attr(url_part(track.id)) + "&amp;immediate=off\");'>";
	// Only rows after the current one offer a skip, and the count is relative: position 7 with
	// play position 4 posts tracks=3.
	if (a.play_pos != -1 && a.pos > a.play_pos)
		out += fmt::sprintf("<input type='submit' class='button tiny hollow' value='Skip %d' onclick='return "
				    "AJAXPost(\"/cmd.json?tracks=%d&amp;action=skip\");'>",
				    a.pos - a.play_pos, a.pos - a.play_pos);
	// The links use the entry's own id rather than the loaded track's, so they also work for a
	// track the database does not have.
	const std::string id(entry.track_id.view());
	out += "</p></td><td>  <p class='wide'><a href='/track/" + url_part(id) + ".html'>" + bold(html_text(track.title)) +
	       "</a></p>  <p class='subtle'>" + bold(html_text(track.artist)) + "</p>  <p>" + prefix +
	       fmt::sprintf("%0.1f</p>  <div class='progress'><div class='progress-meter' style='width:%d%%;'></div></div>",
			    duration, percent) +
	       "  <p><a href=\"" + html_attr(music_admin_url(peers)) + "/tracks/" + url_part(id) + "\">" + html_text(id) +
	       "</a></p>";
	if (entry.item_id)
		out += "<p>" + html_text(*entry.item_id) + "</p>";
	out += "</td>";
	print_origin(peers, out, entry);
	out += "<td>" + html_text(zone_time_ms(peers, entry.playback_start)) + "</td>";
	out += "<td><p class='wide'>" + timeline_flags_to_html(entry.flags) + "</p></td>";
	out += fmt::sprintf("<td>%s</td><td>%d</td><td>%d</td><td>%s</td><td>%s</td>", scheduler_result_name(entry.scheduler_result),
			    entry.collection_index, entry.rewind_ctx.position, ondemand_name(entry.ondemand),
			    play_order_page_name(entry.play_order, "(unk)"));
	if (settings.violations_visible) {
		out += "<td>";
		// The conditional yields a temporary vector that lives until the loop ends, so a null
		// pointer simply prints an empty cell.
		for (const qarn_violation &violation : a.violations != nullptr ? *a.violations : std::vector<qarn_violation>{}) {
			std::ostringstream text;
			text << violation;
			out += "<p>" + html_text(text.str()) + "</p>";
		}
		out += "</td>";
	}
	// The weights are dereferenced without a test, so a caller that turns on the detailed view has
	// to supply them.
	if (settings.detailed_timeline)
		print_details(out, entry, *a.weights);
	out += "</tr>\n";
}

// Writes the heading, the colour legend and the column headers, and leaves the wrapper, table and
// body open. render_timeline_entries closes them after the last row.
void print_table_start(const page_settings &settings, std::string &out, const timeline_table_args &args)
{
	out += "<h3>\n" + html_text(args.title) + fmt::sprintf(" <small>%d entries</small>\n</h3>\n", args.entries->get_count());
	if (args.category == TIMELINE_CATEGORY_FUTURE)
		out += "<p>Future source: " + html_text(args.entries->get_name()) + "</p>";
	out += "<table><tr style='display:flex'><td style='flex:1 1' class='before_play_pos'>Played</td><td style='flex:1 1' "
	       "class='play_pos'>PlayPos</td><td style='flex:1 1' class='calc_play_pos'>CalcPlayPos</td><td style='flex:1 1' "
	       "class='prefetch'>Prefetch</td><td style='flex:1 1' class='invalid'>Invalid</td><td style='flex:1 1' "
	       "class='same_as_future'>SameAsReference</td><td style='flex:1 1' "
	       "class='differs_from_future'>DiffersFromReference</td></tr></table>\n";
	out += "<div class='timeline_table_wrapper'><table class='table timeline_table'>\n<thead><tr><th>&nbsp;</th><th>#</th>"
	       "<th>Track &amp; Progress</th><th>Collection Album Chan</th><th>Time</th><th>Flags</th><th>Sched res</th>"
	       "<th>PL idx</th><th>ctx pos</th><th>Ondemand</th><th>PlayOrder</th>";
	if (settings.violations_visible)
		out += "<th>Violations</th>";
	if (settings.detailed_timeline)
		out += "<th>Score</th><th>WScore</th><th>TScore</th><th>Loudness (integrated, max_peak)</th><th>Gain</th>"
		       "<th>content_type</th><th>Bitrate</th><th>Engine</th><th>ID:s</th><th>Player version</th><th>Playback "
		       "events</th>";
	out += "</tr></thead><tbody>\n";
}

// Compares only positions after the given one and not before the reference's first. With after =
// 10 and a reference starting at 12, position 11 gives REF_NONE and 12 is compared. A position
// where the reference has no entry counts as different. The reference must be locked by the
// caller.
reference_match compare_with(const qarn_timeline_entries *reference, int32_t pos, int32_t after,
			     const qarn_timeline_entry &entry)
{
	if (reference == nullptr || pos <= after || pos < reference->get_first_play_pos())
		return REF_NONE;
	const qarn_timeline_entry *other = reference->get(pos);
	return other != nullptr && other->track_id.get_hash() == entry.track_id.get_hash() ? REF_SAME : REF_DIFFERS;
}

} // namespace

// Holds the entries' lock for the whole table, as the rows and the validation both read from them.
// The reference is optional: if it cannot be locked in time, the table is still printed, only
// without the comparison.
void render_timeline_entries(const page_peers &peers, const page_settings &settings, std::string &out,
			     const timeline_table_args &args)
{
	QARN_ASSERT_APPLICATION_THREAD();
	timeline_lock_scope lock = args.entries->get_lock_scope(QARN_FFL);
	print_table_start(settings, out, args);
	// The recent-entries limit counts back from here: the play position, or the last entry if
	// nothing plays.
	const int32_t end = args.play_pos != -1 ? args.play_pos : args.entries->get_last_play_pos();
	// A bounded wait, because this thread already holds one lock: waiting without limit for a
	// second could stall the page or end in a deadlock. One second is the most it waits. If the
	// reference is the same object as the entries, its lock is already held and it is not taken
	// again.
	const bool reference_locked = args.reference != nullptr && args.reference != args.entries &&
				      args.reference->try_lock_for(QARN_FFL, NS_PER_SEC);
	const qarn_timeline_entries *reference = reference_locked || args.reference == args.entries ? args.reference : nullptr;
	const int32_t after = args.play_pos != -1 ? args.play_pos : args.calc_play_pos;
	// Read once for the table: the weights as configured now, the track the
	// prefetcher works on, whether the content rules run.
	const qarn_shuffle_settings weights = settings.detailed_timeline && peers.config != nullptr
						      ? qarn_shuffle_settings(*peers.config, peers.track_db, nullptr)
						      : qarn_shuffle_settings();
	const qarn_track_id prefetching = peers.prefetch != nullptr ? peers.prefetch->get_current_track_id() : qarn_track_id();
	const bool dmca = peers.config != nullptr && peers.config->get_bool("shuffle", "enable_dmca_filtering", nullptr);
	// Counts only the rows that are printed, since skipped ones are not validated. Being an
	// ordered map, it lists the sums by ascending violation id.
	std::map<int32_t, int32_t> violation_counts;
	int32_t pos = args.entries->get_first_play_pos();
	for (const qarn_timeline_entry &entry : *args.entries) {
		// Advanced before the skip below; otherwise every row after a skipped one would get the
		// wrong position.
		const int32_t here = pos++;
		// Applies to the timeline only, and a negative count shows everything. With end = 20 and a
		// count of 4, position 15 is skipped (5 back) and 16 is shown; a count of 0 starts at 20.
		if (args.category == TIMELINE_CATEGORY_TIMELINE && settings.recent_entries_count >= 0 &&
		    settings.recent_entries_count < end - here)
			continue;
		const std::vector<qarn_violation> violations = settings.violations_visible
								       ? validate_timeline(*args.entries, here, dmca)
								       : std::vector<qarn_violation>{};
		print_timeline_row(peers, settings, out,
			  {args.now, args.play_pos, args.calc_play_pos, here, compare_with(reference, here, after, entry),
			   &violations, &weights, &prefetching},
			  entry);
		for (const qarn_violation &violation : violations)
			++violation_counts[static_cast<int32_t>(violation.id)];
	}
	// Taken by hand, so released by hand, and only if the attempt above succeeded. An early return
	// added to the loop would leave the reference locked.
	if (reference_locked)
		args.reference->unlock(QARN_FFL);
	out += "</tbody></table>\n";
	if (settings.violations_visible) {
		out += "<h3>Violations: ";
		for (const auto &[id, count] : violation_counts)
			out += fmt::sprintf("%s: %d | ", violation_id_to_string(static_cast<qarn_violation_id>(id)), count);
		out += "</h3>";
	}
	out += "</div>";
}

namespace {

// The queue's items in the engine's order: their numbers as numbers, so
// item 10 follows item 9.
std::vector<json_object *> queue_items_in_order(json_object *items)
{
	// The pointers are borrowed from the queue object and remain valid only as long as it does.
	std::vector<std::pair<long long, json_object *>> numbered;
	if (items == nullptr || !json_object_is_type(items, json_type_object))
		return {};
	json_object_object_foreach(items, key, value)
	{
		// A key that does not start with a number converts to 0 and so sorts to the front; the
		// stable sort keeps such items in the order they were met.
		numbered.emplace_back(std::strtoll(key, nullptr, 10), value);
	}
	std::stable_sort(numbered.begin(), numbered.end(),
			 [](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<json_object *> out;
	for (const auto &item : numbered)
		out.push_back(item.second);
	return out;
}

// Checks the item before writing anything, so a bad one leaves no half-written row. A missing
// track_id and a JSON null both end in the error and are reported as type null.
ret_t print_queue_row(const page_peers &peers, std::string &out, const row_args &a, json_object *item)
{
	json_object *id_value = nullptr;
	if (!json_object_object_get_ex(item, "track_id", &id_value) || !json_object_is_type(id_value, json_type_string))
		return QARN_RET(FAIL_BAD_DATA, "type must be string, but is %s",
				json_type_to_name(id_value != nullptr ? json_object_get_type(id_value) : json_type_null));
	const std::string id = json_object_get_string(id_value);
	const row_track track = load_row_track(peers, qarn_track_id(id));
	const bool prefetching = a.prefetching != nullptr && !id.empty() && a.prefetching->view() == id;
	// Queue items are given no start time here, so the "starts later" fact is fixed to false, and
	// the time in the arguments goes unread.
	const char *cls = indicator_class({a.pos, a.play_pos, a.calc_play_pos, a.reference, false, !id.empty(), prefetching});
	out += "<tr  >\n";
	print_indicator(out, cls, track);
	out += fmt::sprintf("</td><td><p>%d</p></td>", a.pos);
	out += "<td>  <p class='wide'><a href='/track/" + url_part(id) + ".html'>" + html_text(track.title) +
	       "</a></p>  <p class='subtle'>" + html_text(track.artist) + "</p>  <p><a href=\"" +
	       html_attr(music_admin_url(peers)) + "/tracks/" + url_part(id) + "\">" + html_text(id) + "</a></p></td>";
	out += "<td>  <p class='subtle'>" + html_text(track.album) + "</p></td></tr>\n";
	return {};
}

} // namespace

// Accepts a null queue and one without a numeric size: both give a heading with 0 entries and an
// empty table. Entries may be null too, which only drops the comparison with the timeline.
ret_t render_playback_queue(const page_peers &peers, std::string &out, json_object *queue,
			    qarn_timeline_entries *entries, const std::string &title, int32_t play_pos,
			    int32_t calc_play_pos)
{
	json_object *size = nullptr;
	const bool has_size = queue != nullptr && json_object_object_get_ex(queue, "size", &size) &&
			      (json_object_is_type(size, json_type_int) || json_object_is_type(size, json_type_double));
	out += "<h3>\n" + html_text(title) +
	       fmt::sprintf(" <small>%d entries</small>\n</h3>\n", has_size ? json_object_get_int(size) : 0);
	out += "<div class='timeline_table_wrapper'><table class='table timeline_table'>\n<thead><tr><th>&nbsp;</th>"
	       "<th>#</th><th>Track</th><th>Album</th></tr></thead><tbody>\n";
	json_object *items = nullptr;
	// A size of 0 prints no rows even if items are present. Beyond that the number is only shown:
	// the rows follow the items found.
	const std::vector<json_object *> ordered =
		has_size && json_object_get_int(size) != 0 && json_object_object_get_ex(queue, "queue", &items)
			? queue_items_in_order(items)
			: std::vector<json_object *>{};
	json_object *first_index = nullptr;
	ret_t result;
	// The first item's timeline_index anchors the numbering; the others are counted on from it and
	// their own index is not read. An index of 41 with three items gives rows 41, 42 and 43. If
	// the first item has no integer index, no rows are printed.
	if (!ordered.empty() && json_object_object_get_ex(ordered.front(), "timeline_index", &first_index) &&
	    json_object_is_type(first_index, json_type_int)) {
		// Optional because there may be no timeline to lock. Declared outside the loop so that all
		// rows are compared with the same state.
		std::optional<timeline_lock_scope> lock;
		if (entries != nullptr)
			lock.emplace(entries->get_lock_scope(QARN_FFL));
		const int32_t after = play_pos != -1 ? play_pos : calc_play_pos;
		const qarn_track_id prefetching =
			peers.prefetch != nullptr ? peers.prefetch->get_current_track_id() : qarn_track_id();
		int32_t pos = json_object_get_int(first_index);
		for (json_object *item : ordered) {
			const int32_t here = pos++;
			reference_match match = REF_NONE;
			json_object *id = nullptr;
			// As in compare_with, only positions after the current one are compared, and a
			// position the timeline does not fill counts as different. Here the id texts are
			// compared, not their hashes.
			if (entries != nullptr && here > after && here >= entries->get_first_play_pos()) {
				const qarn_timeline_entry *entry = entries->get(here);
				match = entry != nullptr && json_object_object_get_ex(item, "track_id", &id) &&
						entry->track_id.view() == std::string_view(json_object_get_string(id))
					? REF_SAME
					: REF_DIFFERS;
			}
			// A bad item stops the loop but not the function: the table is still closed below, and
			// the error is returned afterwards.
			if ((result = print_queue_row(peers, out, {0, play_pos, calc_play_pos, here, match, nullptr, nullptr, &prefetching},
						      item)))
				break;
		}
	}
	out += "</tbody></table>\n</div>";
	return result;
}

} // namespace qarn
