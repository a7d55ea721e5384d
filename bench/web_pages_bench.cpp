// How long each HTML page of the web interface holds the application loop:
// the page is built and answered on that thread, so a slow page delays
// every timer, request and task behind it. Measured on an application with
// 10,000 tracks in the track database (each with its full record), 1,000
// timeline entries of those tracks with two playback events each, 200
// collections and 200 remote channels. The page's route runs on the
// benchmark's thread, which is the application thread, from the match of
// its path to the reply; the reply is taken by a context that only keeps
// its size. The timeline page shows every entry with the violations and
// the detailed columns: its largest form.

#include "bench/scratch_app.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/framework_modules.h"
#include "qarn/health/health_modules.h"
#include "qarn/log_handlers/log_module.h"
#include "qarn/playback_event/playback_event.h"
#include "qarn/session/session_modules.h"
#include "qarn/timeline/timeline.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db_module/track_db.h"
#include "qarn/webserver/request_context.h"
#include "qarn/webserver/webserver.h"
#include "qarn/webserver_handlers/handlers.h"
#include "qarn/webserver_pages/remote_channel_list.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace qarn::bench {
namespace {

constexpr int32_t TRACKS = 10000;
constexpr int32_t ENTRIES = 1000;
constexpr int32_t COLLECTIONS = 200;

class measured_context final : public qarn_request_context {
public:
	size_t bytes = 0;
	int status = 0;

protected:
	ret_t send_buffer(int s, std::string_view body, std::string_view) override
	{
		status = s;
		bytes = body.size();
		return {};
	}
	ret_t send_file(const std::string &) override { return QARN_RET(FAIL_UNSUPPORTED, "no files here"); }
};

qarn_application_setup setup()
{
	qarn_application_setup s;
	register_session_modules(s.modules);
	register_framework_modules(s.modules);
	register_health_modules(s.modules);
	qarn_register(s.modules, log_module_descriptor);
	qarn_register(s.modules, timezone_module_descriptor);
	qarn_register(s.modules, timeline_module_descriptor);
	qarn_register(s.modules, track_db_module_descriptor);
	qarn_register(s.modules, collection_db_module_descriptor);
	qarn_register(s.modules, channel_db_module_descriptor);
	qarn_register(s.modules, webserver_module_descriptor);
	qarn_register(s.modules, webserver_handlers_module_descriptor);
	return s;
}

std::string track_id(int32_t i)
{
	return "bench:track:" + std::to_string(i);
}

// The application with its data, made once for every page.
class page_app {
public:
	page_app()
		: scratch("bench_web_pages", setup(),
			  [](qarn_config &config) { config.set_int(config_level::ARGUMENT, ENTRIES + 100, "timeline", "size", nullptr); })
	{
		qarn_application &app = *scratch.app;
		auto *db = app.find<qarn_track_db>();
		for (int32_t i = 0; i < TRACKS; ++i) {
			qarn_track *track = nullptr;
			if (db->get_or_add(qarn_track_id(track_id(i)), &track))
				std::abort();
			track->duration_ms = 180000;
			track->num_artists = 1;
			qarn_track_full full;
			std::snprintf(full.title, sizeof full.title, "Title %d", i);
			std::snprintf(full.artists[0], sizeof full.artists[0], "Artist %d", i % 300);
			full.index_record = track;
			if (db->save_track_full(full))
				std::abort();
		}
		db->sort_index();
		qarn_timeline_entries &entries = app.find<qarn_timeline>()->get_entries();
		{
			const timeline_lock_scope lock = entries.get_lock_scope(QARN_FFL);
			const time_point_ns start = qarn_now() - ENTRIES / 2 * 180 * NS_PER_SEC;
			for (int32_t i = 0; i < ENTRIES; ++i) {
				qarn_timeline_entry entry;
				entry.track_id = qarn_track_id(track_id(i * 7 % TRACKS));
				entry.duration = 180 * NS_PER_SEC;
				entry.playback_start = start + i * entry.duration;
				entry.origin = origin_playlist{"bench:collection:" + std::to_string(i % COLLECTIONS)};
				entry.playback_events.add(std::make_unique<qarn_playback_event_start>(entry.playback_start, 0, std::nullopt));
				entry.playback_events.add(std::make_unique<qarn_playback_event_stop>(
					entry.playback_start + entry.duration, entry.duration, 3, std::nullopt));
				if (entries.append_entry(entry))
					std::abort();
			}
		}
		auto *collections = app.find<qarn_collection_db_interface>();
		handlers = app.find<qarn_webserver_handlers>();
		qarn_music_library library;
		library.playlists.emplace();
		for (int32_t i = 0; i < COLLECTIONS; ++i) {
			const std::string id = "bench:collection:" + std::to_string(i);
			if (!collections->get_or_create(id))
				std::abort();
			library.playlists->edges.push_back(
				{qarn_library_playlist{id, "Playlist " + std::to_string(i), "playlist", "", {}, {}, {}}});
		}
		handlers->remote_channels().take_page(library);
		handlers->recent_entries_count = -1;
		handlers->violations_visible = true;
		handlers->detailed_timeline = true;
		handlers->timeline_info_visible = true;
		server = app.find<qarn_webserver>();
	}

	// The route of the path run as the server's dispatch runs it.
	size_t serve(const std::string &path)
	{
		auto context = std::make_shared<measured_context>();
		context->uri = path;
		const qarn_webserver_uri_handler *route = server->get_handlers().match(path, context->matches);
		if (route == nullptr || route->handler(context) || context->status != 200)
			std::abort();
		return context->bytes;
	}

	scratch_app scratch;
	qarn_webserver_handlers *handlers = nullptr;
	qarn_webserver *server = nullptr;
};

page_app &the_app()
{
	static page_app made;
	return made;
}

const char *const PAGES[] = {
	"/",
	"/timeline.html",
	"/playback_events.html",
	"/track_db.html",
	"/collection_db.html",
	"/my_music.html",
	"/log.html",
	"/diskcache.html",
	"/config.html",
	"/tasks.html",
	"/events.html",
};

void BM_page(benchmark::State &state)
{
	page_app &app = the_app();
	const std::string path = PAGES[state.range(0)];
	state.SetLabel(path);
	size_t bytes = 0;
	for (auto _ : state)
		bytes = app.serve(path);
	state.counters["page_kib"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_page)->DenseRange(0, sizeof(PAGES) / sizeof(PAGES[0]) - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace qarn::bench
