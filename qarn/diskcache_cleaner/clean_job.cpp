/*
 * Brings the disk cache down to a target size in bounded steps. The parse lists one subdirectory
 * at a time and judges its names, which fills the subtotals, the queue of instant removals and the
 * purge list; the two iterate methods then work those queues off. The sum of the subtotals is the
 * estimate that decides when the purge stops, so load_targets and the whole parse must come before
 * it. A wipe stands apart: it goes through the subdirectories in one call and uses neither queue.
 */
#include "qarn/diskcache_cleaner/clean_job.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"
#include "qarn/slow_timer.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/dir_walk.h"
#include "util/file_ops.h"

#include <sys/stat.h>

#include <array>
#include <numeric>

namespace qarn {
namespace {

// The index is the numeric value of the state, so the order must follow clean_job_state:
// iterating_purge_list is 3 and its name stands at index 3.
constexpr std::array<const char *, 5> STATE_NAMES = {"ready", "parsing_file_tree", "iterating_instant_removals",
						     "iterating_purge_list", "done"};
constexpr duration_ns SLOW_UNLINK = 100 * NS_PER_MS;
// Files at the top of the cache directory that hold session state.
constexpr const char *UPGRADER_FILE_NAME = "vorn-update-client";

} // namespace

const char *clean_job_state_name(clean_job_state state) noexcept
{
	const auto i = static_cast<size_t>(state);
	return i < STATE_NAMES.size() ? STATE_NAMES[i] : "done";
}

clean_job_state clean_job_state_from_name(std::string_view name) noexcept
{
	for (size_t i = 0; i < STATE_NAMES.size(); ++i)
		if (name == STATE_NAMES[i])
			return static_cast<clean_job_state>(i);
	return clean_job_state::done;
}

qarn_clean::qarn_clean(clean_peers peers, bool dry_run)
	: peers_(peers), dry_run_(dry_run),
	  instant_purge_dangling_(peers.app && peers.app->get_config().get_bool("diskcache", "instant_purge_dangeling", nullptr))
{
	if (dry_run_)
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG).append_cstr("Diskcache dry run");
}

std::string qarn_clean::cache_dir() const
{
	return peers_.diskcache->get_diskcache_dir();
}

int64_t qarn_clean::estimated_total_size_bytes() const noexcept
{
	// int64_t{0} sets the type of the running sum; a plain 0 would add the sizes up in int.
	return std::accumulate(subtotals_.begin(), subtotals_.end(), int64_t{0},
			       [](int64_t sum, const auto &item) { return sum + item.second; });
}

// Until this has run the target is INT64_MAX, which any estimate meets, so the purge would delete
// nothing.
void qarn_clean::load_targets()
{
	target_size_bytes_ = peers_.diskcache->get_clean_job_target_bytes();
	current_key_ = peers_.track_db->get_flagged_resource_key();
}

void qarn_clean::hand_over_counts()
{
	peers_.track_db->set_content_type_counts(content_type_counts_);
	peers_.diskcache->set_cache_subtotals(subtotals_);
}

// parse_dir_ is the cursor. Below the number of subdirectories it picks the next one, at that
// number the cache directory's own files are counted, and beyond it done is set. The names of the
// last batch must all be judged before a call, because it clears them.
ret_t qarn_clean::list_next_directory(bool &done)
{
	parse_names_.clear();
	parse_next_ = 0;
	const std::string root = cache_dir();
	const auto collect = [this](const std::string &, const std::string &name, bool *) {
		parse_names_.push_back(name);
		return ret_t{};
	};
	if (parse_dir_ < DISKCACHE_SUBDIRECTORIES.size()) {
		parse_path_ = root + "/" + DISKCACHE_SUBDIRECTORIES[parse_dir_++];
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
			.append_cstr("Will iterate directory: '")
			.append_string(parse_path_)
			.append_cstr("'");
		ret_t result = list_directory(parse_path_, collect);
		if (!result)
			return {};
		// A directory that cannot be read ends the listing of the others.
		parse_names_.clear();
		parse_dir_ = DISKCACHE_SUBDIRECTORIES.size();
		result = ret_drop_code(std::move(result), FAIL_NOT_FOUND);
		if (ret_has_code(result, FAIL_LIMIT))
			QARN_LOG_FAILURE(result, LOG_CLEAN, log_severity::DEBUG);
		return result;
	}
	if (parse_dir_ == DISKCACHE_SUBDIRECTORIES.size()) {
		// Moved on before the listing, so that a failure there cannot lead to a second pass that
		// counts the session files twice.
		++parse_dir_;
		return list_directory(root, [this](const std::string &path, const std::string &name, bool *) {
			count_session_file(path, name);
			return ret_t{};
		});
	}
	done = true;
	return {};
}

