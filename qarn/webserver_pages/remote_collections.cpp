#include "qarn/webserver_pages/page_widgets.h"
#include "qarn/webserver_pages/remote_collections.h"

#include "qarn/collection_db/queue_track.h"
#include "qarn/graphql/api_graphql_client.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/util/promise.h"
#include "qarn/webserver_pages/collection_render.h"
#include "qarn/webserver_pages/page_html.h"
#include "util/string.h"
#include "util/thread_role.h"

#include <fmt/printf.h>

#include <vector>

namespace qarn {
namespace {

// The member at path below data, or null when any step is missing.
const nlohmann::json *at_path(const nlohmann::json &data, std::initializer_list<const char *> path)
{
	const nlohmann::json *node = &data;
	for (const char *key : path) {
		if (!node->is_object())
			return nullptr;
		const auto found = node->find(key);
		if (found == node->end())
			return nullptr;
		node = &*found;
	}
	return node;
}

std::string text_at(const nlohmann::json &data, std::initializer_list<const char *> path)
{
	const nlohmann::json *node = at_path(data, path);
	return node != nullptr && node->is_string() ? node->get<std::string>() : std::string();
}

bool has_next_page(const nlohmann::json &reply)
{
	const nlohmann::json *next = at_path(reply, {"playlist", "tracks", "pageInfo", "hasNextPage"});
	return next != nullptr && next->is_boolean() && next->get<bool>();
}

void print_buttons(std::string &out, const std::string &id)
{
	const std::string part = url_part(id);
	const std::string queue = "/cmd.json?action=queue_remote_collection&id=" + part;
	out += "\n    " + command_button("QueueCollectionNow", queue + "&immediate=on&no_reload", "tiny");
	out += "\n    " + command_button("QueueCollection", queue + "&immediate=off&no_reload", "tiny");
	out += "\n    " + command_button("PreloadCollection", "/cmd.json?action=preload_collection&id=" + part + "&no_reload", "tiny");
	out += "\n  <hr/><h3>Tracks</h3>";
}

void print_tracks(std::string &out, const std::string &id, const nlohmann::json &playlist, const std::string &music_admin)
{
	const nlohmann::json *tracks = at_path(playlist, {"tracks"});
	if (tracks == nullptr) {
		out += "<h3>Missing tracks in collection</h3>";
		return;
	}
	const nlohmann::json *edges = at_path(*tracks, {"edges"});
	if (edges == nullptr || !edges->is_array()) {
		out += "<h3>Missing edges in tracks</h3>";
		return;
	}
	if (edges->empty()) {
		out += "<p><b>NoTracks</b></p>";
		return;
	}
	out += "<table class='table'>\n<thead><tr><th>Play from</th><th>Index</th><th>Title</th><th>ID</th><th>Play</th>"
	       "</tr></thead><tbody>\n ";
	int32_t index = 0;
	for (const nlohmann::json &edge : *edges) {
		const nlohmann::json *node = at_path(edge, {"node"});
		if (node == nullptr || !node->is_object())
			break;
		const std::string track_id = text_at(*node, {"id"});
		out += "<tr>\n";
		print_play_from_cell(out, id, index, track_id);
		out += fmt::sprintf("<td>%i</td>", index);
		out += "<td><b>" + html_text(text_at(*node, {"title"})) + "</b></td>";
		out += "<td><a href=\"" + html_attr(music_admin) + "/tracks/" + url_part(track_id) + "\">" +
		       html_text(track_id) + "</a></td>";
		print_track_buttons(out, track_id);
		out += "</tr>\n";
		++index;
	}
	out += "</tbody></table>\n";
}

} // namespace

const remote_collection_store::entry *remote_collection_store::find(const std::string &id) const
{
	for (const entry &e : entries_)
		if (e.id == id)
			return &e;
	return nullptr;
}

remote_collection_store::entry *remote_collection_store::touch(const std::string &id)
{
	for (auto it = entries_.begin(); it != entries_.end(); ++it)
		if (it->id == id) {
			entries_.splice(entries_.begin(), entries_, it);
			return &entries_.front();
		}
	return nullptr;
}

remote_collection_store::entry &remote_collection_store::insert(const std::string &id)
{
	if (entries_.size() >= MAX_COLLECTIONS)
		entries_.pop_back();
	entries_.push_front({id, std::nullopt, false, next_serial_++});
	return entries_.front();
}

const nlohmann::json *remote_collection_store::reply(const std::string &id) const
{
	const entry *e = find(id);
	return e != nullptr && e->reply ? &*e->reply : nullptr;
}

ret_t remote_collection_store::fetch_remote_collection(const std::string &id)
{
	QARN_ASSERT_APPLICATION_THREAD();
	entry *held = touch(id);
	std::string cursor;
	if (held != nullptr) {
		// One query at a time per collection; a stored reply asks for its next page.
		if (held->fetching || !held->reply || !has_next_page(*held->reply))
			return {};
		cursor = text_at(*held->reply, {"playlist", "tracks", "pageInfo", "endCursor"});
	}
	const std::string market = peers_.soundzone != nullptr ? peers_.soundzone->get_iso_country() : std::string();
	if (market.empty())
		return QARN_RET(FAIL_NOT_READY, "Cannot fetch remote collection now - no iso contry");
	QARN_LOG(LOG_WEBSERVER, log_severity::INFO)
		.append_string(fmt::sprintf("Fetching remote collection:%s with cursor:%s", id, cursor));
	entry &e = held != nullptr ? *held : insert(id);
	e.fetching = true;
	const uint64_t serial = e.serial;
	auto *root = new qarn_root_promise(
		[](qarn_root_promise *, const ret_t &result) {
			if (result)
				log_ret(result, LOG_CORVO, log_severity::WARN,
					qarn_ffl{__FILE__, "fetch_remote_collection", __LINE__, nullptr});
		},
		QARN_FFL);
	std::weak_ptr<remote_collection_store> weak = weak_from_this();
	qarn_api_graphql_client graphql(peers_.graphql);
	graphql.query_collection(
		root, id, market, PAGE_SIZE, IMAGE_SIZE, IMAGE_SIZE, cursor,
		[weak, id, serial](qarn_promise *, nlohmann::json data) -> ret_t {
			if (const auto self = weak.lock())
				self->on_page(id, serial, std::move(data));
			return {};
		},
		[weak, id, serial](qarn_promise *, ret_t failure) -> ret_t {
			if (const auto self = weak.lock())
				self->on_failure(id, serial);
			return failure;
		},
		"remote_collection_" + id, QARN_FFL);
	root->resolve({});
	return {};
}

void remote_collection_store::on_page(const std::string &id, uint64_t serial, nlohmann::json data)
{
	entry *e = nullptr;
	for (entry &candidate : entries_)
		if (candidate.id == id && candidate.serial == serial)
			e = &candidate;
	// Evicted while the query ran: the page has nowhere to go.
	if (e == nullptr)
		return;
	e->fetching = false;
	if (!e->reply) {
		e->reply = std::move(data);
	} else {
		const nlohmann::json *received_info = at_path(data, {"playlist", "tracks", "pageInfo"});
		const nlohmann::json *received_edges = at_path(data, {"playlist", "tracks", "edges"});
		const nlohmann::json *stored_info = at_path(*e->reply, {"playlist", "tracks", "pageInfo"});
		const nlohmann::json *stored_edges = at_path(*e->reply, {"playlist", "tracks", "edges"});
		QARN_LOG(LOG_WEBSERVER, log_severity::DEBUG)
			.append_string("current_page:" + (stored_info != nullptr ? stored_info->dump() : std::string("null")))
			.append_string(" received_page:" + (received_info != nullptr ? received_info->dump() : std::string("null")));
		// A page without its paging facts or its edges ends the paging.
		if (received_info == nullptr || received_edges == nullptr || !received_edges->is_array() ||
		    stored_edges == nullptr || !stored_edges->is_array())
			return;
		nlohmann::json &tracks = (*e->reply)["playlist"]["tracks"];
		tracks["pageInfo"] = *received_info;
		for (const nlohmann::json &edge : *received_edges)
			tracks["edges"].push_back(edge);
	}
	if (has_next_page(*e->reply))
		(void)fetch_remote_collection(id);
}

void remote_collection_store::on_failure(const std::string &id, uint64_t serial)
{
	for (auto it = entries_.begin(); it != entries_.end(); ++it) {
		if (it->id != id || it->serial != serial)
			continue;
		it->fetching = false;
		// A first page that failed leaves no entry, so the next request asks again;
		// the pages already stored stay, and the next page request resumes after them.
		if (!it->reply)
			entries_.erase(it);
		return;
	}
}

ret_t remote_collection_store::queue_remote_collection(const std::string &id, bool immediate)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const entry *e = touch(id);
	if (e == nullptr)
		return QARN_RET(FAIL_NOT_FOUND, "remote collection:%s is not available", id.c_str());
	const nlohmann::json *edges = e->reply ? at_path(*e->reply, {"playlist", "tracks", "edges"}) : nullptr;
	if (edges == nullptr || !edges->is_array())
		return QARN_RET(FAIL_BAD_DATA, "remote collection:%s has bad data", id.c_str());
	std::vector<std::string> ids;
	for (const nlohmann::json &edge : *edges) {
		const nlohmann::json *node = at_path(edge, {"node"});
		if (node == nullptr || !node->is_object())
			return QARN_RET(FAIL_BAD_DATA, "remote collection:%s has bad data", id.c_str());
		std::string track_id = text_at(*node, {"id"});
		if (!track_id.empty())
			ids.push_back(std::move(track_id));
	}
	if (ids.empty())
		return {};
	if (peers_.queue == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "no queue module");
	return peers_.queue->add_to_queue(ids, immediate);
}

