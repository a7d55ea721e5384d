#pragma once

// What the pages read: the modules, handed over once by the handlers
// module's initialisation, and the display settings of the handlers
// module, copied for each page. Application thread.

#include "util/json_ptr.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class qarn_config;
class qarn_diskcache;
class qarn_error_set_interface;
class qarn_log_module_interface;
class qarn_playback_interface;
class qarn_playback_plan;
class qarn_scheduler_interface;
class qarn_session_interface;
class qarn_task_manager_interface;
class qarn_soundzone_interface;
class qarn_timeline_interface;
class qarn_timezone_interface;
class qarn_track_db_interface;
class qarn_trouble_interface;
class qarn_webserver_interface;
class qarn_channel_db_interface;
class qarn_collection_db_interface;
class qarn_prefetch_interface;
class remote_channel_list;
class remote_collection_store;

// The style sheets and fonts a page relayed over the push channel carries
// inline: it cannot load the device's files. Views of the library image.
struct inline_assets {
	std::string_view foundation_css;
	std::string_view icons_css;
	std::string_view icons_woff;
	std::string_view text_woff2;
};

// Any may be missing in a smaller application; a page then leaves its facts out.
struct page_peers {
	qarn_webserver_interface *webserver = nullptr;
	qarn_config *config = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_playback_interface *playback = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_error_set_interface *errors = nullptr;
	qarn_playback_plan *playback_plan = nullptr;
	qarn_timezone_interface *timezone = nullptr;
	qarn_scheduler_interface *scheduler = nullptr;
	qarn_log_module_interface *log = nullptr;
	qarn_diskcache *diskcache = nullptr;
	qarn_trouble_interface *troubles = nullptr;
	qarn_task_manager_interface *tasks = nullptr;
	// The files below a directory as the directory view lists them.
	json_ptr (*list_files)(const std::string &directory, const qarn_timezone_interface *tz) = nullptr;
	qarn_channel_db_interface *channel_db = nullptr;
	qarn_collection_db_interface *collection_db = nullptr;
	qarn_prefetch_interface *prefetch = nullptr;
	// The handlers module's lists of what the back end holds; they outlive
	// every page.
	remote_channel_list *remote_channels = nullptr;
	remote_collection_store *remote_collections = nullptr;
	inline_assets assets{};
};

struct page_settings {
	bool detailed_timeline = false;
	bool playback_entries_visible = false;
	bool violations_visible = false;
	bool timeline_info_visible = false;
	// Played entries shown before the play position; negative shows all.
	int32_t recent_entries_count = 1;
	// Oldest first.
	std::deque<std::string> failed_tracks;
	int32_t track_db_page_index = 0;
	int32_t track_db_page_size = 500;
	bool track_db_details_visible = false;
};

} // namespace qarn
