#pragma once

// The handlers module (id 23): the views, pages and commands of the local
// web interface, bound to their URLs in one table. Everything here runs on
// the application thread (handlers through the server's dispatch).

#include "qarn/cmd.h"
#include "qarn/interfaces/web_views_interface.h"
#include "qarn/module.h"
#include "qarn/webserver/webserver_interface.h"
#include "qarn/webserver_handlers/handlers_remote.h"
#include "qarn/webserver_pages/page_peers.h"
#include "util/json_ptr.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>

namespace qarn {

class qarn_diskcache;
class qarn_timezone_interface;
class qarn_dns_lookup;
class qarn_fetch_album_image_interface;
class qarn_log_module_interface;
class qarn_metric_collector_interface;
class qarn_playback_interface;
class qarn_queue_track_interface;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_timeline_interface;
class qarn_track_db_interface;

// The modules the pages read, taken once at initialisation; any may be
// missing in a smaller application.
struct handlers_peers {
	qarn_application *app = nullptr;
	qarn_webserver_interface *webserver = nullptr;
	qarn_cmd_interface *cmds = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_playback_interface *playback = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_log_module_interface *log = nullptr;
	qarn_metric_collector_interface *metrics = nullptr;
	qarn_request_manager_interface *requests = nullptr;
	qarn_diskcache *diskcache = nullptr;
	qarn_fetch_album_image_interface *album_images = nullptr;
	qarn_timezone_interface *timezone = nullptr;
};

// A completed network test: what was asked, what came back, the result.
struct query_record {
	json_ptr input;
	json_ptr output;
	ret_t status;
};

using request_ptr_t = std::shared_ptr<qarn_request_context>;

class qarn_webserver_handlers final : public qarn_module_instance, public qarn_web_views_interface {
public:
	static constexpr size_t MAX_QUERY_RECORDS = 7;
	static constexpr size_t MAX_FAILED_TRACKS = 50;

	qarn_webserver_handlers();
	~qarn_webserver_handlers() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;

	// A request of the push channel, through the server's own table.
	void get_view(web_view_request request, web_view_done done) override;

	// The display settings the pages read.
	bool detailed_timeline = false;
	bool playback_entries_visible = false;
	bool violations_visible = false;
	bool timeline_info_visible = false;
	int32_t recent_entries_count = 1;
	int32_t track_db_page_index = 0;
	const int32_t track_db_page_size = 500;
	bool track_db_details_visible = false;
	uint32_t timeline_version = 0;
	std::deque<std::string> failed_tracks;

	// The account's schedules and playlists, as last fetched.
	remote_channel_list &remote_channels() const noexcept { return *remote_.remote_channels; }
	const std::list<query_record> &http_queries() const noexcept { return http_queries_; }
	const std::list<query_record> &dns_queries() const noexcept { return dns_queries_; }

	// What the pages show of the settings above, copied for one page.
	page_settings get_page_settings() const;

private:
	void register_routes();
	void register_module_views();
	void add_app_select_view();
	void register_commands();
	void init_remote_lists(qarn_application *app, qarn_queue_track_interface *queue);
	void forward_event(const qarn_event &event);

	// The command endpoint, the views, the network tests.
	ret_t cmd_js(const request_ptr_t &request);
	ret_t cmd_html(const request_ptr_t &request);
	ret_t progress(const request_ptr_t &request);
	ret_t get_status(const request_ptr_t &request);
	ret_t get_version(const request_ptr_t &request);
	ret_t get_config(const request_ptr_t &request);
	ret_t get_app(const request_ptr_t &request);
	ret_t get_app_select(const request_ptr_t &request);
	ret_t log_buffer(const request_ptr_t &request);
	ret_t log_get(const request_ptr_t &request);
	ret_t prometheus(const request_ptr_t &request);
	ret_t diskcache_track(const request_ptr_t &request);
	ret_t get_album_image(const request_ptr_t &request);
	ret_t get_ls(const request_ptr_t &request);
	ret_t queries_view(const request_ptr_t &request, const std::list<query_record> &records);
	void dns_lookup(qarn_cmd_args args, const qarn_cmd_done &done);
	void http_https_queries(qarn_cmd_args args, const qarn_cmd_done &done);
	void add_query(std::list<query_record> &records, query_record record);

	handlers_peers peers_;
	page_peers page_peers_;
	std::list<query_record> http_queries_;
	std::list<query_record> dns_queries_;
	std::list<std::shared_ptr<qarn_dns_lookup>> running_lookups_;
	remote_lists remote_;
};

// The files below directory, every failure of the walk as a last "error".
json_ptr get_ls_json(const std::string &directory, const qarn_timezone_interface *tz);

extern const qarn_module_descriptor webserver_handlers_module_descriptor;

} // namespace qarn
