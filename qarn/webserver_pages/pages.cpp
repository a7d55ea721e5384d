#include "qarn/webserver_pages/pages.h"

#include "qarn/interfaces/trouble_interface.h"
#include "qarn/webserver/webserver_interface.h"
#include "qarn/webserver_pages/page_frame.h"
#include "qarn/webserver_pages/page_set.h"
#include "util/string.h"
#include "util/thread_role.h"

namespace qarn {

ret_t page_set::send_page(const page_request &request, const char *title, const page_body &body)
{
	QARN_ASSERT_APPLICATION_THREAD();
	const page_settings settings = settings_ ? settings_() : page_settings{};
	std::string out;
	print_head(peers_, settings, *request, out, title);
	if (ret_t r = body(settings, out))
		return r;
	print_tail(peers_, out);
	return request->buffer_reply(200, out, "text/html");
}

ret_t page_set::index_html(const page_request &request)
{
	return send_page(request, "Player by Orvelund", [this](const page_settings &, std::string &out) {
		// A copy: a handler may register more routes while the page is built.
		const std::vector<qarn_webserver_uri_handler> routes = peers_.webserver->get_handlers().entries();
		for (const qarn_webserver_uri_handler &route : routes) {
			std::string link;
			for (const char c : route.pattern_text) {
				if (link.size() == 255)
					break;
				if (c != '\\' && c != '^' && c != '$')
					link += c;
			}
			if (link.empty() && route.pattern_text.empty())
				continue;
			out += "<a href=\"" + html_attr(link) + "\">" + html_text(link) + "</a><br>";
		}
		return ret_t{};
	});
}

ret_t page_set::trouble_html(const page_request &request)
{
	const std::string page =
		peers_.troubles->format_troubles_as_html_with_auto_reload(0, peers_.webserver->access_guessing_note());
	return request->buffer_reply(200, page, "text/html");
}

void register_pages(const page_peers &peers, page_settings_source settings)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers.webserver == nullptr)
		return;
	auto pages = std::make_shared<page_set>(peers, std::move(settings));
	using method = ret_t (page_set::*)(const page_request &);
	const auto add = [&](const char *pattern, method fn) {
		peers.webserver->register_handler(
			{pattern, [pages, fn](const page_request &request) { return ((*pages).*fn)(request); }});
	};
	add("^/$", &page_set::index_html);
	add("^/ui.html$", &page_set::timeline_html);
	add("^/timeline.html$", &page_set::timeline_html);
	add("^/log.html$", &page_set::log_html);
	add("^/log_files.html$", &page_set::log_files_html);
	add("^/log_show/(.*).html$", &page_set::log_show_html);
	add("^/logfilter.html$", &page_set::logfilter_html);
	add("^/logcat.html$", &page_set::logcat_html);
	add("^/diskcache.html$", &page_set::diskcache_html);
	add("^/config.html$", &page_set::config_html);
	add("^/diskcache/track/(.*).html$", &page_set::diskcache_track_html);
	add("^/tasks.html$", &page_set::tasks_html);
	add("^/events.html$", &page_set::events_html);
	add("^/channels.html$", &page_set::channels_html);
	add("^/channel/(.*).html$", &page_set::channel_html);
	add("^/track/(.*).html$", &page_set::track_html);
	add("^/collection/(.*).html$", &page_set::collection_html);
	add("^/remote_collection/(.*).html$", &page_set::remote_collection_html);
	add("^/playback_events.html$", &page_set::playback_events_html);
	add("^/my_music.html$", &page_set::my_music_html);
	add("^/collection_db.html$", &page_set::collection_db_html);
	add("^/track_db.html$", &page_set::track_db_html);
	if (peers.troubles != nullptr)
		add("^/trouble.html$", &page_set::trouble_html);
}

} // namespace qarn
