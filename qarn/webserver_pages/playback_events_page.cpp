// The playback events page ("/playback_events.html"): per timeline entry a
// bar of the track with one marker per recorded event, and the timeline's
// orphan events; a filter bar narrows the rows in the browser.

#include "qarn/playback_event/playback_event.h"
#include "qarn/playback_interface.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <limits>

namespace qarn {
namespace {

constexpr int32_t BAR_WIDTH = 580;
constexpr int32_t BAR_HEIGHT = 34;
constexpr int32_t BACK_Y = 6;
constexpr int32_t BACK_HEIGHT = 22;
constexpr int32_t MARKER_Y = 17;
constexpr int32_t MARKER_RADIUS = 8;
constexpr int32_t LABEL_Y = 19;

const char PAGE_BLOCK[] = R"(<style>
.pe-filter-bar{display:flex;flex-wrap:wrap;align-items:center;gap:6px;margin:8px 0 12px 0}
.pe-filter-bar label{margin:0 2px 0 8px}
.pe-filter-bar input{width:auto;margin:0}
.pe-preset-btn,.pe-clear-btn{border:1px solid #9e6eff;border-radius:8px;background:white;color:#9e6eff;padding:3px 8px;cursor:pointer}
.pe-preset-btn.active{background:#9e6eff;color:white}
.pe-counter{margin-left:10px;color:#646263;font-size:12px}
.pe-legend{margin:6px 0 10px 0}
.pe-badge{display:inline-block;border-radius:8px;color:white;padding:1px 8px;margin:0 3px;font-size:12px}
.pe-start{background:#22c55e}.pe-stop{background:#ef4444}.pe-pause{background:#f97316}.pe-resume{background:#84cc16}
.pe-seek{background:#3b82f6}.pe-order{background:#a855f7}.pe-volume{background:#14b8a6}
.pe-row.pe-current{background:#f5f3ff}
.pe-track-name{margin:0;font-weight:bold}
.pe-subtitle{margin:0;color:#646263;font-size:12px}
.pe-no-events{margin:0;color:#9ca3af;font-size:12px}
.pe-details ul{margin:4px 0 0 16px;font-size:11px}
</style>
<script>
function peParse(v) { if (!v) return null; var t = new Date(v).getTime(); return isNaN(t) ? null : t; }
function peApplyFilter() {
  var from = document.getElementById('pe_from'), to = document.getElementById('pe_to');
  if (!from || !to) return;
  var lo = peParse(from.value), hi = peParse(to.value);
  if (hi !== null) hi += 60 * 1000 - 1;
  var rows = document.getElementsByClassName('pe-row'), shown = 0;
  for (var i = 0; i < rows.length; i++) {
    var ms = parseInt(rows[i].getAttribute('data-start-ms') || '0', 10);
    var keep = !ms || ((lo === null || ms >= lo) && (hi === null || ms <= hi));
    rows[i].style.display = keep ? '' : 'none';
    if (keep) shown++;
  }
  var counter = document.getElementById('pe_counter');
  if (counter) counter.textContent = 'Showing ' + shown + ' of ' + rows.length + ' entries';
  var all = document.getElementById('pe_preset_all');
  if (all) all.className = 'pe-preset-btn' + (!from.value && !to.value ? ' active' : '');
  try { window.localStorage.setItem('pe_filter', JSON.stringify({from: from.value, to: to.value})); } catch (e) {}
}
function peLocal(ms) {
  var d = new Date(ms - new Date(ms).getTimezoneOffset() * 60 * 1000);
  return d.toISOString().substring(0, 16);
}
function peSetPreset(span) {
  var from = document.getElementById('pe_from'), to = document.getElementById('pe_to');
  if (span === null) { from.value = ''; to.value = ''; }
  else { var now = Date.now(); from.value = peLocal(now - span); to.value = peLocal(now); }
  peApplyFilter();
  return false;
}
window.addEventListener('load', function() {
  try {
    var kept = JSON.parse(window.localStorage.getItem('pe_filter') || 'null');
    if (kept) { document.getElementById('pe_from').value = kept.from || ''; document.getElementById('pe_to').value = kept.to || ''; }
  } catch (e) {}
  peApplyFilter();
});
</script>
)";

const char FILTER_BAR[] =
	"<div class='pe-filter-bar'>\n"
	"<label for='pe_from'>From:</label><input type='datetime-local' id='pe_from' oninput='peApplyFilter()'>"
	"<label for='pe_to'>To:</label><input type='datetime-local' id='pe_to' oninput='peApplyFilter()'>"
	"<button class='pe-preset-btn active' id='pe_preset_all' onclick='peSetPreset(null)'>All</button>"
	"<button class='pe-preset-btn' onclick='peSetPreset(5*60*1000)'>Last&nbsp;5m</button>"
	"<button class='pe-preset-btn' onclick='peSetPreset(30*60*1000)'>Last&nbsp;30m</button>"
	"<button class='pe-preset-btn' onclick='peSetPreset(60*60*1000)'>Last&nbsp;1h</button>"
	"<button class='pe-preset-btn' onclick='peSetPreset(6*60*60*1000)'>Last&nbsp;6h</button>"
	"<button class='pe-clear-btn' onclick='peSetPreset(null)'>Clear</button>"
	"<span class='pe-counter' id='pe_counter'></span>"
	"</div>\n"
	"<div class='pe-legend'><strong>Legend:</strong>"
	"<span class='pe-badge pe-start'>start</span><span class='pe-badge pe-stop'>stop</span>"
	"<span class='pe-badge pe-pause'>pause</span><span class='pe-badge pe-resume'>resume</span>"
	"<span class='pe-badge pe-seek'>seek</span><span class='pe-badge pe-order'>order</span>"
	"<span class='pe-badge pe-volume'>volume</span></div>\n";

const char *scrobble_status_name(scrobble_status_t status)
{
	switch (static_cast<int32_t>(status)) {
	case 0:
		return "PENDING";
	case 1:
		return "ONGOING";
	case 2:
		return "REPORTED";
	case 3:
		return "FAILED";
	default:
		return "?";
	}
}

double seconds(duration_ns d)
{
	return static_cast<double>(d) / 1e9;
}

// How one event is drawn: its colour, label, tooltip and its offset into
// the track in milliseconds (-1 when it cannot be placed).
struct marker {
	const char *colour = "#94a3b8";
	const char *label = "?";
	std::string tooltip;
	int64_t offset_ms = -1;
};

// Events that carry no track position are placed by their time.
int64_t offset_by_time(const qarn_playback_event &event, time_point_ns entry_start)
{
	return event.time == 0 || entry_start == 0 ? -1 : (event.time - entry_start) / NS_PER_MS;
}

marker marker_of(const qarn_playback_event &event, time_point_ns entry_start)
{
	marker m;
	const std::string time = format_time_utc(event.time);
	if (const auto *e = dynamic_cast<const qarn_playback_event_start *>(&event)) {
		m = {"#22c55e", "sta", fmt::sprintf("TYPE=start | id=%d | time=%s | pos=%.3fs", e->id, time, seconds(e->position)),
		     e->position / NS_PER_MS};
	} else if (const auto *e = dynamic_cast<const qarn_playback_event_stop *>(&event)) {
		const nlohmann::json json = e->to_json();
		const nlohmann::json::json_pointer at("/stop/reason");
		const std::string reason = json.contains(at) && json[at].is_string() ? json[at].get<std::string>() : "?";
		m = {"#ef4444", "stp",
		     fmt::sprintf("TYPE=stop | id=%d | time=%s | pos=%.3fs | reason=%s", e->id, time, seconds(e->position), reason),
		     e->position / NS_PER_MS};
	} else if (const auto *e = dynamic_cast<const qarn_playback_event_pause *>(&event)) {
		m = {e->paused ? "#f97316" : "#84cc16", e->paused ? "pau" : "res",
		     fmt::sprintf("TYPE=%s | id=%d | time=%s | pos=%.3fs", e->paused ? "pause" : "resume", e->id, time,
				  seconds(e->position)),
		     e->position / NS_PER_MS};
	} else if (const auto *e = dynamic_cast<const qarn_playback_event_position *>(&event)) {
		m = {"#3b82f6", "skp",
		     fmt::sprintf("TYPE=seek | id=%d | time=%s | from=%.3fs | to=%.3fs", e->id, time, seconds(e->from_position),
				  seconds(e->to_position)),
		     e->from_position / NS_PER_MS};
	} else if (const auto *e = dynamic_cast<const qarn_playback_event_order *>(&event)) {
		m = {"#a855f7", "ord", fmt::sprintf("TYPE=order | id=%d | time=%s | order=%s", e->id, time, play_order_page_name(e->order, "?")),
		     offset_by_time(*e, entry_start)};
	} else if (const auto *e = dynamic_cast<const qarn_playback_event_volume *>(&event)) {
		m = {"#14b8a6", "vol", fmt::sprintf("TYPE=volume | id=%d | time=%s | volume=%d%%", e->id, time, e->volume_percent),
		     offset_by_time(*e, entry_start)};
	}
	return m;
}

void print_marker(std::string &out, int32_t x, const marker &m, const std::string &tooltip)
{
	out += fmt::sprintf("  <circle cx='%d' cy='%d' r='%d' fill='%s' stroke='white' stroke-width='1.5' "
			    "style='cursor:default'><title>%s</title></circle>\n",
			    x, MARKER_Y, MARKER_RADIUS, m.colour, html_attr(tooltip));
	out += fmt::sprintf("  <text x='%d' y='%d' text-anchor='middle' font-size='6' fill='white' "
			    "pointer-events='none'>%s</text>\n",
			    x, LABEL_Y, m.label);
}

int32_t marker_x(int64_t offset_ms, int64_t duration_ms)
{
	if (offset_ms < 0 || duration_ms <= 0)
		return 0;
	const double share = static_cast<double>(offset_ms) / static_cast<double>(duration_ms);
	return share > 1 ? BAR_WIDTH : static_cast<int32_t>(share * BAR_WIDTH);
}

void print_svg_head(std::string &out, const char *fill)
{
	out += fmt::sprintf("<svg class='pe-bar' width='%d' height='%d'>\n", BAR_WIDTH, BAR_HEIGHT);
	out += fmt::sprintf("  <rect x='0' y='%d' width='%d' height='%d' fill='%s' rx='4'/>\n", BACK_Y, BAR_WIDTH,
			    BACK_HEIGHT, fill);
}

void print_event_list(std::string &out, const qarn_playback_event_container &events, const char *what)
{
	out += fmt::sprintf("<details class='pe-details'><summary>%d %s(s) &#9656;</summary><ul>",
			    static_cast<int32_t>(events.events().size()), what);
	for (const auto &event : events.events())
		out += std::string("<li>[scrobble=") + scrobble_status_name(event->scrobble_status) + "] " +
		       html_text(event->to_json().dump()) + "</li>";
	out += "</ul></details>\n";
}

struct entry_track {
	std::string title;
	std::string artist;
};

entry_track track_of(const page_peers &peers, const qarn_track_id &id)
{
	entry_track out{std::string(id.view()), {}};
	qarn_track *track = nullptr;
	qarn_track_full full;
	if (peers.track_db == nullptr || peers.track_db->get(id, &track) || track == nullptr ||
	    peers.track_db->load_track_full(track, full))
		return out;
	out.title = full.title;
	out.artist = full.artists[0];
	return out;
}

void print_entry_row(const page_peers &peers, std::string &out, int32_t row, int32_t play_pos,
		     const qarn_timeline_entry &entry)
{
	const bool current = row == play_pos;
	const entry_track track = track_of(peers, entry.track_id);
	out += fmt::sprintf("<tr class='pe-row %s' data-start-ms='%d'>\n", current ? "pe-current" : "",
			    entry.playback_start / NS_PER_MS);
	out += fmt::sprintf("<td style='text-align:center;color:#888;font-size:12px'>%d%s</td>\n", row,
			    current ? "<br>&#9654;" : "");
	out += "<td><p class='pe-track-name'><a href='/track/" + url_part(entry.track_id.view()) + ".html'>" +
	       html_text(track.title) + "</a></p>";
	if (!track.artist.empty())
		out += "<p class='pe-subtitle'>" + html_text(track.artist) + "</p>";
	out += "<p class='pe-subtitle'>" + html_text(zone_time_ms(peers, entry.playback_start)) + "</p><p class='pe-subtitle'>" +
	       timeline_entry_flags_to_html(entry) + "</p></td>\n<td>\n";
	print_svg_head(out, "#e5e7eb");
	const int64_t duration_ms = entry.duration / NS_PER_MS;
	if (duration_ms > 0) {
		if (entry.played_time > 0) {
			const double share = static_cast<double>(entry.played_time / NS_PER_MS) / static_cast<double>(duration_ms);
			out += fmt::sprintf("  <rect x='0' y='%d' width='%d' height='%d' fill='#d1d5db' rx='4'/>\n", BACK_Y,
					    std::min(BAR_WIDTH, static_cast<int32_t>(share * BAR_WIDTH)), BACK_HEIGHT);
		}
		out += fmt::sprintf("  <text x='%d' y='%d' text-anchor='middle' font-size='9' fill='#9ca3af'>%.0fs</text>\n",
				    BAR_WIDTH / 2, 21, static_cast<double>(duration_ms) / 1000);
	}
	for (const auto &event : entry.playback_events.events()) {
		const marker m = marker_of(*event, entry.playback_start);
		const std::string tooltip = event->reply_to ? m.tooltip + " | replyTo=" + *event->reply_to : m.tooltip;
		print_marker(out, marker_x(m.offset_ms, duration_ms), m, tooltip);
	}
	out += "</svg>\n";
	if (entry.playback_events.empty())
		out += "<p class='pe-no-events'>no events</p>\n";
	else
		print_event_list(out, entry.playback_events, "event");
	out += "</td>\n</tr>\n";
}

void print_orphans(const page_peers &peers, std::string &out, const qarn_playback_event_container &orphans)
{
	time_point_ns first = std::numeric_limits<time_point_ns>::max();
	time_point_ns last = 0;
	for (const auto &event : orphans.events())
		if (event->time != 0) {
			first = std::min(first, event->time);
			last = std::max(last, event->time);
		}
	if (last == 0)
		first = 0;
	// Events all at one time would divide by nothing: they stand at 0.
	const double span = static_cast<double>(std::max<int64_t>(last - first, 1000));
	out += fmt::sprintf("<h3>Orphan Playback Events <small>(%d event(s), not attached to a timeline entry)</small></h3>\n",
			    static_cast<int32_t>(orphans.events().size()));
	out += "<table class='table'><thead><tr><th style='min-width:36px;text-align:center'>#</th><th "
	       "style='min-width:180px'>Info</th><th>Events timeline</th></tr></thead><tbody>\n";
	out += fmt::sprintf("<tr class='pe-row' data-start-ms='%d'>\n", first / NS_PER_MS);
	out += "<td style='text-align:center;color:#d97706;font-size:12px'>&#9888;</td>\n<td><p class='pe-track-name' "
	       "style='color:#d97706'>Orphan events</p><p class='pe-subtitle'>From: " +
	       html_text(zone_time_ms(peers, first)) + "</p><p class='pe-subtitle'>To: " + html_text(zone_time_ms(peers, last)) +
	       "</p></td>\n<td>\n";
	print_svg_head(out, "#fef3c7");
	for (const auto &event : orphans.events()) {
		const marker m = marker_of(*event, 0);
		const double share = event->time != 0 ? static_cast<double>(event->time - first) / span : 0;
		const int32_t x = std::clamp(static_cast<int32_t>(share * BAR_WIDTH), 0, BAR_WIDTH);
		print_marker(out, x, m, m.tooltip + " | scrobble=" + scrobble_status_name(event->scrobble_status));
	}
	out += "</svg>\n";
	print_event_list(out, orphans, "orphan event");
	out += "</td>\n</tr>\n</tbody></table>\n";
}

} // namespace

ret_t page_set::playback_events_html(const page_request &request)
{
	return send_page(request, "Playback Events", [this](const page_settings &, std::string &out) {
		out += PAGE_BLOCK;
		out += "<h3>Playback Events Timeline</h3>\n";
		out += FILTER_BAR;
		out += "<table class='table'><thead><tr><th style='min-width:36px;text-align:center'>#</th><th "
		       "style='min-width:180px'>Track</th><th>Events timeline</th></tr></thead><tbody>\n";
		if (peers_.timeline != nullptr) {
			const int32_t play_pos = peers_.playback != nullptr ? peers_.playback->get_current_play_pos() : -1;
			qarn_timeline_entries &entries = peers_.timeline->get_entries();
			// Let go before the reply: the page is sent after this scope.
			timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
			int32_t row = entries.get_first_play_pos();
			for (const qarn_timeline_entry &entry : entries)
				print_entry_row(peers_, out, row++, play_pos, entry);
		}
		out += "</tbody></table>\n";
		if (peers_.timeline != nullptr) {
			const qarn_playback_event_container orphans = peers_.timeline->get_orphan_playback_events();
			if (!orphans.empty())
				print_orphans(peers_, out, orphans);
		}
		return ret_t{};
	});
}

} // namespace qarn
