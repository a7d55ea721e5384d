/*
 * Opens, checks and closes one cache file at a time, and keeps its header, name and block map in
 * memory. Opening reads the header and then the map, and a file that fails a check on the way is
 * deleted and its offline mark cleared. Closing writes the map back if something was written.
 * do_check_complete() counts the blocks present and, once none is missing, posts the news to the
 * track database. Header and name are replaced as whole immutable objects, so a reader keeps a
 * consistent snapshot.
 */
#include "qarn/diskcache/resource_base.h"

#include "qarn/app.h"
#include "qarn/diskcache/block_map.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/file_ops.h"
#include "util/json.h"
#include "util/time.h"

#include <cerrno>

namespace qarn {
namespace {

// The failures of a read-write open after which the file may still be
// read: the file or its file system refuses writing.
bool may_open_read_only(int err) noexcept
{
	return err == EACCES || err == EPERM || err == EROFS;
}

} // namespace

// Header and name start as default objects and not as null, so their readers can dereference them
// before a file was opened.
qarn_resource_base::qarn_resource_base(const resource_context &context, std::string name_text)
	: context_(context), name_text_(std::move(name_text)),
	  header_(std::make_shared<const resource_header>()), name_(std::make_shared<const diskcache_name>())
{
}

// The file closes with its descriptor; the map is not saved.
qarn_resource_base::~qarn_resource_base() = default;

void qarn_resource_base::set_header(const resource_header &header)
{
	header_.store(std::make_shared<const resource_header>(header));
}

void qarn_resource_base::set_name(const diskcache_name &name)
{
	name_.store(std::make_shared<const diskcache_name>(name));
	// The path is derived together with the name; an empty track id gives an empty path, as after
	// a close.
	path_ = name.track_id.empty() ? std::string() : name.path(cache_directory());
}

std::string qarn_resource_base::cache_directory() const
{
	return context_.diskcache != nullptr ? context_.diskcache->get_diskcache_dir() : std::string();
}

std::string qarn_resource_base::request_path(const resource_request &request) const
{
	// Worked out from the request alone; the resource's current name and path stay untouched.
	return diskcache_name(request.entry.track_id, request.entry.resource_key, request.part, request.entry.item_id)
		.path(cache_directory());
}

void qarn_resource_base::post_clear_offline(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
					    int32_t part)
{
	if (context_.app == nullptr || context_.track_db == nullptr)
		return;
	qarn_track_db_interface *track_db = context_.track_db;
	// Key and id are copied into the job, because the resource may have moved on to another file
	// before it runs. track_db is a plain pointer and has to outlive the job.
	const ret_t posted = context_.app->post(
		[track_db, track_id, key, part] { return track_db->clear_offline(track_id, key, part); }, QARN_FFL);
	QARN_LOG_FAILURE(posted, LOG_DISKCACHE, log_severity::WARN);
}

ret_t qarn_resource_base::do_diskcache_open(const resource_request &request)
{
	const diskcache_name requested(request.entry.track_id, request.entry.resource_key, request.part,
				       request.entry.item_id);
	// Opening the same file again costs nothing and leaves its counters, entry and total parts as
	// they were.
	if (is_open() && *get_name() == requested)
		return {};
	// Another file may still be open: it is closed with its map saved. A failure there is logged
	// and does not stop the new open.
	if (ret_t closed = do_diskcache_close(true))
		QARN_LOG_FAILURE(closed, LOG_CORVO, log_severity::ERROR);
	// The flag belonged to the closed file; a new open or create decides anew.
	read_only_ = false;

	const std::string directory = cache_directory();
	if (directory.empty())
		return QARN_RET(FAIL_UNAVAILABLE, "%s has no cache directory", name_text_);
	// The name comes first because the path opened below follows from it. It stays set when the
	// open fails; the shortcut above asks for is_open() too, so a later attempt still tries the
	// file.
	set_name(requested);
	entry_ = request.entry;
	entry_total_parts_ = request.total_parts;
	const std::string &path = current_path();

	if (ret_t opened = file_.open(path, qarn_file_mode::READ_PLUS)) {
		QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
			.append_string(name_text_)
			.append_cstr(" failed opened file (")
			.append_kv({"path", path})
			.append_cstr(") with qarn_file_mode::OVERWRITE ret: ")
			.append_kv({"ret_string", ret_to_string(opened)})
			.append_cstr(may_open_read_only(file_.last_open_errno()) ? " will retry in qarn_file_mode::READ mode"
										 : "");
		// Other causes, such as a file that does not exist, would fail for reading as well, so
		// there is no second try.
		if (!may_open_read_only(file_.last_open_errno()))
			return opened;
		if (ret_t read_opened = file_.open(path, qarn_file_mode::READ)) {
			QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
				.append_string(name_text_)
				.append_cstr(" unable to open file (")
				.append_kv({"path", path})
				.append_cstr(") with qarn_file_mode::READ ret: ")
				.append_kv({"ret_string", ret_to_string(read_opened)});
			read_only_ = false;
			return read_opened;
		}
		// From here on do_diskcache_close() will not write the map to this file.
		read_only_ = true;
	} else {
		read_only_ = false;
	}
	QARN_LOG(LOG_DISKCACHE, log_severity::DEBUG)
		.append_string(name_text_)
		.append_cstr(" successfully opened file (")
		.append_kv({"path", path})
		.append_cstr(read_only_ ? ") with qarn_file_mode::READ part " : ") with qarn_file_mode::OVERWRITE part ")
		.append_kv({"part", request.part});

	// Marked open before the contents are checked, so that delete_broken_file() closes the file
	// through the normal path. With writes_ at 0, that close does not save a map either.
	open_ = true;
	++open_count_;
	writes_ = 0;
	reads_ = 0;

	// The header stays local until it and the map have passed; a broken one is never published to
	// readers.
	resource_header header;
	if (ret_t read = read_header(file_, header))
		return delete_broken_file(ret_chain(read, QARN_RET(FAIL, "Failed to read cache file header")));
	++reads_;
	if (ret_t invalid = is_valid(header))
		return delete_broken_file(std::move(invalid));
	// A map that cannot hold every block would be read or marked beyond its end.
	if (ret_t invalid = check_map_size(header))
		return delete_broken_file(std::move(invalid));
	if (ret_t read = read_map(file_, header, map_))
		return delete_broken_file(ret_chain(read, QARN_RET(FAIL, "Failed to read resource map")));
	++reads_;
	set_header(header);
	// A file already complete is reported to the track database right on opening. A failure
	// returned from here leaves the file open.
	return do_check_complete();
}

ret_t qarn_resource_base::delete_broken_file(ret_t reason)
{
	// Closing forgets the name; what the steps below need is kept first.
	const std::string path = current_path();
	const int32_t part = get_name()->part;
	const std::string reason_text = ret_to_string(reason);
	QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
		.append_cstr("Deleting file: ")
		.append_kv({"path", path})
		.append_cstr(", reason: ")
		.append_kv({"reason", reason_text});
	if (context_.diskcache != nullptr)
		context_.diskcache->record_deletion({path, entry_.track_id.c_str(), reason_text, qarn_now()});
	// Without the completeness check, so that a broken file is not reported as offline just before
	// it is removed.
	if (ret_t closed = do_diskcache_close(false))
		QARN_LOG_FAILURE(closed, LOG_CORVO, log_severity::ERROR);
	reason = ret_chain(checked_unlink(path), std::move(reason));
	// entry_ is still usable here, because closing resets the header, name and map but not the
	// entry.
	post_clear_offline(entry_.track_id, entry_.resource_key, part);
	// FAIL_NOT_FOUND joins the reason, since the file is now to be treated as absent.
	return ret_chain(reason, QARN_RET(FAIL_NOT_FOUND, ""));
}

ret_t qarn_resource_base::do_diskcache_close(bool check_complete)
{
	if (is_open()) {
		// The map is saved only if something was written to a writable file. It needs the current
		// header, so this must come before the resets below.
		if (!read_only_ && !map_.empty() && writes_ > 0) {
			if (ret_t saved = write_map(file_, *get_header(), map_))
				QARN_LOG_FAILURE(saved, LOG_CORVO, log_severity::ERROR);
			++writes_;
		}
		QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
			.append_string(name_text_)
			.append_cstr(" open (")
			.append_kv({"path", file_.get_path()})
			.append_cstr("), closing");
		if (ret_t closed = file_.close())
			QARN_LOG_FAILURE(closed, LOG_DISKCACHE, log_severity::WARN);
	}
	ret_t result;
	// This works on the header, name and map in memory, so it may follow the closing of the file
	// but must precede the resets. Its result is the one returned; failures of saving and closing
	// are just logged.
	if (check_complete)
		result = do_check_complete();
	last_log_complete_ = 0;
	set_header(resource_header{});
	set_name(diskcache_name{});
	map_.clear();
	open_ = false;
	return result;
}

ret_t qarn_resource_base::do_check_complete()
{
	const std::shared_ptr<const resource_header> header = get_header();
	// With an unknown size or no block size the blocks cannot be counted, and that is no failure.
	if (header->resource_size == -1 || header->block_size == 0)
		return {};
	const int64_t blocks = NUM_BLOCKS(header->resource_size, header->block_size);
	if (blocks == 0)
		return QARN_RET(FAIL, "CheckComplete: Zero sized resource: %s", current_path());
	if (entry_total_parts_ == 0)
		return QARN_RET(FAIL, "CheckComplete: Can't check a file with 0 parts for completeness %s",
				entry_.track_id.c_str());
	int64_t present = 0;
	for (int64_t block = 0; block < blocks; ++block)
		present += HAS_BLOCK(map_, block) ? 1 : 0;
	// Multiplying first keeps the precision and dividing rounds down: 7 of 8 blocks give 87, and
	// 100 appears only when no block is missing. blocks is not 0 here.
	percent_complete_ = static_cast<int32_t>(present * 100 / blocks);
	const int32_t file_size = header->data_offset() + header->resource_size;

	// A complete file is logged at INFO once: the check on closing finds the count left by the
	// check on opening and drops to DEBUG. Closing sets the count back to 0.
	const bool first_complete = present == blocks && present != last_log_complete_;
	const log_severity severity = first_complete ? log_severity::INFO : log_severity::DEBUG;
	if (log_enabled(LOG_OFFLINE, severity)) {
		log_builder(LOG_OFFLINE, severity, QARN_FFL)
			.append_cstr("COMPLETED ")
			.append_kv({"track_id", std::string(entry_.track_id.view())})
			.append_cstr(": '")
			.append_kv({"item_id", std::string(header->item_id)})
			.append_cstr("' (")
			.append_kv({"block", present})
			.append_cstr(" of ")
			.append_kv({"num_blocks", blocks})
			.append_cstr(" blocks) part ")
			.append_kv({"resource_part_index", header->part_index})
			.append_cstr(" of ")
			.append_kv({"total_resource_parts", entry_total_parts_.load()});
	}
	last_log_complete_ = static_cast<int32_t>(present);
	// An incomplete file is a normal state and gives success.
	if (present < blocks)
		return {};
	if (context_.app == nullptr || context_.track_db == nullptr)
		return QARN_RET(FAIL, "CheckComplete called while shutting down?");
	qarn_track_db_interface *track_db = context_.track_db;
	// Posted on each check that finds the file complete, not just the first, so set_offline() may
	// run again for the same part. The returned result tells whether the job was posted, not how
	// it ended.
	return context_.app->post(
		[track_db, track_id = entry_.track_id, key = entry_.resource_key, part = header->part_index,
		 total_parts = entry_total_parts_.load(), file_size, content_type = entry_.content_type] {
			// A read-only refusal by the track database does not count as a failure of the job.
			return ret_drop_code(
				track_db->set_offline(track_id, key, part, total_parts, file_size, content_type),
				FAIL_READ_ONLY);
		},
		QARN_FFL);
}

void qarn_resource_base::log_slow_job(const char *message, duration_ns took, const resource_request &request) const
{
	// Two times are shown: took, as measured by the caller, and the age of the request, which
	// includes its wait in the queue. request_time must therefore come from steady_now().
	QARN_LOG(LOG_DISKCACHE, log_severity::NOTICE)
		.append_kv({"message", message})
		.append_cstr(", time: ")
		.append_kv({"qarn_duration", format_duration_seconds(took)})
		.append_cstr(", scheduled: ")
		.append_kv({"qarn_duration", format_duration_seconds(steady_now() - request.request_time)})
		.append_cstr(" ago, ")
		.append_string(name_text_)
		.append_cstr(" diskcache job details: ")
		.append_kv({"json", json_to_string(qarn::to_json(request))});
}

json_ptr qarn_resource_base::to_json() const
{
	// Both snapshots are held for the whole call, so a close on the worker cannot pull them away.
	// The path is computed from the name snapshot and not taken from path_.
	const std::shared_ptr<const resource_header> header = get_header();
	const std::shared_ptr<const diskcache_name> name = get_name();
	json_ptr json = name->to_json_with_path(cache_directory());
	if (!json)
		json = json_make_object();
	if (ret_t merged = json_objects_merge(json.get(), qarn::to_json(*header).get()))
		QARN_LOG_FAILURE(merged, LOG_DISKCACHE, log_severity::ERROR);
	json_add_int(json.get(), "percent_complete", percent_complete_);
	json_add_int(json.get(), "open_count", open_count_);
	json_add_int(json.get(), "reads", reads_);
	json_add_int(json.get(), "writes", writes_);
	json_add_int(json.get(), "last_log_complete", last_log_complete_);
	json_add_int(json.get(), "entry_total_parts", entry_total_parts_);
	json_add_bool(json.get(), "read_only", read_only_);
	json_add_string(json.get(), "name", name_text_);
	return json;
}

} // namespace qarn
