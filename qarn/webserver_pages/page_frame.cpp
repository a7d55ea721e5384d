#include "qarn/webserver_pages/page_frame.h"

#include "qarn/config.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/playback_interface.h"
#include "qarn/playback_plan/playback_plan.h"
#include "qarn/service_hosts.h"
#include "qarn/timeline/future_provider.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track/track_full.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver/web_escape.h"
#include "qarn/webserver/webserver_interface.h"
#include "qarn/webserver_pages/page_assets.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/util/base64.h"
#include "util/string.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qarn {

const menu_item PAGE_MENU[15] = {
	{"/", "Corvo"},
	{"/config.html", "Config"},
	{"/cmd.html", "CMD"},
	{"/my_music.html", "MyMusic"},
	{"/channels.html", "ChannelDB"},
	{"/collection_db.html", "CollectionDB"},
	{"/track_db.html", "TrackDB"},
	{"/diskcache.html", "Diskcache"},
	{"/timeline.html", "Timeline"},
	{"/playback_events.html", "Events"},
	{"/log.html", "Log"},
	{"/logfilter.html", "LogFilter"},
	{"/tasks.html", "Tasks"},
	{"/trouble.html", "Trouble"},
	{"/events.html", "Events"},
};

namespace {

constexpr const char *GREY = "color: #cdcdcd;";

// What the bar shows of the entry now playing, copied under the timeline
// lock, which is let go before anything is written.
struct current_track {
	std::string track_id;
	std::string color_primary;
	std::string color_accent;
	double duration = 0;
	bool found = false;
};

current_track copy_current_track(const page_peers &peers)
{
	current_track out;
	if (peers.timeline == nullptr || peers.playback == nullptr)
		return out;
	qarn_timeline_entries &entries = peers.timeline->get_entries();
	if (!entries.try_lock_for(QARN_FFL, NS_PER_SEC))
		return out;
	const int32_t pos = peers.playback->get_current_play_pos();
	const qarn_timeline_entry *entry = pos >= 0 ? entries.get(pos) : nullptr;
	qarn_track *track = nullptr;
	qarn_track_full full;
	if (entry != nullptr && peers.track_db != nullptr && !peers.track_db->get(entry->track_id, &track) &&
	    track != nullptr && !peers.track_db->load_track_full(track, full)) {
		out.found = true;
		out.duration = entry->get_duration_seconds();
		out.track_id = std::string(full.id.view());
		out.color_primary = full.album_color_primary;
		out.color_accent = full.album_color_accent;
	}
	entries.unlock(QARN_FFL);
	return out;
}

struct play_mode_look {
	const char *command;
	const char *title;
	const char *icon;
	bool grey;
};

play_mode_look play_mode_of(int32_t mode)
{
	switch (mode) {
	case PLAY_MODE_AUTO:
		return {"auto", "Auto", "fi-lightbulb", false};
	case PLAY_MODE_LINEAR:
		return {"linear", "Linear", "fi-shuffle", true};
	case PLAY_MODE_SHUFFLE:
		return {"shuffle", "Shuffle", "fi-shuffle", false};
	case PLAY_MODE_SMART_SHUFFLE:
		return {"smart_shuffle", "Smart shuffle", "fi-star", false};
	default:
		return {nullptr, "", "fi-info", false};
	}
}

struct vesk_look {
	const char *title;
	const char *icon;
	bool grey;
};

vesk_look vesk_of(int32_t state)
{
	switch (state) {
	case 0:
		return {"Vesk disabled", "fi-minus", true};
	case 1:
		return {"Vesk disconnected", "fi-cloud", true};
	case 2:
		return {"Connecting to Vesk", "fi-refresh", true};
	case 3:
		return {"Connected to Vesk, inactive client", "fi-download", false};
	case 4:
		return {"Transfer in progress...", "fi-download", true};
	case 5:
		return {"Connected to Vesk, active client", "fi-check", true};
	default:
		return {"Unknown Vesk state", "fi-info", true};
	}
}

void print_transport(std::string &out, int32_t volume, bool paused)
{
	const auto button = [&out](const std::string &tag, const char *icon) {
		out += tag;
		out += "<span class='";
		out += icon;
		out += "'></span></button>";
	};
	const auto cmd = [](const char *action) {
		return std::string("onclick='return AJAXPost(\"/cmd.json?tracks=1&amp;action=") + action + "\");'>";
	};
	button(std::string("<button type='submit' title='volume up' id='btn_volup' class='button mini hollow' style='") +
		       (volume == 100 ? GREY : "") + "' " + cmd("vol_up"),
	       "fi-volume");
	button("<button type='submit' title='skip_prev' class='button mini hollow' value='&#9656;&#9656;' " +
		       cmd("skip_prev"),
	       "fi-previous");
	button("<button type='submit' title='skip' class='button mini hollow' value='&#9656;&#9656;' " + cmd("skip"),
	       "fi-next");
	button("<button type='submit' title='crossfade' class='button mini hollow' value='&#9656;/&#9656;' " +
		       cmd("crossfade"),
	       "fi-next icon--fade");
	button("<button type='submit' title='block' id='btn_block' class='button mini tiny hollow' style='' "
	       "value='&#10006;' onclick=''>",
	       "fi-prohibited");
	out += "<br />";
	button(std::string("<button type='submit' title='volume down' id='btn_voldown' class='button mini hollow' "
			   "style='") +
		       (volume == 0 ? GREY : "") + "' value='-' " + cmd("vol_down"),
	       "fi-volume-none");
	button(std::string("<button type='submit' title='pause' id='btn_pause' class='button mini tiny hollow' style='") +
		       (paused ? "display:none;" : "") + "' value='&#10073;&#10073;' " + cmd("pause"),
	       "fi-pause");
	button(std::string("<button type='submit' title='resume' id='btn_resume' class='button mini tiny hollow' "
			   "style='") +
		       (paused ? "" : "display:none;") + "' value='&#9654;' " + cmd("resume"),
	       "fi-play");
}

void print_play_mode(const page_peers &peers, std::string &out)
{
	int32_t current = -1;
	std::vector<play_mode_setting> offered;
	if (peers.session != nullptr) {
		current = peers.session->get_play_mode();
		offered = peers.session->get_available_play_modes();
	}
	const play_mode_look look = play_mode_of(current);
	out += "<button type='submit' title='";
	out += look.title;
	out += "' id='btn_play_mode_shuffle' style='";
	out += look.grey ? GREY : "";
	out += "' class='button mini tiny hollow' ";
	if (!offered.empty()) {
		const auto at = std::find(offered.begin(), offered.end(), current);
		const play_mode_setting next =
			at == offered.end() || at + 1 == offered.end() ? offered.front() : *(at + 1);
		out += "onclick='return AJAXPost(\"/cmd.json?play_mode=";
		out += play_mode_text(next);
		out += "&amp;action=set_play_mode\");'";
	}
	out += "><span class='";
	out += look.icon;
	out += "'></span></button>";
}

void print_vesk(const page_peers &peers, std::string &out)
{
	const int32_t state =
		peers.playback_plan != nullptr ? static_cast<int32_t>(peers.playback_plan->get_vesk_state()) : 0;
	const vesk_look look = vesk_of(state);
	out += "<button type='submit' title='";
	out += look.title;
	out += "' class='button mini hollow' style='";
	out += look.grey ? GREY : "";
	out += "' onclick='return AJAXPost(\"/cmd.json?task_name=playback_plan::transfer_playback&amp;action=task\");'>"
	       "<span class='";
	out += look.icon;
	out += "'></span></button>";
}

void print_errors(const page_peers &peers, const page_settings &settings, std::string &out)
{
	out += "<li class='errors'>";
	if (!settings.failed_tracks.empty()) {
		std::string joined;
		for (const std::string &text : settings.failed_tracks)
			joined += (joined.empty() ? "" : "<br>") + html_text(text);
		out += "<span class='error'>PlaybackFailedTracks<span class='hidden'>" + joined + "</span></span>\n";
	}
	if (peers.errors != nullptr)
		peers.errors->for_each_error_code([&out](int32_t, const std::string &name, const qarn_error_t &record) {
			if (record.resolved)
				return;
			out += "<span class='error'>" + html_text(name) + "<span class='hidden'>" +
			       html_text(record.occurred_at != 0 ? format_time_utc(record.occurred_at) : "") + ":<br/>" +
			       html_text(record.info) + "</span></span>\n";
		});
	out += "</li>";
}

void print_plan_switch(const page_peers &peers, std::string &out)
{
	const bool enabled = peers.config != nullptr && playback_plan_enabled(*peers.config);
	out += "<li class='version-toggle'><label class='version-toggle__switch'><input type='checkbox' "
	       "id='version_toggle' onchange='togglePlaybackPlanVersion(this)'";
	out += enabled ? " checked" : "";
	out += "><span class='version-toggle__slider'></span></label><span id='toggle_label_vesk' "
	       "class='version-toggle__label";
	out += enabled ? " version-toggle__label--active" : "";
	out += "'>Vesk</span></li></ul>";
}

void print_menu(const qarn_request_context &request, const std::string (&links)[3], std::string &out)
{
	static const char *const LINK_LABELS[3] = {"Backoffice", "Business", "Play admin"};
	out += "<ul class='menu'>";
	for (const menu_item &item : PAGE_MENU) {
		out += "<li";
		out += request.uri == item.path ? " class='active'" : "";
		out += "><a href='";
		out += item.path;
		out += "'>";
		out += item.label;
		out += "</a></li>";
	}
	for (size_t i = 0; i < 3; ++i)
		out += "<li><a href='" + html_attr(links[i]) + "'><i class='fi-link'></i> <span>" + LINK_LABELS[i] +
		       "</span></a></li>";
	out += "</ul>";
}

void print_styles(const qarn_request_context &request, const inline_assets &assets, std::string &out)
{
	// A page relayed over the push channel cannot load the device's files:
	// it carries them. The icon font is a WOFF file declared as woff2, as
	// the relay's readers expect it.
	if (request.via_push_channel) {
		out += "<style>";
		out += assets.foundation_css;
		out += "</style>\n<style>";
		out += assets.icons_css;
		out += "</style>\n<style>@font-face {font-family: 'foundation-icons';src: url('data:font/woff2;base64,";
		out += base64_encode(assets.icons_woff, BASE64_STANDARD);
		out += "') format('woff2');font-weight: normal;font-style: normal;}</style><style>@font-face {font-family: "
		       "'Tesselmark Aeonik';src: url('data:font/woff2;base64,";
		out += base64_encode(assets.text_woff2, BASE64_STANDARD);
		out += "') format('woff2');}</style>";
		return;
	}
	out += "<link href='/css/foundation.css' rel='stylesheet'><link href='/css/foundation-icons.css' "
	       "rel='stylesheet'><style>@font-face {font-family: 'Tesselmark Aeonik';src: "
	       "url('/css/TesselmarkAeonik-Regular.woff2') format('woff2');}</style>";
}

} // namespace

