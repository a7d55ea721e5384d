// The timeline page ("/timeline.html", "/ui.html"): what plays and is about
// to, with the header facts, the display settings and the engine's queue.

#include "qarn/channel/channel_state.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/config.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/playback_plan/playback_plan.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/playback_interface.h"
#include "qarn/service_hosts.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track/content_provider.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "qarn/webserver_pages/timeline_render.h"
#include "util/json.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

// The engine publishes its play queue as the array "queue"; the table reads
// the entries keyed by their queue number with their count. Null without one.
json_ptr engine_queue(json_object *engine)
{
	// Borrowed from the engine object, so that object has to stay alive until the entries below
	// hold references of their own.
	json_object *items = json_get_object(engine, "queue");
	if (items == nullptr || !json_object_is_type(items, json_type_array))
		return {};
	json_ptr keyed = json_make_object();
	const size_t count = json_object_array_length(items);
	// The array only lends its elements while json_object_object_add takes over the reference it
	// is given, so each element gets an extra one first. Without it the element would be released
	// twice. Two entries give {"size": 2, "queue": {"0": first, "1": second}}.
	for (size_t i = 0; i < count; ++i)
		json_object_object_add(keyed.get(), std::to_string(i).c_str(),
				       json_object_get(json_object_array_get_idx(items, i)));
	json_ptr queue = json_make_object();
	json_add_int(queue.get(), "size", static_cast<int32_t>(count));
	// The release hands the keyed object to its new parent, which frees it from then on.
	json_object_object_add(queue.get(), "queue", keyed.release());
	return queue;
}

// One button of the settings row. Labels are written into the markup unescaped, so they must stay
// plain literals without quotes.
struct settings_button {
	const char *label;
	// Null marks a button that posts no command and only changes the browser's session storage.
	const char *url;
};

const settings_button SETTINGS_BUTTONS[] = {
	{"Show header info", "/cmd.json?action=show_timeline_info"},
	{"Hide headr info", "/cmd.json?action=hide_timeline_info"},
	{"Show detailed timeline", "/cmd.json?action=show_detailed_timeline"},
	{"Show simple timeline", "/cmd.json?action=show_simple_timeline&count=128"},
	{"Show playback entries", "/cmd.json?action=show_playback_entries"},
	{"Hide playback entries", "/cmd.json?action=hide_playback_entries"},
	{"Show violations", "/cmd.json?action=show_violations"},
	{"Hide violations", "/cmd.json?action=hide_violations"},
	{"Disable AutoReload", nullptr},
	{"Enable AutoReload", nullptr},
	{"Show All", "/cmd.json?action=show_timeline_entries&count=-1"},
	{"Show 0 Recent", "/cmd.json?action=show_timeline_entries&count=0"},
	{"Show 1 Recent", "/cmd.json?action=show_timeline_entries&count=1"},
	{"Show 2 Recent", "/cmd.json?action=show_timeline_entries&count=2"},
	{"Show 4 Recent", "/cmd.json?action=show_timeline_entries&count=4"},
	{"Show 16 Recent", "/cmd.json?action=show_timeline_entries&count=16"},
	{"Show 128 Recent", "/cmd.json?action=show_timeline_entries&count=128"},
};

// Turns the table above into buttons: an entry with a url posts it through AJAXPost, one without
// stores the auto reload choice in the browser.
void print_settings(std::string &out)
{
	out += "<h3>Settings</h3>";
	size_t index = 0;
	for (const settings_button &b : SETTINGS_BUTTONS) {
		// Breaks the row before the ninth button, so the show and hide pairs stand on the first
		// line. Adding or removing one of the first eight entries means adapting this number.
		if (index++ == 8)
			out += "<br>";
		std::string click;
		// The urls hold "&" between their parameters, hence the attribute escaping. For entries
		// without a url the exact label decides what is stored: "Disable AutoReload" writes "off",
		// any other label writes "on", so renaming that label changes what the button does.
		if (b.url != nullptr)
			click = std::string("onclick='return AJAXPost(\"") + html_attr(b.url) + "\");'";
		else
			click = std::string("onclick=\"window.sessionStorage.setItem('timeline_auto_reload', '") +
				(std::string_view(b.label) == "Disable AutoReload" ? "off" : "on") + "')\"";
		out += std::string("<input type='submit' class='button small' value='") + b.label + "' " + click + ">";
	}
}

// The sound zone's channel as the store holds it; no channel when the
// store does not know the id.
struct playing_channel {
	std::string id;
	std::shared_ptr<qarn_channel_interface> channel;
};

