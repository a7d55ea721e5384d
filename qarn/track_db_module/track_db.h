#pragma once

#include "qarn/collection_db/collection_peers.h"
#include "qarn/collection_db/fetch_track_interface.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/track/content_type.h"
#include "qarn/track/resource_key.h"
#include "qarn/track_db_module/track_id_index.h"
#include "qarn/track_db/playability.h"
#include "qarn/track_db/track_db_files.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/track_db/track_update_check_cycle.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qarn {

class qarn_clean_mod;
class qarn_cmd_interface;
class qarn_collection_db_interface;
class qarn_collection_interface;
class qarn_deadline_timer;
class qarn_diskcache_interface;
class qarn_error_set_interface;
class qarn_scheduler_interface;
class qarn_soundzone_interface;
class qarn_timeline_interface;
struct resource_listing_cache;

// What the track database asks of the channel store and the blocked tracks,
// handed in by them once they run; without them the database sees no
// channel and no blocked track.
struct track_db_neighbours {
	// Every collection the store's channels use now, each once.
	std::function<std::vector<std::shared_ptr<qarn_collection_interface>>(time_point_ns now)> channel_collections;
	// Whether the sound zone's current channel uses the collection.
	std::function<bool(const std::string &collection_id)> current_channel_uses;
	// Stops and drops every channel.
	std::function<void()> clear_channels;
	std::function<bool(const qarn_track_id &id)> is_blocked;
};

struct track_db_statistics {
	int32_t offline = 0;
	int32_t prefetched = 0;
	int32_t db_size = 0;
	int32_t old_channel = 0;
	int32_t old_channel_offline = 0;
	int32_t perma_fail = 0;
	std::map<content_type_t, uint32_t> content_type_counts;
};

// The track database (module "track_db", id 15): owns the files and the
// index, the two flagged resource keys by which a track counts as stored,
// the settings and periodic tasks of the database. Application loop only.
class qarn_track_db final : public qarn_track_db_interface {
public:
	static constexpr int32_t INVENTORY_PARTS_PER_SLICE = 100;

	explicit qarn_track_db(qarn_application *app);
	~qarn_track_db() override;

	// Module slots.
	ret_t qarn_init(qarn_application *app) override;
	ret_t qarn_shutdown(qarn_application *app) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	// Empties both flagged keys and the index; the files stay.
	ret_t qarn_reset(qarn_application *app) override;
	ret_t pack_data(google::protobuf::Any *any) override;
	ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	// Lookups and views.
	ret_t get(const qarn_track_id &id, qarn_track **out) override;
	ret_t get_at(const qarn_track_id &id, int32_t *position, qarn_track **out) override;
	ret_t get_or_add(const qarn_track_id &id, qarn_track **out) override;
	qarn_track *get_track_by_index(int32_t index) override;
	int32_t get_track_count() override { return files_->db_size(); }
	ret_t get_track_flags(const qarn_track_id &id, uint64_t *flags) override;
	bool has_full_record(const qarn_track_id &id);
	bool is_open() const noexcept { return files_->is_open(); }
	bool is_read_only() override { return files_->is_read_only(); }
	playability get_playability(const qarn_track &track) override;
	playability get_playability_at(const qarn_track &track, time_point_ns now) override;
	bool is_legally_aligned(const qarn_track &track) override;
	bool was_played_within_offline_window(const qarn_track &track, time_point_ns t) override;
	double offline_duration_secs() override;
	track_db_statistics get_statistics() const;
	track_update_batch select_tracks_for_update() const;
	json_ptr track_to_json(const qarn_track *track, int32_t index) override;
	const std::string &get_open_error() const noexcept { return files_->get_open_error(); }
	const std::string &get_db_path() const noexcept { return files_->paths().db; }
	const std::string &get_index_path() const noexcept { return files_->paths().index; }
	const std::string &get_journal_path() const noexcept { return files_->paths().journal; }
	void set_content_type_counts(const std::map<content_type_t, uint32_t> &counts) override
	{
		content_type_counts_ = counts;
	}
	uint64_t get_memory_usage() override { return files_->entries().capacity() * sizeof(qarn_track); }
	qarn_track_full_resource_key get_flagged_resource_key() override { return flagged_key_; }
	qarn_track_full_resource_key get_flagged_image_resource_key() const { return flagged_image_key_; }
	duration_ns get_full_update_cycle() const noexcept { return full_update_cycle_; }
	duration_ns get_boost_update_cycle() const noexcept { return boost_update_cycle_; }
	bool is_corrupt() const noexcept { return files_->is_corrupt(); }
	bool is_ram_dirty() const noexcept { return files_->is_ram_dirty(); }