void qarn_clean::count_session_file(const std::string &path, const std::string &name)
{
	// Matches anywhere in the name, not just at its end: "x.pl.tmp" counts as well.
	if (name.find(".pl") == std::string::npos && name.find(".ss") == std::string::npos &&
	    name.find(UPGRADER_FILE_NAME) == std::string::npos)
		return;
	struct stat st {};
	if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
		QARN_LOG(LOG_CLEAN, log_severity::ERROR)
			.append_cstr("Failed to stat '")
			.append_kv({"file", name})
			.append_cstr("'");
		return;
	}
	subtotals_[resource_type::SESSION_STATE] += st.st_size;
}

// Judges at most FILES_PER_PARSE_STEP names: a directory of 600 files takes steps of 256, 256 and
// 88, and the step after those lists the next one. A ret_t that tests true holds a failure. One
// from the listing ends the step at once; those of single files are chained while the rest of the
// batch is still judged.
ret_t qarn_clean::parse_file_tree_step(bool &done)
{
	done = false;
	if (parse_dir_ == 0 && parse_names_.empty())
		wanted_.reset();
	ret_t result;
	// A directory may list nothing: go on to the next one in the same step.
	while (parse_next_ == parse_names_.size() && !done && !result)
		result = list_next_directory(done);
	if (result)
		return result;
	for (size_t judged = 0; judged < FILES_PER_PARSE_STEP && parse_next_ < parse_names_.size(); ++judged) {
		const std::string &name = parse_names_[parse_next_++];
		result = ret_chain(result, classify_cache_file(parse_path_ + "/" + name, name));
	}
	return result;
}

ret_t qarn_clean::parse_file_tree()
{
	ret_t result;
	// A failed step does not end the loop, which still terminates because a failed listing moves
	// parse_dir_ forward too.
	for (bool done = false; !done;)
		result = ret_chain(result, parse_file_tree_step(done));
	return result;
}

ret_t qarn_clean::unlink_file(const std::string &path)
{
	qarn_timer timer(QARN_FFL, SLOW_UNLINK, std::string("unlink"));
	return checked_unlink(path);
}

void qarn_clean::count_deleted(int64_t count)
{
	if (count > 0 && peers_.metrics)
		peers_.metrics->get_metrics().families().clean_deleted_tracks_total.Increment(static_cast<double>(count));
}

void qarn_clean::forget_part(const diskcache_name &name, uint64_t size)
{
	// The size must be what the parse added for this file, or the estimate drifts. A database
	// failure is logged and the subtotal stays reduced, since the file is already gone.
	subtotals_[name.key.get_type()] -= static_cast<int64_t>(size);
	if (ret_t ret = peers_.track_db->clear_offline(name.track_id, name.key, name.part))
		QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::WARN);
}

// Handles up to ten files a call: 25 queued files take calls of 10, 10 and 5, and the third
// returns true. An item leaves the queue before its unlink, so a file that cannot be deleted is
// tried once and does not hold up the job.
bool qarn_clean::iterate_instant_removals()
{
	int64_t removed = 0;
	for (int32_t i = 0; i < FILES_PER_STEP && !removals_.empty(); ++i) {
		removal item = std::move(removals_.front());
		removals_.pop_front();
		// A dry run only looks: nothing goes, nothing is recorded.
		if (dry_run_)
			continue;
		QARN_LOG(LOG_CLEAN, log_severity::INFO)
			.append_cstr("Deleted instant removals '")
			.append_kv({"name", item.record.filename})
			.append_cstr("', track_id:")
			.append_kv({"track_id", item.record.track})
			.append_cstr(", reason: ")
			.append_kv({"reason", item.record.reason});
		ret_t ret = unlink_file(item.record.filename);
		if (!ret)
			++removed;
		// A file that was already missing is left out of the deleted count, but is otherwise
		// treated as gone.
		ret = ret_drop_code(std::move(ret), FAIL_MISS_FILE);
		if (ret) {
			// Still there: it keeps counting and stays recorded as stored.
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::WARN);
			continue;
		}
		peers_.diskcache->record_deletion(item.record);
		if (item.name)
			forget_part(*item.name, item.size);
	}
	count_deleted(removed);
	return removals_.empty();
}