// Leaves the id empty without a sound zone, and then skips the store lookup. The returned shared
// pointer keeps the channel alive for as long as the caller prints from it.
playing_channel playing_channel_of(const page_peers &peers)
{
	playing_channel out;
	out.id = peers.soundzone != nullptr ? peers.soundzone->get_channel_id() : "";
	if (peers.channel_db != nullptr && !out.id.empty())
		out.channel = peers.channel_db->get_channel(out.id);
	return out;
}

std::string channel_line(const playing_channel &playing)
{
	return "<dt>Channel</dt><dd><a href=\"/channel/" + url_part(playing.id) + ".html\">" +
	       (playing.channel ? html_text(playing.channel->get_name()) : std::string("(no channel)")) + "</a></dd>\n";
}

// Takes the channel its caller has already looked up, so the state shown here belongs to the same
// channel as the header line.
void print_scheduler(const page_peers &peers, std::string &out, const playing_channel &playing, time_point_ns now)
{
	out += "<h3>Scheduler</h3>\n<dl>";
	out += fmt::sprintf("<dt>Scheduler state</dt><dd>%s</dd>\n",
			    playing.channel ? channel_state_name(playing.channel->get_channel_state_now(now)) : "No Channel");
	out += "<dt>Active slots</dt><dd>\n<table>\n<tr><th>Start</th><th>End</th><th>RRULE</th><th>Collection</th></tr>\n";
	const std::string slots = peers.channel_db != nullptr ? peers.channel_db->get_current_channel_html() : "NO CHANNEL";
	// The store's rows come escaped; its plain answers ("N/A", "NO CHANNEL") need a cell.
	out += slots.rfind("<tr", 0) == 0 || slots.empty() ? slots : "<tr><td colspan='4'>" + html_text(slots) + "</td></tr>\n";
	out += "</table></dd>\n</dl>\n";
}

// The playback plan's future wins when the plan is both enabled in the config and present;
// otherwise the scheduler's is used. Null when neither can supply one, and the caller then leaves
// out the future table and the comparison against it. The pointer is borrowed from its provider.
qarn_timeline_entries *current_future(const page_peers &peers)
{
	if (peers.config != nullptr && playback_plan_enabled(*peers.config) && peers.playback_plan != nullptr)
		return &peers.playback_plan->get_future_provider().get_future();
	return peers.scheduler != nullptr ? &peers.scheduler->get_future() : nullptr;
}

} // namespace

// Writes the header facts, leaving out or defaulting those whose peer is absent. It also hands
// back the calculated play position, so it has to run before the tables that mark that position.
// Without a timeline, calc_play_pos keeps the value the caller gave it.
void page_set::timeline_info(std::string &out, time_point_ns now, int32_t play_pos, int32_t &calc_play_pos)
{
	const playing_channel playing = playing_channel_of(peers_);
	const qarn_config *config = peers_.config;
	out += "<h3>General</h3>\n<dl>" + channel_line(playing);
	// Derived from the configured auth host: its url containing "staging" anywhere counts as
	// staging.
	out += fmt::sprintf("<dt>On staging</dt><dd>%s</dd>\n",
			    yes_no(config != nullptr && get_host_url(*config, HOST_AUTH).find("staging") != std::string::npos));
	out += fmt::sprintf("<dt>Diskcache read only</dt><dd>%s</dd>\n",
			    yes_no(peers_.diskcache != nullptr && peers_.diskcache->is_read_only(now)));
	out += fmt::sprintf("<dt>Filter explicit</dt><dd>%s</dd>\n",
			    yes_no(config != nullptr && config->get_bool("filter_explicit", nullptr)));
	out += "</dl>";
	if (peers_.timezone != nullptr)
		out += "<h3>Time</h3><dl><dt>Timezone</dt><dd>" + html_text(peers_.timezone->get_olson()) +
		       "</dd><dt>Current time (local)</dt><dd>" + html_text(format_time_in_zone(*peers_.timezone, now)) +
		       "</dd><dt>Current time (UTC)</dt><dd>" + html_text(format_time_utc(now)) + " (ISO8601: " +
		       html_text(format_time_compact(now)) + ")</dd></dl>";
	print_scheduler(peers_, out, playing, now);
	out += "<h3>Playback</h3>\n<dl>\n";
	if (peers_.session != nullptr)
		out += fmt::sprintf("<dt>Mode</dt><dd>%s</dd>\n", play_mode_text(peers_.session->get_play_mode()));
	if (peers_.playback != nullptr)
		out += fmt::sprintf("<dt>Volume</dt><dd>%d</dd>\n<dt>Paused</dt><dd>%s</dd>\n", peers_.playback->get_volume(),
				    yes_no(peers_.playback->is_paused()));
	if (peers_.soundzone != nullptr)
		out += fmt::sprintf("<dt>Content provider</dt><dd>%s</dd>\n",
				    content_provider_name(static_cast<content_provider_id>(peers_.soundzone->get_content_provider())));
	// A length alone is not enough: the crossfade switch must be on as well, and a length of zero
	// or less reads as disabled.
	const int32_t crossfade = config != nullptr ? config->get_int("crossfade_length", nullptr) : 0;
	out += "<dt>Crossfade</dt>\n";
	out += config != nullptr && config->get_bool("crossfade", nullptr) && crossfade > 0
		       ? fmt::sprintf("<dd>%ds</dd>\n", crossfade)
		       : std::string("<dd>Disabled</dd>");
	out += "</dl>\n";
	// The settings are in seconds. Dividing by 3600.0 rather than 3600 keeps the fraction, so 5400
	// shows as 1.5h. Without a config the result is 0.0h.
	const auto hours = [config](const char *what) {
		return config != nullptr ? config->get_int("shuffle", what, "max", nullptr) / 3600.0 : 0.0;
	};
	out += "<h3>Shuffle</h3><table><thead><tr><th>Track separation</th><th>Artist separation</th><th>Album "
	       "separation</th></tr></thead><tbody>";
	out += fmt::sprintf("<tr><td>%0.1fh</td><td>%0.1fh</td><td>%0.1fh</td></tr></tbody></table>\n", hours("track"),
			    hours("artist"), hours("album"));
	int32_t count = 0;
	if (peers_.timeline != nullptr) {
		// Position and count are read under one lock, so they describe the same state of the
		// timeline. The lock ends with this block, before the table is written.
		qarn_timeline_entries &entries = peers_.timeline->get_entries();
		timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
		calc_play_pos = entries.find_entry_to_play_at(now, false).pos;
		count = entries.get_count();
	}
	out += "<table><thead><tr><th>Play Position</th><th>Play Position Calculated</th><th>Count</th></tr></thead>"
	       "<tbody>";
	out += fmt::sprintf("<tr><td>%d</td><td>%d</td><td>%d</td></tr></tbody></table>\n", play_pos, calc_play_pos, count);
}