	// Full records and the files.
	ret_t load_track_full(qarn_track *track, qarn_track_full &out) override;
	ret_t save_track_full(qarn_track_full &full) override;
	void sort_index() override { files_->sort_index(); }
	// The periodic compaction, then a write-back at once.
	ret_t garbage_collect();
	ret_t mark_all_not_offline() override;
	// Closes, deletes and rebuilds both files and empties the collection
	// and channel stores.
	ret_t recreate_database();
	// With a promise the write-back's disk work (the journal's frame or the
	// whole index, and their syncs) runs on the loop's disk worker and the
	// run completes through a child of it; without, at once.
	ret_t writeback_index(qarn_promise *promise);

	// Per-track updates.
	ret_t mark_prefetch_track_success(const qarn_track_id &id, time_point_ns t);
	ret_t mark_prefetch_track_fail(const qarn_track_id &id, time_point_ns t, bool permanent);
	ret_t sync_track(const qarn_track_id &id) override;
	ret_t mark_synced(const qarn_track_id &id, time_point_ns time) override;
	ret_t update_track_duration(const qarn_track_id &id, int32_t duration_ms);
	ret_t request_mark_delete() override;
	ret_t set_time_prefetched(const qarn_track_id &id, time_point_ns t);
	ret_t set_time_played(const qarn_track_id &id, time_point_ns t);
	ret_t set_etag(const qarn_track_id &id, const std::string &etag) override;
	// From the header of the track's audio file under the flagged key.
	std::string stored_audio_etag(const qarn_track_id &id) override;

	// Flags and offline content.
	ret_t change_flags(const qarn_track_id &id, uint64_t set, uint64_t clear, qarn_ffl ffl) override;
	ret_t set_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key, int32_t part_index,
			  int32_t total_parts, int32_t size, content_type_t content_type) override;
	ret_t clear_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
			    int32_t part_index) override;
	ret_t update_offline_content_type(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
					  int32_t part_index, content_type_t content_type);
	// Re-derives OFFLINE and IMAGE_DOWNLOADED of the record's index record.
	ret_t update_track_flags(qarn_track_full &full);
	ret_t update_offline_flags(const qarn_track_full_resource_key &new_key, bool force);

	// Mark-delete, index trimming and inventory.
	ret_t mark_delete_tracks(const std::set<qarn_track_id> &keep);
	// One inventory slice; the completion gets its result.
	void invent_inventory(std::function<void(ret_t)> completion);
	int32_t get_inventory_position() const noexcept { return inventory_position_; }

	void set_neighbours(track_db_neighbours neighbours) { neighbours_ = std::move(neighbours); }

	// The task names.
	static constexpr const char *CHECK_INTEGRITY_TASK = "track_db::check_integrity";
	static constexpr const char *MARK_DELETE_TASK = "track_db::mark_delete";
	static constexpr const char *GARBAGE_COLLECT_TASK = "track_db::garbage_collect";
	static constexpr const char *WRITEBACK_TASK = "track_db::writeback";
	static constexpr const char *INVENTORY_TASK = "track_db::invent_inventory";
	static constexpr const char *UPDATE_TRACK_TASK = "track_db::update_track";
	// How soon a durable change reaches the disk (write_back_soon); a
	// track's completion is written at once.
	static constexpr duration_ns WRITEBACK_SOON = NS_PER_SEC;