// A real run lowers the estimate through forget_part, a dry run through dry_run_freed_. With an
// estimate of 1000, a target of 700 and entries of 200, two entries go: 1000 - 200 is still above
// 700, 1000 - 400 is not.
bool qarn_clean::iterate_purge_list()
{
	purges_.merge();
	const auto reached = [this] {
		return purges_.kept().empty() || estimated_total_size_bytes() - dry_run_freed_ <= target_size_bytes_;
	};
	int64_t removed = 0;
	for (int32_t i = 0; i < FILES_PER_STEP && !reached(); ++i) {
		const purge_entry entry = purges_.front();
		purges_.pop_front();
		const diskcache_name name = entry.name();
		ret_t ret = delete_resource(name, entry.reason());
		if (dry_run_) {
			dry_run_freed_ += static_cast<int64_t>(entry.size);
			continue;
		}
		if (!ret)
			++removed;
		ret = ret_drop_code(std::move(ret), FAIL_MISS_FILE);
		if (ret) {
			QARN_LOG_FAILURE(ret, LOG_CORVO, log_severity::WARN);
			// The size stays in the estimate, so the purge goes on to further candidates to make
			// up for it.
			continue;
		}
		forget_part(name, entry.size);
	}
	count_deleted(removed);
	return reached();
}

// Leaves the subtotals and the offline mark alone. The callers update them: iterate_purge_list
// through forget_part, the manual deletion through clear_offline.
ret_t qarn_clean::delete_resource(const diskcache_name &name, const std::string &reason)
{
	if (!name.is_valid())
		return QARN_RET(FAIL_PARAM, "'%s' is no cache file name", name.filename());
	const std::string path = name.path(cache_dir());
	if (dry_run_) {
		QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
			.append_cstr("Dry run: Would have deleted '")
			.append_kv({"name", path})
			.append_cstr("' : (")
			.append_kv({"id", name.item_id})
			.append_cstr(") reason: ")
			.append_kv({"reason", reason})
			.append_cstr(")");
		return {};
	}
	peers_.diskcache->record_deletion({path, std::string(name.track_id.view()), reason, qarn_now()});
	QARN_LOG(LOG_CLEAN, log_severity::INFO)
		.append_cstr("Deleted '")
		.append_kv({"name", path})
		.append_cstr("' : (")
		.append_kv({"id", name.item_id})
		.append_cstr(") reason: ")
		.append_kv({"reason", reason})
		.append_cstr(")");
	return unlink_file(path);
}

ret_t qarn_clean::wipe(bool wipe_images)
{
	QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
		.append_cstr("Wiping track cache (dry_run= ")
		.append_kv({"dry_run", dry_run_})
		.append_cstr(")");
	wipe_images_ = wipe_images;
	wiped_count_ = 0;
	// Paired with set_wiping(false) near the end; a return in between would leave the cache marked
	// as wiping.
	peers_.diskcache->set_wiping(true);
	const std::string root = cache_dir();
	ret_t result;
	// Visits the subdirectories but not the top of the cache directory, so the session files there
	// stay. A failure in one is chained and the next is still wiped.
	for (const char letter : DISKCACHE_SUBDIRECTORIES) {
		ret_t listed = list_directory(root + "/" + letter, [this](const std::string &path, const std::string &file,
									  bool *) -> ret_t {
			const auto skip = [&](const char *why) {
				QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
					.append_cstr("Not wiping")
					.append_kv({"path", path})
					.append_cstr(why);
				return ret_t{};
			};
			if (peers_.diskcache->is_path_open(path))
				return skip(", currently open");
			const diskcache_name name(file);
			// The parsed name must give back exactly the same text, so a file that merely
			// resembles a cache name is kept.
			if (!name.is_valid() || name.filename() != file)
				return skip(", invalid");
			if (name.item_id == "IMAGE" && !wipe_images_)
				return skip(", IMAGE");
			if (dry_run_) {
				QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
					.append_cstr("Would have unlinked ")
					.append_kv({"file", file});
				return {};
			}
			QARN_LOG(LOG_CLEAN, log_severity::DEBUG)
				.append_cstr("Wipe: Deleting  ")
				.append_kv({"file", file})
				.append_cstr("track id: ")
				.append_kv({"track_id", std::string(name.track_id.view())})
				.append_cstr(" item id: ")
				.append_kv({"id", name.item_id});
			if (unlink_file(path))
				return QARN_RET(FAIL_DELETED, "Failed to wipe '%s'", file);
			++wiped_count_;
			return {};
		});
		result = ret_chain(result, std::move(listed));
	}
	if (!dry_run_) {
		peers_.diskcache->reset_registry();
		result = ret_chain(result, peers_.track_db->mark_all_not_offline());
	}
	count_deleted(wiped_count_);
	peers_.diskcache->set_wiping(false);
	QARN_LOG(LOG_CLEAN, log_severity::DEBUG).append_cstr("Completed wiping the track cache");
	return result;
}

} // namespace qarn