// Builds the page inside the callback given to send_page: header facts first, then settings, the
// engine's queue, the timeline and the future. An error from the queue table ends the callback
// early and is passed on.
ret_t page_set::timeline_html(const page_request &request)
{
	return send_page(request, "Timeline", [this](const page_settings &settings, std::string &out) {
		// Time and play position are read once and shared by every section, so the tables agree on
		// which entry is current even if playback moves on meanwhile.
		const time_point_ns now = qarn_now();
		const int32_t play_pos = peers_.playback != nullptr ? peers_.playback->get_current_play_pos() : -1;
		// Stays -1 when the header info is hidden, since only timeline_info calculates it. The
		// tables then have no calculated position to mark.
		int32_t calc_play_pos = -1;
		out += "<h3>Playing</h3>\n<dl>" + channel_line(playing_channel_of(peers_)) + "</dl>";
		if (settings.timeline_info_visible)
			timeline_info(out, now, play_pos, calc_play_pos);
		print_settings(out);
		qarn_timeline_entries *entries = peers_.timeline != nullptr ? &peers_.timeline->get_entries() : nullptr;
		if (settings.playback_entries_visible && peers_.playback != nullptr) {
			// Owns the tree that engine_queue reads from, so it is kept in a variable of its own
			// instead of a temporary.
			json_ptr view = peers_.playback->get_json();
			const json_ptr queue = engine_queue(json_get_object(view.get(), "engine"));
			// A ret_t tests true on failure. A missing engine queue is no failure: the null queue
			// is rendered as an empty table.
			if (ret_t r = render_playback_queue(peers_, out, queue.get(), entries, "Playback", play_pos, calc_play_pos))
				return r;
			out += "<hr>";
		}
		qarn_timeline_entries *future = current_future(peers_);
		// The future goes in as the reference, so upcoming timeline rows are marked as same or
		// different from it. The future table below has nothing to be compared with and passes
		// null.
		if (entries != nullptr)
			render_timeline_entries(peers_, settings, out,
						{now, entries, future, "Timeline", play_pos, calc_play_pos, TIMELINE_CATEGORY_TIMELINE});
		out += "<hr>";
		if (future != nullptr)
			render_timeline_entries(peers_, settings, out,
						{now, future, nullptr, "Current future", play_pos, calc_play_pos, TIMELINE_CATEGORY_FUTURE});
		return ret_t{};
	});
}

} // namespace qarn