void print_head(const page_peers &peers, const page_settings &settings, const qarn_request_context &request,
		std::string &out, std::string_view title)
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::string links[3];
	std::string zone_name;
	if (peers.soundzone != nullptr) {
		const std::string account = url_part(peers.soundzone->get_account_id());
		const std::string location = url_part(peers.soundzone->get_location_id());
		const std::string zone = url_part(peers.soundzone->get_soundzone_id());
		const auto host = [&peers](host_t kind) {
			return peers.config != nullptr ? get_host_url(*peers.config, kind) : std::string();
		};
		links[0] = fmt::sprintf("%s/accounts/%s/locations/%s/sound_zones/%s/info", host(HOST_BACKOFFICE), account,
					location, zone);
		links[1] = fmt::sprintf("%s/accounts/%s/locations/%s/player", host(HOST_BUSINESS), account, zone);
		links[2] = fmt::sprintf("%s/%s", host(HOST_PLAY_ADMIN), zone);
		zone_name = peers.soundzone->get_soundzone_name();
	}
	const current_track current = copy_current_track(peers);

	out += "<!DOCTYPE html>\n<html><head><meta charset='utf-8'><title>" + html_attr(zone_name) + ": " +
	       html_attr(title) + "</title>\n";
	print_styles(request, peers.assets, out);
	out += PAGE_STYLE;
	out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<script>var qarnToken = \"";
	// The push channel's relay is no place for the token, and runs no command anyway.
	if (!request.via_push_channel && peers.webserver != nullptr)
		out += js_escape(peers.webserver->get_request_token());
	out += "\";";
	out += PAGE_SCRIPT;
	out += "</head>\n<body>\n<div class='header'>\n";

	const double played = peers.playback != nullptr ? peers.playback->get_position_in_entry() : 0;
	const double percent = current.found && current.duration > 0 ? played / current.duration * 100 : 0;
	out += fmt::sprintf("<div class='topbar' id='progress_container'><div class='topbar__progress' id='progress' "
			    "style='width:%g%%;'></div><div class='topbar__hover-line' id='hover-line'></div></div>",
			    percent);
	out += "<ul class='player menu'>\n<li class='player_cover'><a href='/track/" + url_part(current.track_id) +
	       ".html' id='cover_link' style='background: " + html_attr(current.color_accent) +
	       "; border-color: " + html_attr(current.color_primary) + "'><img id='cover_img' alt='' "
	       "style='width: 70px; height: 70px;' src='" + EMPTY_IMAGE + "' /></a></li>";
	const int32_t volume = peers.playback != nullptr ? peers.playback->get_volume() : 0;
	out += fmt::sprintf("<li><div class='volumebar'><div class='topbar__volume' id='volume' style='height:%d%%;'>"
			    "</div></div></li>",
			    volume);
	out += "<li class='player_controls'><form>";
	print_transport(out, volume, peers.playback != nullptr && peers.playback->is_paused());
	print_play_mode(peers, out);
	print_vesk(peers, out);
	out += "</form></li>";
	print_errors(peers, settings, out);
	print_plan_switch(peers, out);
	print_menu(request, links, out);
	out += "</div>\n<div class='row' style='max-width: 105rem;' > <div class = 'small-12 columns'>\n";
}

