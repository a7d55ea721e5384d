#pragma once

// The sequencing state service: a cached window of the timeline around the
// playing entry, the counts that size it, the zone's schedule state, the
// album image files of the window's tracks, and the play queue and source.
// Threads: the application thread (asserted where the window changes); the
// album-image handlers may run on the module's thread and touch only their
// file, their call's locked state and jobs they post to the loop.

#include "corvo-state/message_conversions.h"
#include "corvo-state/sequencing_service_base.h"
#include "corvo-state/service_base.h"
#include "qarn/channel/channel_type.h"
#include "qarn/interfaces/playback_request.h"
#include "qarn/timeline/timeline_entry.h"
#include "qarn/track/content_type.h"
#include "qarn/track/track_id.h"
#include "util/clock.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn {
class qarn_application;
class qarn_channel_store_interface;
class qarn_deadline_timer;
class qarn_fetch_album_image_interface;
class qarn_queue_track_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timeline_entries;
class qarn_track_db_interface;
} // namespace qarn

namespace corvo_state {

using sequencing_result = typed_state_result<SubscribeSequencingResponse>;

// The modules the service reads and drives, taken once at start-up; a null
// one is a missing module, which the operations that need it report.
struct sequencing_service_peers {
	// The timeline module's window, whose lock is the timeline lock.
	qarn::qarn_timeline_entries *timeline = nullptr;
	// The playback module's position of the entry playing now, -1 for none
	// (empty: no playback module).
	std::function<int32_t()> playing_pos;
	qarn::qarn_track_db_interface *track_db = nullptr;
	// The id of the collection db's queue collection (empty: no collection
	// db module).
	std::function<std::string()> queue_collection_id;
	qarn::qarn_queue_track_interface *queue_track = nullptr;
	qarn::qarn_soundzone_interface *soundzone = nullptr;
	// The sound zone's play-from operation (empty: no sound zone module).
	std::function<qarn::ret_t(const std::string &, qarn::qarn_channel_type, const qarn::qarn_playback_request &,
				  qarn::time_point_ns)>
		play_from;
	qarn::qarn_session_interface *session = nullptr;
	qarn::qarn_channel_store_interface *channels = nullptr;
	qarn::qarn_fetch_album_image_interface *album_images = nullptr;
	// The disk-cache directory (empty: no diskcache module).
	std::function<std::string()> cache_dir;

	static sequencing_service_peers find_in(qarn::qarn_application &app);
};

// "<cache dir>/tmp_cover_art_uri_<sanitised id>[.jpg]": the id cannot leave
// the cache directory whatever it holds.
std::string make_album_image_file_name(const std::string &cache_dir, const std::string &track_id,
				       qarn::content_type_t type);

class sequencing_service final : public SequencingServiceBase, public service_base {
public:
	// A host that asks for more is refused: every recomputation converts
	// the whole window.
	static constexpr int32_t MAX_COUNT = 500;

	// app may be null: a service driven by hand, which pushes no timeline.
	sequencing_service(qarn::qarn_application *app, sequencing_service_peers peers);
	~sequencing_service() override;

	asyncapi2::lifetime SubscribeSequencing(SubscribeSequencingRequest &&request,
						asyncapi2::response_context<SubscribeSequencingResponse> context) override;
	asyncapi2::lifetime GetTimeline(GetTimelineRequest &&request,
					asyncapi2::response_context<TimelineResponse> context) override;
	asyncapi2::lifetime AddToQueue(AddToQueueRequest &&request,
				       asyncapi2::response_context<QueueResponse> context) override;
	asyncapi2::lifetime SetQueue(SetQueueRequest &&request, asyncapi2::response_context<QueueResponse> context) override;
	asyncapi2::lifetime AssignSource(AssignSourceRequest &&request,
					 asyncapi2::response_context<AssignSourceResponse> context) override;
	asyncapi2::lifetime GetNumUpcoming(GetNumUpcomingRequest &&request,
					   asyncapi2::response_context<NumUpcomingResponse> context) override;
	asyncapi2::lifetime SetNumUpcoming(SetNumUpcomingRequest &&request,
					   asyncapi2::response_context<SetNumUpcomingResponse> context) override;
	asyncapi2::lifetime GetNumRecent(GetNumRecentRequest &&request,
					 asyncapi2::response_context<NumRecentResponse> context) override;
	asyncapi2::lifetime SetNumRecent(SetNumRecentRequest &&request,
					 asyncapi2::response_context<SetNumRecentResponse> context) override;
	asyncapi2::lifetime DownloadImages(DownloadImagesRequest &&request,
					   asyncapi2::response_context<DownloadImagesResponse> context) override;

