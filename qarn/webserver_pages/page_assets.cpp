#include "qarn/webserver_pages/page_assets.h"

namespace qarn {

const char EMPTY_IMAGE[] = "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";

const char PAGE_STYLE[] = R"(<style>
body { font-family: 'Tesselmark Aeonik', sans-serif; }
a { border-radius: 8px; color: #9e6eff; }
.hidden { display: none; }
.header { width: 100%; background: rgba(255,255,255,0.9); border-bottom: 1px solid #e6e6e6; z-index: 999; top: 0; }
@supports (backdrop-filter: blur(0.5em)) { .header { background: rgba(255,255,255,0.8); backdrop-filter: blur(0.5em); } }
footer { text-align: center; font-size: 10px; background: #d0d0d0; border-top: 1px solid black; }
.subtle { color: #646263; }
.menu li { display: inline-block; }
p.wide { min-width: 150px; max-width: 350px; }
.group { border-radius: 16px; }
/* Above the style sheet's even rows, and in dark text: its .error paints a label's text near-white. */
tbody tr.warning { background: #ffa500; color: #0a0a0a; }
tbody tr.error { background: #fce6e2; color: #0a0a0a; }
tr.nonplayable { background: #808080; }
tr:hover { background: #e1faea; }
.menu .button.mini { width: 32px; height: 32px; border-radius: 16px; padding: 0; }
.icon--fade { -webkit-mask-image: linear-gradient(to right, black, transparent); mask-image: linear-gradient(to right, black, transparent); }
img[src^='https'] { border: 1px dotted #9e6eff; }
span.error, p.error { border: 1px solid red; border-radius: 8px; padding: 2px 6px; margin: 2px; display: inline-block; }
span.error:hover .hidden { display: block; }
td, th { unicode-bidi: isolate; }
.topbar { height: 10px; background: #eeeeee; cursor: pointer; position: relative; width: 100%; }
.topbar__progress { height: 100%; background: #9e6eff; }
.topbar__hover-line { position: absolute; top: 0; width: 2px; height: 100%; background: black; display: none; }
.topbar:hover .topbar__hover-line { display: block; }
.volumebar { width: 5px; height: 75px; background: #eeeeee; position: relative; }
.topbar__volume { position: absolute; bottom: 0; width: 100%; background: #9e6eff; }
.timeline_table_wrapper { margin-left: 24px; margin-right: 24px; }
.timeline_table img { width: 32px; height: 32px; }
.table__indicator-cell { position: relative; padding-left: 20px; }
.table__indicator { position: absolute; left: 0; top: 0; bottom: 0; width: 16px; }
.table__indicator.before_play_pos { width: 8px; }
.empty { background: #b2b2b2; }
.play_pos { background: #1ed760; }
.before_play_pos { background: #d0d0d0; }
.calc_play_pos { background: #F7D946; }
.prefetch { background: #F078B4; }
.invalid { background: #ffd8b0; color: #1a1a1a; }
.invalid a { color: #4b2a99; }
.outdated { background: #ffa500; }
.same_as_future { background: #008CBA; }
.differs_from_future { background: #EB1E32; }
.violated { background: #ff6347; }
.valid { background: #d0d0d0; }
.missing { background: #F7D946; }
.no_tracks_loaded { background: #9e6eff; }
.active { background: #9e6eff; }
.menu .active { background: none; }
.menu .active > a { background: #9e6eff; color: white; }
.button { background-color: #9e6eff; }
.dc { width: 20px; height: 20px; display: inline-block; }
.dc--ok { background: #e1faea; }
.version-toggle__switch { position: relative; display: inline-block; width: 50px; height: 24px; }
.version-toggle__switch input { opacity: 0; width: 0; height: 0; }
.version-toggle__slider { position: absolute; cursor: pointer; top: 0; left: 0; right: 0; bottom: 0; background: #cccccc; border-radius: 24px; transition: .2s; }
.version-toggle__slider:before { position: absolute; content: ''; height: 18px; width: 18px; left: 3px; bottom: 3px; background: white; border-radius: 50%; transition: .2s; }
input:checked + .version-toggle__slider { background: #1ed760; }
input:checked + .version-toggle__slider:before { transform: translateX(26px); }
.version-toggle__label { font-size: 14px; font-weight: bold; color: #333; margin-left: 6px; }
.version-toggle__label--active { color: #9e6eff; }
</style>
)";

// Commands go as a POST of the URL's query with the server's token; the
// server refuses a state change by any other way. A command that finishes
// later is answered 202, queued: taken, as one answered 200 is.
const char PAGE_SCRIPT[] = R"(
function qarnSend(path, body, reload) {
  var r = new XMLHttpRequest();
  r.open('POST', path, true);
  r.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
  r.setRequestHeader('X-Qarn-Token', qarnToken);
  r.onload = function() {
    if (r.status == 200 || r.status == 202) { if (reload) location.reload(); }
    else alert(r.responseText);
  };
  r.send(body);
}
function AJAXPost(url) {
  var q = url.indexOf('?');
  var path = q < 0 ? url : url.substring(0, q);
  var body = q < 0 ? '' : url.substring(q + 1);
  if (path.charAt(0) != '/') path = '/' + path;
  var keys = body.split('&').map(function(p) { return p.split('=')[0]; });
  qarnSend(path, body, keys.indexOf('no_reload') < 0);
  return false;
}
function AJAXPostCMD(formId) {
  var f = document.getElementById(formId), query = '';
  if (!f) return false;
  for (var i = 0; i < f.elements.length; i++) {
    var e = f.elements[i], v;
    if (!e.name) continue;
    if (e.tagName == 'SELECT') v = e.options.length ? e.options[e.selectedIndex].value : '';
    else if (e.type == 'checkbox') v = e.checked ? 'on' : 'off';
    else v = e.value;
    query += encodeURIComponent(e.name) + '=' + encodeURIComponent(v) + '&';
  }
  qarnSend('/cmd.json', query, true);
  return false;
}
function togglePlaybackPlanVersion(checkbox) {
  return AJAXPost('/cmd.json?action=enable_playback_plan&enable=' + (checkbox.checked ? 'true' : 'false'));
}
var qarnDuration = 0, qarnDragging = false, qarnHoldUntil = 0;
function qarnById(id) { return document.getElementById(id); }
function qarnPointed(bar, ev) {
  var rect = bar.getBoundingClientRect();
  if (rect.width <= 0) return 0;
  return Math.min(100, Math.max(0, (ev.clientX - rect.left) / rect.width * 100));
}
function qarnSeek(percent) {
  qarnById('progress').style.width = percent + '%';
  qarnHoldUntil = Date.now() + 1500;
  AJAXPost('cmd.json?action=seek&no_reload&seek_ms=' + Math.floor(percent / 100 * qarnDuration * 1000));
}
function qarnShowPlayer(p) {
  if (!qarnDragging && Date.now() >= qarnHoldUntil)
    qarnById('progress').style.width = p.played_percent + '%';
  var id = p.track_id || '';
  var link = qarnById('cover_link'), img = qarnById('cover_img');
  link.href = id ? '/track/' + encodeURIComponent(id) + '.html' : '';
  if (p.local_cover_art && window.location.href.indexOf('localhost') >= 0) img.src = p.local_cover_art;
  else if (p.remote_cover_art) img.src = p.remote_cover_art;
  else img.src = ')" "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==" R"(';
  qarnById('btn_pause').style.display = p.is_paused ? 'none' : '';
  qarnById('btn_resume').style.display = p.is_paused ? '' : 'none';
  qarnById('btn_volup').style.color = p.volume == 100 ? '#cdcdcd' : '';
  qarnById('btn_voldown').style.color = p.volume == 0 ? '#cdcdcd' : '';
  qarnById('btn_block').onclick = function() {
    return AJAXPost('/cmd.json?action=block_track&reasons=&track_id=' + encodeURIComponent(id));
  };
  qarnById('volume').style.height = p.volume + '%';
  link.style.background = p.album_color_accent || '';
  img.style.borderColor = p.album_color_primary || '';
}
function update() {
  var r = new XMLHttpRequest();
  r.open('GET', '/progress.json', true);
  r.timeout = 10000;
  r.onload = function() {
    if (r.status != 200) return;
    var p;
    try { p = JSON.parse(r.responseText); } catch (e) { return; }
    qarnDuration = p.duration || 0;
    var version = String(p.timeline_version);
    if (window.sessionStorage.getItem('timeline_version') != version) {
      window.sessionStorage.setItem('timeline_version', version);
      if (window.location.href.indexOf('timeline.html') >= 0 &&
          window.sessionStorage.getItem('timeline_auto_reload') != 'off') {
        location.reload();
        return;
      }
    }
    qarnShowPlayer(p);
  };
  r.send();
}
window.addEventListener('load', function() {
  var bar = qarnById('progress_container'), line = qarnById('hover-line');
  if (bar) {
    bar.addEventListener('mousemove', function(ev) {
      line.style.left = qarnPointed(bar, ev) + '%';
      if (qarnDragging) qarnById('progress').style.width = qarnPointed(bar, ev) + '%';
    });
    bar.addEventListener('mousedown', function(ev) { qarnDragging = true; });
    window.addEventListener('mouseup', function(ev) {
      if (!qarnDragging) return;
      qarnDragging = false;
      qarnSeek(qarnPointed(bar, ev));
    });
  }
  update();
  setInterval(update, 1000);
});
</script>
)";

} // namespace qarn