const char *play_order_page_name(int32_t order, const char *otherwise)
{
	switch (order) {
	case 0:
		return "shuffled";
	case 2:
		return "linear";
	case 3:
		return "smart_shuffle";
	case -1:
		return "unknown";
	default:
		return otherwise;
	}
}

std::string music_admin_url(const page_peers &peers)
{
	return peers.config != nullptr ? get_host_url(*peers.config, HOST_MUSIC_ADMIN) : std::string();
}

void print_tail(const page_peers &peers, std::string &out)
{
	const std::string build = peers.session != nullptr ? peers.session->get_corvo_build() : std::string();
	const std::string os_name = peers.config != nullptr ? peers.config->get_string("os_name", nullptr) : "";
	const std::string os_version = peers.config != nullptr ? peers.config->get_string("os_version", nullptr) : "";
	out += "</div></div>";
	out += "<footer>Tesselmark Corvo version <b>" + html_text(build) + "</b> on <b>" + html_text(os_name) +
	       "</b> <b>" + html_text(os_version) + "</b></footer>\n";
	out += "<script>\nfunction stickyHeader() {\n"
	       "  var h = document.querySelector('.header');\n"
	       "  if (!h) return;\n"
	       "  if (document.body.scrollHeight > 3 * h.offsetHeight) {\n"
	       "    h.style.position = 'fixed'; h.style.marginBottom = '0';\n"
	       "    document.body.style.paddingTop = (h.offsetHeight + 30) + 'px';\n"
	       "  } else {\n"
	       "    h.style.position = 'relative'; h.style.marginBottom = '30px';\n"
	       "    document.body.style.paddingTop = '0';\n"
	       "  }\n}\nstickyHeader();\nwindow.addEventListener('resize', stickyHeader);\n</script>\n";
	out += "</body></html>\n";
}

} // namespace qarn
