#pragma once

// The pages' handlers, each building its whole page before the one reply
// so that no lock is held while it is sent. Application thread.

#include "qarn/webserver_pages/pages.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <functional>
#include <memory>
#include <string>

namespace qarn {

class qarn_request_context;
using page_request = std::shared_ptr<qarn_request_context>;

class page_set {
public:
	page_set(const page_peers &peers, page_settings_source settings) : peers_(peers), settings_(std::move(settings)) {}

	ret_t index_html(const page_request &request);
	ret_t timeline_html(const page_request &request);
	ret_t log_html(const page_request &request);
	ret_t log_files_html(const page_request &request);
	ret_t log_show_html(const page_request &request);
	ret_t logfilter_html(const page_request &request);
	ret_t logcat_html(const page_request &request);
	ret_t diskcache_html(const page_request &request);
	ret_t config_html(const page_request &request);
	ret_t diskcache_track_html(const page_request &request);
	// The troubles module's own page, which has no player bar.
	ret_t trouble_html(const page_request &request);
	ret_t tasks_html(const page_request &request);
	ret_t events_html(const page_request &request);
	ret_t channels_html(const page_request &request);
	ret_t channel_html(const page_request &request);
	ret_t track_html(const page_request &request);
	// Answers from the completion of the collection's statistics update.
	ret_t collection_html(const page_request &request);
	ret_t remote_collection_html(const page_request &request);
	ret_t playback_events_html(const page_request &request);
	ret_t my_music_html(const page_request &request);
	ret_t collection_db_html(const page_request &request);
	ret_t track_db_html(const page_request &request);

private:
	// The head, the body, the tail, sent as one reply.
	using page_body = std::function<ret_t(const page_settings &, std::string &)>;
	ret_t send_page(const page_request &request, const char *title, const page_body &body);

	void timeline_info(std::string &out, time_point_ns now, int32_t play_pos, int32_t &calc_play_pos);

	const page_peers peers_;
	const page_settings_source settings_;
};

} // namespace qarn