private:
	struct inventory_slice;

	track_db_files_hooks make_hooks();
	// Inline: the shuffle's playability check asks it for every candidate.
	bool legally_aligned_at(const qarn_track &track, time_point_ns now) const noexcept
	{
		if ((track.flags & (track_flag::UNLICENSED | track_flag::UNAVAILABLE)) != 0)
			return false;
		if (track.time_synced <= 0)
			return true;
		return track.time_synced + max_allowed_offline_ >= now;
	}
	void define_tasks();
	void register_tasks();
	void read_settings();
	// Runs open; a rebuild that could not create the files is tried again
	// from a timer, never by sleeping on the loop.
	ret_t open_files(int32_t attempt);
	void opened();
	void log_task_request(const ret_t &ret) const;
	ret_t run_task_now(const char *name, qarn_ffl ffl);
	ret_t handle_config_change(const std::string &key);
	ret_t update_flagged_key(const std::function<void(qarn_track_full_resource_key &)> &change);
	void wipe_disk_cache();
	void clear_stores();
	ret_t update_track_body(qarn_task_interface *task, qarn_promise *promise, time_point_ns now);
	ret_t mark_delete_body();
	ret_t mark_delete_tracks_run(const std::set<qarn_track_id> &keep);
	ret_t invent_inventory_body(qarn_task_interface *task, qarn_promise *promise);
	void inventory_step(std::shared_ptr<inventory_slice> slice);
	ret_t inventory_examine(inventory_slice &slice);
	// Sets DIRTY on the record and ram_dirty; the periodic write-back takes
	// it (what a power cut may lose: the times of plays and prefetches, the
	// durations, the order).
	void mark_dirty(qarn_track &track);
	// As mark_dirty, for what a power cut must not lose (what is stored and
	// where, its entity tag, a check's outcome): see write_back_soon.
	void mark_dirty_durable(qarn_track &track);
	// The write-back within `within`, taking in every change asked for
	// meanwhile, so a busy second costs one write; one already due sooner
	// is kept, and so is the back-off of a write-back that failed (its next
	// run takes the change too).
	void write_back_soon(duration_ns within = WRITEBACK_SOON);

	qarn_application *app_ = nullptr;
	qarn_task_manager_interface *task_manager_ = nullptr;
	qarn_collection_db_interface *collection_db_ = nullptr;
	qarn_timeline_interface *timeline_ = nullptr;
	qarn_diskcache_interface *diskcache_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;
	qarn_scheduler_interface *scheduler_ = nullptr;
	qarn_error_set_interface *error_set_ = nullptr;
	qarn_cmd_interface *cmds_ = nullptr;
	qarn_clean_mod *cleaner_ = nullptr;
	track_db_neighbours neighbours_;

	// Made anew by qarn_init, when the directory is known; before, no file
	// and an empty index.
	std::unique_ptr<qarn_track_db_files> files_;
	// The lookup by id before the sorted search.
	track_id_index id_index_;

	bool filter_explicit_ = false;
	duration_ns full_update_cycle_ = 86400 * NS_PER_SEC;
	duration_ns boost_update_cycle_ = 604800 * NS_PER_SEC;
	duration_ns max_allowed_offline_ = 2592000 * NS_PER_SEC;
	qarn_track_full_resource_key flagged_key_;
	qarn_track_full_resource_key flagged_image_key_;
	int32_t inventory_position_ = 0;
	bool disk_cache_enabled_ = true;
	std::map<content_type_t, uint32_t> content_type_counts_;
	std::array<qarn_task_def, 6> tasks_;
	bool command_registered_ = false;
	std::shared_ptr<qarn_deadline_timer> reopen_timer_;
	// What the update runs' track fetches work with, taken by qarn_init.
	collection_peers fetch_peers_;
	// The batch the last update run started; kept until the next run
	// replaces it.
	std::shared_ptr<qarn_fetch_track_interface> update_fetch_;
};

extern const qarn_module_descriptor track_db_module_descriptor;

} // namespace qarn
