// The pages of the application framework: the periodic tasks ("/tasks.html")
// and the live view of the application's events ("/events.html").

#include "qarn/event.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/webserver/event_clients.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver_pages/page_set.h"
#include "util/string.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

namespace qarn {
namespace {

std::vector<std::string> event_type_names()
{
	std::vector<std::string> names;
	for (int32_t type = 0; type <= FLAG_UPDATED; ++type) {
		const std::string_view name = event_name(static_cast<t_event>(type));
		if (name != "unknown" && name != "NONE")
			names.emplace_back(name);
	}
	std::sort(names.begin(), names.end());
	return names;
}

constexpr const char *EVENTS_HEAD =
	"<h3>Events <span id=\"status\" style=\"font-size: 14px; color: #888;\">disconnected</span></h3>"
	"<div class='group'><details><summary><b>Filter</b> <span id='filter_count'></span></summary>"
	"<button type='button' class='button tiny' onclick='selectAll()'>Select All</button> "
	"<button type='button' class='button tiny' onclick='deselectAll()'>Deselect All</button>"
	"<div id='filter_grid' style='column-count: 4;'>\n";

constexpr const char *EVENTS_TAIL = R"(</div></details></div>
<button type='button' class='button small' onclick='clearLog()'>Clear</button>
<label><input type='checkbox' id='auto_scroll' checked> Auto-scroll</label>
<div id='events' style='font-family: monospace; max-height: 70vh; overflow-y: scroll;'></div>
<script>
var evtSocket = null, evtTimer = null, evtRetry = null;
var EVT_RETRY_MS = 2000, EVT_FULL_RETRY_MS = 10000;
function evtBoxes() { return Array.prototype.slice.call(document.querySelectorAll('.evt_cb')); }
function evtAddress() {
  var boxes = evtBoxes(), checked = boxes.filter(function(b) { return b.checked; });
  document.getElementById('filter_count').textContent = '(' + checked.length + '/' + boxes.length + ')';
  var url = (location.protocol == 'https:' ? 'wss:' : 'ws:') + '//' + location.host + '/events';
  if (checked.length > 0 && checked.length < boxes.length)
    url += '?include=' + checked.map(function(b) { return b.value; }).join(',');
  return url;
}
function evtStatus(text, colour, state) {
  var s = document.getElementById('status');
  s.textContent = text;
  s.style.color = colour;
  s.className = 'evt_' + state;
}
function evtLine(node) {
  var log = document.getElementById('events');
  log.appendChild(node);
  while (log.childNodes.length > 500) log.removeChild(log.firstChild);
  if (document.getElementById('auto_scroll').checked) log.scrollTop = log.scrollHeight;
}
function evtMessage(text) {
  var line = document.createElement('div'), e;
  try { e = JSON.parse(text); } catch (err) { line.textContent = text; evtLine(line); return; }
  var time = document.createElement('span');
  time.style.color = '#888';
  time.textContent = String(e.timestamp) + ' ';
  var name = document.createElement('b');
  name.textContent = e.event || '?';
  line.appendChild(time);
  line.appendChild(name);
  if (e.data !== undefined) line.appendChild(document.createTextNode(' ' + JSON.stringify(e.data)));
  evtLine(line);
}
// A stream that closed without ever opening was refused, or the player is
// out of reach: a request for this page tells which, and the status says
// so and when the page tries again.
function evtRefused(ws) {
  var again = function(ms, text, state, colour) {
    if (evtSocket !== ws) return;
    evtStatus(text + '; trying again in ' + ms / 1000 + ' s', colour, state);
    evtRetry = setTimeout(function() { if (evtSocket === ws) evtConnect(); }, ms);
  };
  fetch(location.pathname, {method: 'HEAD', cache: 'no-store'}).then(function() {
    again(EVT_FULL_RETRY_MS, 'no live events: the player streams them to at most ' + EVT_MAX_PAGES +
          ' pages at once, and they are all open (close one of them to free its place)', 'refused', '#b35c00');
  }, function() {
    again(EVT_RETRY_MS, 'no live events: the player cannot be reached', 'unreachable', '#888');
  });
}
function evtConnect() {
  if (evtRetry) { clearTimeout(evtRetry); evtRetry = null; }
  if (evtSocket) { evtSocket.onclose = null; evtSocket.close(); }
  var ws = new WebSocket(evtAddress()), opened = false;
  evtSocket = ws;
  ws.onopen = function() { opened = true; evtStatus('connected', '#1ed760', 'connected'); };
  ws.onclose = function() {
    if (evtSocket !== ws) return;
    if (!opened) { evtRefused(ws); return; }
    evtStatus('disconnected; trying again in ' + EVT_RETRY_MS / 1000 + ' s', '#888', 'disconnected');
    evtRetry = setTimeout(function() { if (evtSocket === ws) evtConnect(); }, EVT_RETRY_MS);
  };
  ws.onmessage = function(m) { evtMessage(m.data); };
}
function onFilterChange() {
  if (evtTimer) clearTimeout(evtTimer);
  evtTimer = setTimeout(evtConnect, 300);
}
function selectAll() { evtBoxes().forEach(function(b) { b.checked = true; }); onFilterChange(); }
function deselectAll() { evtBoxes().forEach(function(b) { b.checked = false; }); onFilterChange(); }
function clearLog() { document.getElementById('events').innerHTML = ''; }
window.addEventListener('load', evtConnect);
</script>
)";

} // namespace

ret_t page_set::tasks_html(const page_request &request)
{
	return send_page(request, "Tasks", [this](const page_settings &, std::string &out) {
		out += "<h2>Tasks</h2>\n<hr/>\n";
		if (peers_.tasks != nullptr) {
			std::ostringstream table;
			peers_.tasks->tasks_to_html(table);
			out += table.str();
		}
		return ret_t{};
	});
}

ret_t page_set::events_html(const page_request &request)
{
	const bool relayed = request->via_push_channel;
	return send_page(request, "Events", [relayed](const page_settings &, std::string &out) {
		if (relayed) {
			out += "<h3>Events</h3>\n<p class='error' style='padding: 10px;'>WebSocket event streaming is not "
			       "available via Pusher. Please access this page directly from the device's webserver.</p>\n";
			return ret_t{};
		}
		out += EVENTS_HEAD;
		for (const std::string &name : event_type_names()) {
			out += "        <label style='display: block; white-space: nowrap;'><input type='checkbox' "
			       "class='evt_cb' value='" + html_attr(name) + "' checked onchange='onFilterChange()'> " +
			       html_text(name) + "</label>\n";
		}
		out += "<script>var EVT_MAX_PAGES = " + std::to_string(qarn_event_clients::MAX_CLIENTS) + ";</script>\n";
		out += EVENTS_TAIL;
		return ret_t{};
	});
}

} // namespace qarn
