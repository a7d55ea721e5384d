// The channel pages: "/channels.html" lists the stored and the recently
// played channels, "/channel/<id>.html" shows one with its slots or its
// collections. Both read the store through its JSON views.

#include "qarn/channel_db/channel_db.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver_pages/collection_render.h"
#include "qarn/webserver_pages/page_html.h"
#include "qarn/webserver_pages/page_set.h"
#include "qarn/webserver_pages/page_widgets.h"
#include "util/json.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>
#include <json-c/json_object.h>

namespace qarn {
namespace {

std::string channel_text(json_object *o, const char *key)
{
	return html_text(json_get_string(o, key));
}

size_t array_length(json_object *array)
{
	return array != nullptr && json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
}

void print_channel_row(std::string &out, json_object *channel, const std::string &zone_channel)
{
	const std::string id = json_get_string(channel, "id");
	const std::string image = json_get_string(channel, "image_url");
	out += "<tr><td class='table__indicator-cell'><div class='table__indicator ";
	out += id == zone_channel ? "play_pos" : "playback_start_now";
	out += "'></div></td><td>";
	out += image.empty() ? std::string("(no image)") : "<img src='" + html_attr(image) + "' width='120px'>";
	out += "</td><td><a href=\"/channel/" + url_part(id) + ".html\">" + channel_text(channel, "name") + "</a></td>";
	out += fmt::sprintf("<td>%d</td><td>%d</td><td>%d/%d</td>", json_get_int(channel, "num_slots", -1),
			    json_get_int(channel, "num_collections", -1), json_get_int(channel, "total_offline_tracks", -1),
			    json_get_int(channel, "total_tracks", -1));
	out += "<td>" + channel_text(channel, "time_last_accessed") + "</td>";
	print_channel_buttons(out, json_get_string(channel, "type"), id);
	out += "</tr>\n";
}

void print_recent(std::string &out, qarn_channel_db_interface &store)
{
	out += "<h3>Recently played channels</h3>\n<table><thead><tr><th>Id</th><th>Title</th><th>Type</th><th>Last "
	       "played</th><th>Play From</th><th>Operations</th></tr></thead><tbody>\n";
	store.get_recent_channels().for_each([&](const qarn_recent_channels::recent_chan &recent) {
		const auto stored = store.get_channel(recent.channel_id);
		const std::string type = channel_type_name(recent.type);
		out += "<tr><td>" + html_text(recent.channel_id) + "</td><td>" +
		       (stored != nullptr ? html_text(stored->get_name()) : std::string("?")) + "</td><td>" +
		       html_text(type) + "</td><td>" + html_text(format_time_utc(recent.last_played)) + "</td>";
		print_channel_buttons(out, type, recent.channel_id);
		out += "</tr>\n";
		return true;
	});
	out += "</tbody></table>\n";
}

void print_collection_links(std::string &out, json_object *collections)
{
	for (size_t i = 0; i < array_length(collections); ++i) {
		json_object *c = json_object_array_get_idx(collections, i);
		out += "<p><a href=\"/collection/" + url_part(json_get_string(c, "id")) + ".html\">" + channel_text(c, "title") +
		       "</a></p>\n";
	}
}

void print_slots(std::string &out, json_object *slots)
{
	out += "<h3>Slots</h3><table><thead><tr><th>RRULE</th><th>Active</th><th>Start</th><th>End</th><th>Collection</th></tr>"
	       "</thead><tbody>";
	for (size_t i = 0; i < array_length(slots); ++i) {
		json_object *slot = json_object_array_get_idx(slots, i);
		json_object *rule = json_get_object(slot, "rrule");
		out += "<tr><td>";
		if (rule != nullptr && !json_object_is_type(rule, json_type_null))
			out += channel_text(rule, "freq") + " " + channel_text(rule, "byday") + " " +
			       fmt::sprintf("%.2d:%.2d:%.2d ", json_get_int(rule, "dtstart_hour", 0),
					    json_get_int(rule, "dtstart_minute", 0), json_get_int(rule, "dtstart_second", 0)) +
			       channel_text(rule, "duration");
		out += "</td><td>";
		out += json_get_bool(slot, "contains_now", false) ? "YES" : "NO";
		out += "</td><td>" + channel_text(slot, "time_start") + "</td><td>" + channel_text(slot, "time_stop") + "</td><td>";
		print_collection_links(out, json_get_object(slot, "collections"));
		out += "</td></tr>";
	}
	out += "</tbody></table>";
}

} // namespace

ret_t page_set::channels_html(const page_request &request)
{
	return send_page(request, "Channels", [this](const page_settings &, std::string &out) {
		out += "<h3>Channels</h3>\n  " +
		       command_button("Garbage Collect Channels", "/cmd.json?action=task&task_name=channel_db::garbage_collect",
				      "small");
		out += "<table><thead><tr><th>&nbsp;</th><th>Image</th><th>Name</th><th>Slots</th><th>Collections</th><th>"
		       "Tracks Offline</th><th>Last accessed</th><th>Play From</th><th>Operations</th></tr></thead><tbody>\n";
		const std::string zone_channel = peers_.soundzone != nullptr ? peers_.soundzone->get_channel_id() : "";
		json_ptr channels = peers_.channel_db != nullptr ? peers_.channel_db->get_channels_json() : json_ptr();
		for (size_t i = 0; i < array_length(channels.get()); ++i)
			print_channel_row(out, json_object_array_get_idx(channels.get(), i), zone_channel);
		out += "</tbody></table>\n";
		if (peers_.channel_db != nullptr)
			print_recent(out, *peers_.channel_db);
		return ret_t{};
	});
}

ret_t page_set::channel_html(const page_request &request)
{
	const std::string id = request->matches.size() > 1 ? request->matches[1] : "";
	if (id.empty())
		return QARN_RET(FAIL_NOT_FOUND, "Missing id");
	json_ptr channel = peers_.channel_db != nullptr ? peers_.channel_db->get_channel_json(id) : json_ptr();
	if (!channel)
		return QARN_RET(FAIL_NOT_FOUND, "channel not found");
	json_object *c = channel.get();
	const std::string title = json_get_string(c, "name");
	return send_page(request, title.c_str(), [c](const page_settings &, std::string &out) {
		out += "<h3>" + channel_text(c, "name") + "</h3>\n<p><a href=\"/channels.html\">&lt; Back to channels</a></p>\n";
		out += "<p><img src='" + html_attr(json_get_string(c, "image_url")) + "' width='200px'></p>\n<dl>\n";
		const auto pair = [&out, c](const char *label, const char *key) {
			out += std::string("<dt>") + label + "</dt><dd>" + channel_text(c, key) + "</dd>\n";
		};
		pair("Type", "type");
		pair("Collection type", "collection_type");
		pair("ID", "id");
		pair("Last fetched", "time_last_fetched");
		pair("Last accessed", "time_last_accessed");
		const int32_t slots = json_get_int(c, "num_slots", -1);
		if (slots >= 0)
			out += fmt::sprintf("<dt>Num slots</dt><dd>%d</dd>\n", slots);
		out += fmt::sprintf("<dt>Num collections</dt><dd>%d</dd>\n</dl>\n", json_get_int(c, "num_collections", -1));
		json_object *slot_list = json_get_object(c, "slots");
		json_object *collections = json_get_object(c, "collections");
		if (slot_list != nullptr && !json_object_is_type(slot_list, json_type_null)) {
			print_slots(out, slot_list);
		} else if (collections != nullptr) {
			out += "<h5>Collections in " + channel_text(c, "type") + "</h5>\n";
			print_collection_links(out, collections);
		}
		return ret_t{};
	});
}

} // namespace qarn
