#pragma once

#include "qarn/diskcache_cleaner/purge_entry.h"
#include "qarn/diskcache/delete_log.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/diskcache/diskcache_name.h"
#include "qarn/track/content_type.h"
#include "util/ret_value.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_metric_collector_interface;
class qarn_playback_interface;
class qarn_prefetch_interface;
class qarn_timeline_interface;
class qarn_track_db_interface;
class qarn_future_provider;
class qarn_track;
class qarn_track_full_resource_value;

enum class clean_job_state : int32_t {
	ready = 0,
	parsing_file_tree = 1,
	iterating_instant_removals = 2,
	iterating_purge_list = 3,
	done = 4,
};

// "ready" ... "done"; any other value is "done".
const char *clean_job_state_name(clean_job_state state) noexcept;
// The reverse; a name not in the table is done.
clean_job_state clean_job_state_from_name(std::string_view name) noexcept;

// What a job reads and changes. The cache and the track database are
// required; the others may be absent.
struct clean_peers {
	qarn_application *app = nullptr;
	qarn_diskcache_interface *diskcache = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_timeline_interface *timeline = nullptr;
	qarn_playback_interface *playback = nullptr;
	qarn_prefetch_interface *prefetch = nullptr;
	qarn_future_provider *future = nullptr;
	qarn_metric_collector_interface *metrics = nullptr;
};

// One pass of the cleaner over the cache directory: files that cannot be
// used go at once, then the purge candidates in purge order until the
// estimate is at the target. Also the wipe and the deletion of one file.
// Application loop only.
class qarn_clean {
public:
	// Instant removals and purge deletions done per step.
	static constexpr int32_t FILES_PER_STEP = 10;
	// Files judged per step of the parse: a cache of many thousand files is
	// read over many turns of the loop, none of them long.
	static constexpr size_t FILES_PER_PARSE_STEP = 256;
	static constexpr size_t MAX_INSTANT_REMOVALS = 201;

	qarn_clean(clean_peers peers, bool dry_run);

	clean_job_state state() const noexcept { return state_; }
	void set_state(clean_job_state state) noexcept { state_ = state; }
	bool dry_run() const noexcept { return dry_run_; }

	void load_targets();
	// One step of the parse of the cache directory; done is set once the
	// whole tree has been read. A subdirectory that cannot be read is the
	// step's failure and ends the listing of the others.
	[[nodiscard]] ret_t parse_file_tree_step(bool &done);
	// Every step at once; the failures chained.
	[[nodiscard]] ret_t parse_file_tree();
	// true: nothing is left to remove at once.
	bool iterate_instant_removals();
	// true: the list is used up or the estimate is at the target.
	bool iterate_purge_list();
	// Hands the counts and subtotals to the track database and the cache.
	void hand_over_counts();

	// Deletes one cache file named by name; the name must be a valid cache
	// name, and the file lies where the cache puts it.
	[[nodiscard]] ret_t delete_resource(const diskcache_name &name, const std::string &reason);
	[[nodiscard]] ret_t wipe(bool wipe_images);

	int64_t estimated_total_size_bytes() const noexcept;
	int64_t target_size_bytes() const noexcept { return target_size_bytes_; }
	const cache_subtotals &subtotals() const noexcept { return subtotals_; }
	const std::map<content_type_t, uint32_t> &content_type_counts() const noexcept { return content_type_counts_; }
	const purge_list &purges() const noexcept { return purges_; }
	size_t instant_removal_count() const noexcept { return removals_.size(); }

	// The test command's states: reaching a fail-once state fails once; in a
	// hold state the job makes no progress.
	std::set<clean_job_state> fail_once;
	std::set<clean_job_state> hold;

private:
	// A file to remove at once. A known part also leaves the estimate and
	// the track database, but only once the file is gone.
	struct removal {
		delete_log_entry record;
		std::optional<diskcache_name> name;
		uint64_t size = 0;
	};

	[[nodiscard]] ret_t classify_cache_file(const std::string &path, const std::string &file_name);
	// Lists the next directory of the parse into parse_names_; done once
	// there is none left.
	[[nodiscard]] ret_t list_next_directory(bool &done);
	void count_session_file(const std::string &path, const std::string &name);
	void judge(const diskcache_name &name, const std::string &path);
	// Whether a download of the track may still want its file: it is in the
	// timeline from three before the playing entry on, in the future, or
	// being prefetched.
	bool is_wanted(const qarn_track_id &track_id);
	void collect_wanted();
	// A part the database knows whole: removed now, kept, or a candidate
	// for the purge.
	void judge_stored(const diskcache_name &name, const std::string &path, const qarn_track &track,
			  const qarn_track_full_resource_value &value, int32_t part_size);
	// A file of a wanted track that the database does not (yet) know whole:
	// kept so its download resumes, and counted at its size on disk.
	void keep_incomplete(const diskcache_name &name, const std::string &path, const char *why);
	bool add_instant_removal(const std::string &path, const std::string &track_id, std::string reason,
				 std::optional<diskcache_name> name = std::nullopt, uint64_t size = 0);
	void forget_part(const diskcache_name &name, uint64_t size);
	bool instant_dangling(const qarn_track &track, time_point_ns now);
	[[nodiscard]] ret_t unlink_file(const std::string &path);
	void count_deleted(int64_t count);
	std::string cache_dir() const;

	clean_peers peers_;
	const bool dry_run_;
	const bool instant_purge_dangling_;
	clean_job_state state_ = clean_job_state::ready;
	int64_t target_size_bytes_ = INT64_MAX;
	qarn_track_full_resource_key current_key_;
	purge_list purges_;
	std::deque<removal> removals_;
	// The parse: the next subdirectory to list (past the last: the cache
	// directory's own files), and the names listed and not yet judged.
	size_t parse_dir_ = 0;
	std::string parse_path_;
	std::vector<std::string> parse_names_;
	size_t parse_next_ = 0;
	cache_subtotals subtotals_;
	std::map<content_type_t, uint32_t> content_type_counts_;
	// A dry run changes no subtotal: what it would have freed, for its end.
	int64_t dry_run_freed_ = 0;
	// Track id hashes of the wanted tracks, gathered once per parse.
	std::optional<std::unordered_set<uint32_t>> wanted_;
	// The windows could not be read: nothing may be taken as unwanted.
	bool wanted_all_ = false;
	bool wipe_images_ = false;
	int64_t wiped_count_ = 0;
};

} // namespace qarn