void remote_collection_store::render(std::string &out, const std::string &id, const std::string &music_admin)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const entry *e = touch(id);
	if (e == nullptr) {
		out += "<h3>Remote collection has not been fetched and start fetching now. Try to reload page later. </h3>";
		if (ret_t r = fetch_remote_collection(id))
			QARN_LOG_RET(r, LOG_WEBSERVER, log_severity::INFO);
		return;
	}
	if (!e->reply) {
		out += "<h3>Missing data in collection</h3>";
		return;
	}
	// Paging that stopped at a failed page goes on from where it stopped.
	if (!e->fetching && has_next_page(*e->reply))
		(void)fetch_remote_collection(id);
	const nlohmann::json *playlist = at_path(*e->reply, {"playlist"});
	if (playlist == nullptr || !playlist->is_object()) {
		out += "<h3>Missing playlist in collection</h3>";
		return;
	}
	out += "<h3>" + html_text(text_at(*playlist, {"name"})) + " <small>Collection</small></h3>\n";
	out += "<hr/><dl><dt>Snapshot</dt><dd>" + html_text(text_at(*playlist, {"snapshot"})) + "</dd>\n</dl><hr/>";
	print_buttons(out, id);
	print_tracks(out, id, *playlist, music_admin);
}

} // namespace qarn
