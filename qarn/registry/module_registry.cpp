#include "qarn/registry/module_registry.h"

#include "qarn/album_image/fetch_album_image.h"
#include "qarn/auth/auth.h"
#include "qarn/blocked_track/blocked_track.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/queue_track.h"
#include "qarn/diskcache_cleaner/clean_module.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/dsp/dsp.h"
#include "qarn/flags/flags.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/log_handlers/log_modules.h"
#include "qarn/playback/playback_impl.h"
#include "qarn/port_module.h"
#include "qarn/prefetch_planner/prefetch_planner.h"
#include "qarn/pusher_client/pusher_api.h"
#include "qarn/pusher_client/pusher_client.h"
#include "qarn/registry/track_db_neighbours.h"
#include "qarn/request/request_modules.h"
#include "qarn/playback_plan/playback_plan.h"
#include "qarn/scrobbler/scrobbler.h"
#include "qarn/session/session_modules.h"
#include "qarn/soundzone/soundzone.h"
#include "qarn/timeline/scheduler.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/upgrade/upgrade_corvo.h"
#include "qarn/webserver/webserver.h"
#include "qarn/webserver_handlers/handlers.h"

namespace qarn {

void register_modules(qarn_module_table &table)
{
	register_session_modules(table);
	register_framework_modules(table);
	register_health_modules(table);
	register_log_modules(table);
	register_request_modules(table);
	qarn_register(table, timezone_module_descriptor);
	qarn_register(table, diskcache_module_descriptor);
	qarn_register(table, timeline_module_descriptor);
	qarn_register(table, dsp_module_descriptor);
	qarn_register(table, port_module_descriptor);
	qarn_register(table, fetch_album_image_module_descriptor);
	qarn_register(table, collection_db_module_descriptor);
	qarn_register(table, playback_module_descriptor);
	qarn_register(table, queue_track_module_descriptor);
	qarn_register(table, scheduler_module_descriptor);
	qarn_register(table, clean_module_descriptor);
	qarn_register(table, blocked_track_module_descriptor);
	qarn_register(table, wired_track_db_module_descriptor);
	qarn_register(table, channel_db_module_descriptor);
	qarn_register(table, prefetch_module_descriptor);
	qarn_register(table, flags_module_descriptor);
	qarn_register(table, upgrade_corvo_module_descriptor);
	qarn_register(table, soundzone_module_descriptor);
	qarn_register(table, auth_module_descriptor);
	qarn_register(table, pusher_client_module_descriptor);
	qarn_register(table, pusher_api_module_descriptor);
	qarn_register(table, scrobbler_module_descriptor);
	qarn_register(table, playback_plan_module_descriptor);
	qarn_register(table, webserver_module_descriptor);
	qarn_register(table, webserver_handlers_module_descriptor);
}

} // namespace qarn
