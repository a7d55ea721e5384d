#pragma once

// Module "blocked_track": the set of tracks blocked in the device's sound
// zone, changed on the device (commands), by the back end (pushed changes)
// and kept in step with the back end's list by two tasks: one reports the
// device's unconfirmed changes, one fetches the whole list page by page.

#include "qarn/blocked_track/blocked_entry.h"
#include "qarn/blocked_track_interface.h"
#include "qarn/event.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/request/request.h"
#include "qarn/util/key_filter.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qarn {

class qarn_auth_interface;
class qarn_cmd_interface;
class qarn_promise;
class qarn_request_manager_interface;
class qarn_session_interface;
class qarn_soundzone_interface;

class qarn_blocked_track final : public qarn_blocked_track_interface {
public:
	static constexpr const char *REPORT_TASK = "blocked_track::report_pending";
	static constexpr const char *FETCH_TASK = "blocked_track::fetch_blocked_tracks";
	static constexpr const char *REPORT_PATH = "/sound_zones/%s/blocked_tracks";
	static constexpr const char *FETCH_PATH = "/sound_zones/%s/blocked_tracks?page=%d&per_page=%d";
	static constexpr int32_t PER_PAGE = 50;
	// Bounds of one fetch, far above any zone's list: a back end that pages
	// on and on, or floods a page, fails the fetch instead of filling memory.
	static constexpr size_t MAX_ENTRIES = 20000;
	static constexpr int32_t MAX_PAGES = static_cast<int32_t>(MAX_ENTRIES) / PER_PAGE;

	qarn_blocked_track();
	~qarn_blocked_track() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	[[nodiscard]] ret_t pack_data(google::protobuf::Any *any) override;
	[[nodiscard]] ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	[[nodiscard]] ret_t block_track(const qarn_track_id &track, std::vector<std::string> reasons,
					std::string play_from) override;
	[[nodiscard]] ret_t unblock_track(const qarn_track_id &track, std::string play_from) override;
	[[nodiscard]] ret_t apply_json(json_object *change) override;
	bool is_blocked(const qarn_track_id &track) override;
	std::vector<blocked_entry_info> get_blocked_entries() override;

	// The report task's body: sends every pending entry in one POST under
	// promise; the echo confirms them.
	[[nodiscard]] ret_t report_pending_blocked_tracks(qarn_promise *promise);
	// The fetch task's body from page 1: the pages are collected and the
	// list is taken over after the last one. A reply that claims more than
	// MAX_PAGES pages, or that would take the list beyond MAX_ENTRIES,
	// fails the fetch (FAIL_BAD_DATA, logged) and nothing is taken over.
	[[nodiscard]] ret_t fetch_blocked_tracks(qarn_promise *promise, int32_t page,
						 std::vector<blocked_entry> collected);
	// Replaces the confirmed part of the set by the fetched list.
	[[nodiscard]] ret_t assign_fetched_blocked_tracks(std::vector<blocked_entry> fetched);

	const std::vector<blocked_entry> &get_entries() const noexcept { return entries; }

private:
	enum class side { device, back_end };

	[[nodiscard]] ret_t do_block(const qarn_track_id &track, std::vector<std::string> reasons,
				     std::string play_from, side from);
	[[nodiscard]] ret_t do_unblock(const qarn_track_id &track, std::string play_from, side from);
	// The stored entry after a device-side change: pending, report asked for.
	[[nodiscard]] ret_t mark_pending(blocked_entry &entry);
	[[nodiscard]] ret_t fire_changed(t_event type, const qarn_track_id &track);

	// Inline: the playability check asks about every candidate of a pick,
	// and for most the filter answers alone.
	blocked_entry *find_entry(const qarn_track_id &track)
	{
		return index_filter.may_hold(track.get_hash()) ? find_indexed_entry(track) : nullptr;
	}
	// find_entry past the filter.
	blocked_entry *find_indexed_entry(const qarn_track_id &track);
	void rebuild_index();
	void add_to_index(const qarn_track_id &track, size_t position);
	blocked_entry &upsert_entry(blocked_entry entry);
	blocked_entry &set_entry(const qarn_track_id &track, uint64_t flags, std::vector<std::string> reasons,
				 std::string play_from);

	// Null: the application has no command table.
	void register_commands(qarn_cmd_interface *cmds);

	// The request of one exchange with the zone's blocked-tracks resource;
	// refused when the configured back end is not reached over https.
	[[nodiscard]] ret_t make_blocked_track_request(const char *path_format, const std::string &path,
						       json_ptr body, request_ptr &out) const;
	[[nodiscard]] ret_t report_pending_blocked_tracks_done(const ret_t &result, const qarn_request &request);
	[[nodiscard]] ret_t fetch_blocked_tracks_done(qarn_promise *step, const ret_t &result,
						      const qarn_request &request, int32_t page,
						      std::vector<blocked_entry> collected);
	// The failure that stops a sync run before it asks anything.
	[[nodiscard]] ret_t check_can_sync(const char *auth_message) const;

	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_auth_interface *auth = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_request_manager_interface *request_manager = nullptr;
	// In insertion order, at most one per track.
	std::vector<blocked_entry> entries;
	// The first position in entries of each id hash: the playability check
	// asks about every candidate of a pick, and a restore or a fetch adds
	// thousands.
	absl::flat_hash_map<uint32_t, size_t> index;
	// The hashes index may hold: most candidates are not blocked.
	key_filter index_filter;
	qarn_task_def task_report_pending_blocked_tracks;
	qarn_task_def task_fetch_blocked_tracks;
};

extern const qarn_module_descriptor blocked_track_module_descriptor;

} // namespace qarn