	[[nodiscard]] qarn::ret_t on_event(const qarn::qarn_event &event) override;
	[[nodiscard]] qarn::ret_t init() override;
	std::unique_ptr<state_result> build_state(const std::set<int32_t> &states) override;

	// Recomputes the window; public for the benchmark of its build.
	[[nodiscard]] qarn::ret_t get_timeline();
	// How long the last get_timeline held the timeline lock.
	qarn::duration_ns last_lock_hold() const noexcept { return last_lock_hold_; }

	using images_done = std::function<void(const qarn::ret_t &, const std::map<std::string, std::string> &)>;

private:
	// What the view shows of one entry, copied under the timeline lock:
	// not the entry itself, whose events and texts the view never reads.
	struct entry_copy {
		explicit entry_copy(const qarn::qarn_timeline_entry &entry, const std::string &queue_id);

		qarn::qarn_track_id track_id;
		bool from_queue;
		qarn::time_point_ns playback_start;
		playback_source_of_entry source;
		std::optional<qarn::playback_item_origin> origin;
	};
	struct window_copy {
		std::vector<entry_copy> entries;
		int32_t first = 0;
		int32_t playing = -1;
	};
	// Which full record a view's track was read from. A record written anew
	// lands at another offset, but a compaction may bring it back to the
	// old one: a catalogue sync, which rewrites it, also moves its time.
	struct record_key {
		int32_t disk_offset = 0;
		qarn::time_point_ns synced = 0;

		bool operator==(const record_key &) const = default;
	};
	// Where a view's track message comes from: read anew from the record,
	// or moved from the message of the window before (-1: read).
	struct track_source {
		record_key record;
		int32_t reuse = -1;
	};

	[[nodiscard]] qarn::ret_t copy_window(const std::string &queue_id, window_copy &out);
	// The message of the entry at pos without its track.
	static void fill_view(const entry_copy &entry, int32_t pos, TimelineEntry &out);
	[[nodiscard]] qarn::ret_t convert_track(const qarn::qarn_track_id &id, int32_t pos, TimelineEntry &out,
						track_source &source);
	// Takes the changed window as the view, moving the tracks kept over.
	void adopt_window(std::vector<TimelineEntry> views, int32_t first, const std::vector<track_source> &sources,
			  int32_t current);
	void log_timeline_change(const std::vector<TimelineEntry> &entries, int32_t current) const;
	void fill_timeline_response(TimelineResponse &out);
	void pack_timeline_with_pushback();
	[[nodiscard]] qarn::ret_t get_channel(sequencing_result &record);
	std::string get_album_image_file_url(const qarn::qarn_track_id &id, bool fetch);
	[[nodiscard]] qarn::ret_t get_album_image(const qarn::qarn_track_id &id);
	void on_album_image_read(const qarn::qarn_track_id &id, const qarn::ret_t &result,
				 qarn::content_type_t type, const std::string &bytes);
	[[nodiscard]] qarn::ret_t clear_album_image_files();

	[[nodiscard]] qarn::ret_t queue_tracks(const std::vector<std::string> &ids, bool immediate, bool replace);
	[[nodiscard]] qarn::ret_t play_source(const std::string &id, int32_t type, bool immediate, int32_t track_index,
					      const std::string &track_id, const std::string &snapshot);
	[[nodiscard]] qarn::ret_t set_count(int32_t &count, int32_t n, int32_t state);
	[[nodiscard]] qarn::ret_t get_images(const std::vector<std::string> &ids, images_done done);

	const sequencing_service_peers peers_;

	std::vector<TimelineEntry> timeline_;
	// The record each of timeline_'s tracks was read from (offset 0: none
	// read) and the position of its first entry: a track still at its
	// position, from a record not written anew, is not read again.
	std::vector<record_key> track_records_;
	int32_t timeline_first_ = 0;
	int32_t current_index_ = 0;
	int32_t num_upcoming_ = 8;
	int32_t num_recent_ = 16;
	std::map<qarn::qarn_track_id, std::string> album_image_files_;
	Schedule schedule_;
	std::shared_ptr<qarn::qarn_deadline_timer> pushback_timer_;
	qarn::duration_ns last_lock_hold_ = 0;
	// Posted jobs and image handlers hold it weakly: a job that finds it gone
	// has outlived the service and does nothing.
	std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace corvo_state
