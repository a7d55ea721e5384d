#include "qarn/webserver_handlers/handlers.h"

#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/queue_track.h"

#include "qarn/album_image/fetch_album_image_interface.h"
#include "qarn/app.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/event.h"
#include "qarn/event_util.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/interfaces/trouble_interface.h"
#include "qarn/playback_plan/playback_plan.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/playback_interface.h"
#include "qarn/request/request_manager.h"
#include "qarn/socket/dns_lookup.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/webserver_handlers/web_assets.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <fmt/printf.h>

namespace qarn {
namespace {

constexpr const char *EVENT_LISTENER = "webserver_ws_events";

ret_t make_handlers(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_webserver_handlers>();
	return {};
}

} // namespace

const qarn_module_descriptor webserver_handlers_module_descriptor{"webserver_handles", MODULE_WEBSERVER_HANDLERS,
								  make_handlers};

qarn_webserver_handlers::qarn_webserver_handlers()
	: qarn_module_instance(MODULE_WEBSERVER_HANDLERS, "webserver_handlers")
{
}

qarn_webserver_handlers::~qarn_webserver_handlers() = default;

ret_t qarn_webserver_handlers::qarn_init(qarn_application *app)
{
	QARN_ASSERT_APPLICATION_THREAD();
	peers_.app = app;
	peers_.webserver = app->find<qarn_webserver_interface>();
	peers_.cmds = app->find<qarn_cmd_interface>();
	peers_.session = app->get_session();
	peers_.playback = app->find<qarn_playback_interface>();
	peers_.timeline = app->find<qarn_timeline_interface>();
	peers_.track_db = app->find<qarn_track_db_interface>();
	peers_.log = app->find<qarn_log_module_interface>();
	peers_.metrics = app->find<qarn_metric_collector_interface>();
	peers_.requests = app->find<qarn_request_manager_interface>();
	peers_.diskcache = dynamic_cast<qarn_diskcache *>(app->find<qarn_diskcache_interface>());
	peers_.album_images = app->find<qarn_fetch_album_image_interface>();
	peers_.timezone = app->find<qarn_timezone>();
	page_peers_ = {peers_.webserver,
		       &app->get_config(),
		       peers_.session,
		       peers_.playback,
		       peers_.timeline,
		       peers_.track_db,
		       app->find<qarn_soundzone_interface>(),
		       app->find<qarn_error_set_interface>(),
		       app->find<qarn_playback_plan>(),
		       peers_.timezone,
		       app->find<qarn_scheduler_interface>(),
		       peers_.log,
		       peers_.diskcache,
		       app->find<qarn_trouble_interface>(),
		       app->find<qarn_task_manager_interface>(),
		       &get_ls_json};
	page_peers_.channel_db = app->find<qarn_channel_db_interface>();
	page_peers_.collection_db = app->find<qarn_collection_db_interface>();
	page_peers_.prefetch = app->find<qarn_prefetch_interface>();
	page_peers_.assets = {web_asset_bytes(web_asset_id::FOUNDATION_CSS),
			      web_asset_bytes(web_asset_id::FOUNDATION_ICONS_CSS),
			      web_asset_bytes(web_asset_id::FOUNDATION_ICONS_WOFF), web_asset_bytes(web_asset_id::TEXT_WOFF2)};
	init_remote_lists(app, app->find<qarn_queue_track_interface>());
	if (peers_.webserver != nullptr) {
		register_routes();
		register_module_views();
		peers_.webserver->finish_registration();
	}
	app->add_event_listener(EVENT_LISTENER, [this](const qarn_event &event) {
		forward_event(event);
		return ret_t{};
	});
	if (peers_.cmds != nullptr) {
		register_commands();
		register_remote_commands(*peers_.cmds, remote_);
	}
	return {};
}

void qarn_webserver_handlers::init_remote_lists(qarn_application *app, qarn_queue_track_interface *queue)
{
	const qarn_graphql_client_context graphql{peers_.requests, peers_.metrics, peers_.session};
	remote_.remote_channels = std::make_shared<remote_channel_list>(
		remote_channel_peers{app, graphql, page_peers_.soundzone, page_peers_.channel_db, {}});
	remote_.remote_collections =
		std::make_shared<remote_collection_store>(remote_collection_peers{graphql, page_peers_.soundzone, queue});
	page_peers_.remote_channels = remote_.remote_channels.get();
	page_peers_.remote_collections = remote_.remote_collections.get();
}

ret_t qarn_webserver_handlers::qarn_shutdown(qarn_application *app)
{
	app->remove_event_listener(EVENT_LISTENER);
	for (const auto &lookup : running_lookups_)
		lookup->cancel();
	running_lookups_.clear();
	return {};
}

ret_t qarn_webserver_handlers::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	(void)app;
	if (event.type == TRACK_STARTED || event.type == PLAYBACK_QUEUE_CHANGE) {
		++timeline_version;
	} else if (event.type == PLAYBACK_FAILED_TRACK) {
		const auto &failed = event.get_data<qarn_event_failed_track>();
		if (failed_tracks.size() >= MAX_FAILED_TRACKS)
			failed_tracks.pop_front();
		failed_tracks.push_back(fmt::sprintf("title:%s id:%s reason:%s at:%s where:", failed.track_title,
						     failed.track_id, failed.failed_reason, format_time_utc(event.time)) +
					event.ffl.to_string());
	}
	return {};
}

page_settings qarn_webserver_handlers::get_page_settings() const
{
	page_settings out{detailed_timeline, playback_entries_visible, violations_visible, timeline_info_visible,
			  recent_entries_count, failed_tracks};
	out.track_db_page_index = track_db_page_index;
	out.track_db_page_size = track_db_page_size;
	out.track_db_details_visible = track_db_details_visible;
	return out;
}

void qarn_webserver_handlers::forward_event(const qarn_event &event)
{
	if (peers_.webserver == nullptr)
		return;
	qarn_event_clients &clients = peers_.webserver->get_event_clients();
	if (!clients.has_clients())
		return;
	const char *name = event_name(event.type);
	const std::string type = name != nullptr ? name : "unknown";
	const std::string text = json_object_to_json_string_ext(event_to_json(event).get(), JSON_C_TO_STRING_PLAIN);
	clients.broadcast_if(text, [&type](const std::string &query) { return event_passes_filter(query, type); });
}

} // namespace qarn
