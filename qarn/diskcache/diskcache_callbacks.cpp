/*
 * Checks the engine's read, write and close requests and passes the accepted ones to the resource
 * registered in the requested slot, which gets the completion along with the request. A refused
 * request is completed on the spot, with -1 bytes for reads and writes. The slots are the shared
 * state: resource_at hands out shared pointers under the module's mutex, and the work on a
 * resource happens after that lock is released. Lookups by track or path scan the same slots. The
 * stored tag and the diagnostic views open files through a synchronous resource of their own and
 * leave the slots alone.
 */
#include "qarn/app.h"
#include "qarn/diskcache/block_map.h"
#include "qarn/diskcache/diskcache.h"
#include "qarn/diskcache/resource.h"
#include "qarn/diskcache/shown_text.h"
#include "qarn/engine/cache_audio_header.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/dir_walk.h"
#include "util/file_ops.h"
#include "util/json.h"

#include <fmt/printf.h>
#include "util/nlohmann_json.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tuple>

namespace qarn {
namespace {

// Block size of the requests the module builds for its own views.
constexpr int32_t METADATA_BLOCK_SIZE = 4096;

// Fills a request for a resource of a single part; get_resource_metadata puts its own part numbers
// in afterwards. Only the pointer to the data is stored, so the buffer has to outlive the use of
// the request.
resource_request make_cache_request(const track_entry &entry, int32_t block_size, int32_t total_size,
				    int32_t offset, void *data, int32_t data_size)
{
	resource_request request;
	request.total_size = total_size;
	request.data = data;
	request.request_time = steady_now();
	request.block_size = block_size;
	request.offset = offset;
	request.total_parts = 1;
	request.part = 0;
	request.data_size = data_size;
	request.entry = entry;
	return request;
}

// The order of a subdirectory listing: track id text, key hash, part.
auto listing_order(const diskcache_name &name)
{
	// The view borrows the track id's text from name, so the tuple is good only while name lives.
	// The item id takes no part: has_resource_file can search with a name that has none.
	return std::make_tuple(std::string_view(name.track_id.c_str()), name.key.get_hash(), name.part);
}

// The cache audio header of an open audio file, when its first block is
// stored and holds one intact.
bool read_audio_header(qarn_resource_sync &resource, const resource_request &request, diskcache_header &out)
{
	// One read of METADATA_BLOCK_SIZE bytes has to deliver the whole header; with differing sizes
	// the length test below would not fit the buffer.
	static_assert(METADATA_BLOCK_SIZE == CACHE_AUDIO_HEADER_SIZE);
	int32_t bytes_read = 0;
	if (ret_t r = resource.do_diskcache_read(request, bytes_read)) {
		QARN_LOG_FAILURE(r, LOG_DISKCACHE, log_severity::INFO);
		return false;
	}
	// A negative count would turn into a huge size_t, so it is clamped: -1 gives an empty span,
	// which the length test then turns away.
	const std::span<const uint8_t> bytes(static_cast<const uint8_t *>(request.data),
					     static_cast<size_t>(std::max(bytes_read, 0)));
	// A short read or a block without the magic just means there is no header, so it is not
	// logged. A block that has the magic but does not parse is.
	if (bytes.size() != CACHE_AUDIO_HEADER_SIZE || !has_cache_audio_magic(bytes))
		return false;
	if (ret_t r = parse_cache_audio_header(bytes, out)) {
		QARN_LOG_FAILURE(r, LOG_DISKCACHE, log_severity::INFO);
		return false;
	}
	return true;
}

// A damaged header is left out of the view.
void add_audio_header(qarn_resource_sync &resource, const resource_request &request, json_object *json)
{
	diskcache_header header;
	if (read_audio_header(resource, request, header))
		json_object_object_add(json, "rest_diskcache_header",
				       nlohmann_to_json_c(nlohmann::json(header)).release());
}

} // namespace

std::shared_ptr<qarn_resource> qarn_diskcache::resource_at(int32_t id)
{
	// The range test comes before the array is indexed. An id outside the slots and an empty slot
	// both give null, so callers need one test for both.
	if (id < 0 || id >= RESOURCE_SLOT_COUNT)
		return nullptr;
	// The lock covers only the copy of the pointer. The caller's copy keeps the resource alive
	// even when unregister_resource empties the slot in the meantime.
	const std::lock_guard lock(mutex_);
	return resources_[id];
}

// An id outside the slots ends in the same failure as an empty slot, since resource_at answers
// null for both.
ret_t qarn_diskcache::registered_resource(int32_t id, std::shared_ptr<qarn_resource> &resource)
{
	resource = resource_at(id);
	if (!resource)
		return QARN_RET(FAIL_UNAVAILABLE, "Diskcache for Resource %d has not been registered", id);
	return {};
}

resource_context qarn_diskcache::get_resource_context()
{
	return {app_, this, track_db_, metric_collector_};
}

ret_t qarn_diskcache::register_resource(int32_t id, qarn_select *loop)
{
	if (id < 0 || id >= RESOURCE_SLOT_COUNT)
		return QARN_RET(FAIL_PARAM, "resource id %d names no slot", id);
	const resource_context context = get_resource_context();
	// The test for a taken slot and its filling share one lock, so of two callers with the same id
	// one gets the slot and the other FAIL_ALREADY_EXISTS.
	const std::lock_guard lock(mutex_);
	if (resources_[id])
		return QARN_RET(FAIL_ALREADY_EXISTS, "resource with id %d has been registered", id);
	resources_[id] = std::make_shared<qarn_resource>(id, context, loop);
	return {};
}

ret_t qarn_diskcache::unregister_resource(int32_t id)
{
	// Unlike register_resource, an id outside the slots is no failure here, nor is an empty slot,
	// so a repeated call does no harm.
	if (id < 0 || id >= RESOURCE_SLOT_COUNT)
		return {};
	std::shared_ptr<qarn_resource> resource;
	{
		// The slot is emptied under the lock and the resource closed after it. The mutex is not
		// recursive, so closing under it would deadlock as soon as the close came back to a method
		// that locks it.
		const std::lock_guard lock(mutex_);
		resource = std::move(resources_[id]);
	}
	if (resource && resource->is_open())
		resource->close_on_release();
	return {};
}

// Tests the request in a fixed order, and the first failure decides what the caller sees: a write
// past the end is FAIL_PARAM even while the cache is disabled, and a full cache is reported before
// read-only mode. Each refusal must return right after its completion, which may run only once.
void qarn_diskcache::diskcache_write_cache(const track_entry &entry, int32_t block_size, int32_t total_size,
					   int32_t offset, const void *data, int32_t data_size,
					   diskcache_io_completion completion)
{
	// Added in 64 bits because two int32 values can overflow: 2147483000 + 1000 is above
	// INT32_MAX. With total_size 10000, offset 8192 and data_size 4096, end is 12288 and the write
	// is refused as 2288 bytes too long. A write ending exactly at total_size passes, and a
	// total_size of -1 skips the test.
	const int64_t end = int64_t{offset} + data_size;
	if (total_size >= 0 && end > total_size) {
		completion(QARN_RET(FAIL_PARAM,
				    "Tried to write resource '%s' beyond end-of-file. block_size: %d offset: %d, "
				    "data_size: %d, total_size: %d (passed by %d bytes)",
				    entry.to_string(), block_size, offset, data_size, total_size, end - total_size),
			   -1);
		return;
	}
	if (data == nullptr) {
		completion(QARN_RET(FAIL_PARAM, "write_data is missing"), -1);
		return;
	}
	if (offset < 0 || block_size < 1) {
		completion(QARN_RET(FAIL_PARAM, "Invalid write at offset %d in blocks of %d bytes. %s", offset,
				    block_size, entry.to_string()),
			   -1);
		return;
	}
	if (!enabled_) {
		completion(QARN_RET(FAIL_UNAVAILABLE, "Diskcache is disabled, unable to handle write request"), -1);
		return;
	}
	if (ret_t invalid = check_valid(entry)) {
		completion(invalid, -1);
		return;
	}
	// Asking for 0 more bytes tests the state of the cache as it is now; the size of this write is
	// not counted.
	if (ret_t full = check_ok_to_write(0)) {
		completion(ret_chain(full, QARN_RET(FAIL, "diskcache_write_cache can't write. track_entry: '%s'",
						    entry.to_string())),
			   -1);
		return;
	}
	if (is_read_only(qarn_now())) {
		completion(QARN_RET(FAIL_READ_ONLY, "Diskcache is currently in read-only mode"), -1);
		return;
	}
	// Only negative sizes stop here; a write of 0 bytes goes on to the resource.
	if (data_size < 0) {
		completion(QARN_RET(FAIL, "Negative size data. Ignoring disk cache write."), -1);
		return;
	}
	std::shared_ptr<qarn_resource> resource;
	if (ret_t missing = registered_resource(entry.resource_id, resource)) {
		completion(missing, -1);
		return;
	}
	// The request never writes through data: the pointer only carries the
	// caller's bytes to the job.
	resource->diskcache_write(
		make_cache_request(entry, block_size, total_size, offset, const_cast<void *>(data), data_size),
		std::move(completion));
	// The completion has been moved away and must not be used from here on. The logged ret is the
	// size asked for; the outcome of the write goes to the completion.
	QARN_LOG(LOG_DISKCACHE, log_severity::DEBUG)
		.append_cstr("diskcache_write_cache resource_entry: ")
		.append_kv({"track_entry", entry.to_string()})
		.append_cstr(" total_size: ")
		.append_kv({"size", total_size})
		.append_cstr(" offset: ")
		.append_kv({"offset", offset})
		.append_cstr(" data_size: ")
		.append_kv({"data_size", data_size})
		.append_cstr(". RETURNING ")
		.append_kv({"ret", data_size});
}

// Neither a full cache nor read-only mode is tested, so stored blocks can still be read in both
// states.
void qarn_diskcache::diskcache_read_cache(const track_entry &entry, int32_t block_size, int32_t offset,
					  void *read_data, int32_t data_size, diskcache_io_completion completion)
{
	if (!enabled_) {
		completion(QARN_RET(FAIL_UNAVAILABLE, "Diskcache is disabled, unable to handle request"), -1);
		return;
	}
	if (read_data == nullptr || offset < 0) {
		completion(QARN_RET(FAIL_PARAM, "INVALID read_data at offset %d. %s", offset, entry.to_string()), -1);
		return;
	}
	if (ret_t invalid = check_valid(entry)) {
		completion(invalid, -1);
		return;
	}
	std::shared_ptr<qarn_resource> resource;
	if (ret_t missing = registered_resource(entry.resource_id, resource)) {
		completion(missing, -1);
		return;
	}
	// A reader passes no total size, so the request carries 0 there.
	resource->diskcache_read(make_cache_request(entry, block_size, 0, offset, read_data, data_size),
				 std::move(completion));
	// The -1 in this text is fixed and says nothing about the outcome, which goes to the
	// completion.
	QARN_LOG(LOG_DISKCACHE, log_severity::DEBUG)
		.append_cstr("diskcache_read_cache track_entry: ")
		.append_kv({"track_entry", entry.to_string()})
		.append_cstr(" offset: ")
		.append_kv({"offset", offset})
		.append_cstr(" data_size: ")
		.append_kv({"data_size", data_size})
		.append_cstr(" DONE returning: -1 (CREATED)");
}

// While the cache is disabled a close is refused like the other requests and the resource is not
// touched. unregister_resource has no such test and closes an open file in that state too.
void qarn_diskcache::diskcache_close(int32_t resource_id, diskcache_close_completion completion)
{
	if (!enabled_) {
		completion(QARN_RET(FAIL_UNAVAILABLE, "Diskcache is disabled, unable to handle request"));
		return;
	}
	std::shared_ptr<qarn_resource> resource;
	if (ret_t missing = registered_resource(resource_id, resource)) {
		completion(missing);
		return;
	}
	resource->diskcache_close(std::move(completion));
}

bool qarn_diskcache::find_open_resource(const qarn_track_id &track_id, int32_t *resource_size)
{
	// Each slot is locked by itself, not the scan as a whole, so the answer can be out of date
	// once it is returned. The lowest matching slot wins, and without a match *resource_size keeps
	// its value.
	for (int32_t id = 0; id < RESOURCE_SLOT_COUNT; ++id) {
		const std::shared_ptr<qarn_resource> resource = resource_at(id);
		if (!resource || !resource->is_open())
			continue;
		const std::shared_ptr<const resource_header> header = resource->get_header();
		if (qarn_track_id(header->track_id) != track_id)
			continue;
		if (resource_size != nullptr)
			*resource_size = header->resource_size;
		return true;
	}
	return false;
}

bool qarn_diskcache::find_resource_by_path(const std::string &path, int32_t *index)
{
	// The paths are compared as text, so another spelling of the same file, such as its absolute
	// path under a relative cache directory, is not found.
	const std::string directory = get_diskcache_dir();
	for (int32_t id = 0; id < RESOURCE_SLOT_COUNT; ++id) {
		const std::shared_ptr<qarn_resource> resource = resource_at(id);
		if (!resource || !resource->is_open() || resource->get_name()->path(directory) != path)
			continue;
		if (index != nullptr)
			*index = id;
		return true;
	}
	return false;
}

bool qarn_diskcache::has_resource_file(resource_listing_cache &cache, const qarn_track_id &track_id,
				       const qarn_track_full_resource_key &key, int32_t part)
{
	const diskcache_name wanted(track_id, key, part, {});
	const std::string directory = wanted.directory(get_diskcache_dir());
	// The listing is reused while the wanted subdirectory stays the same. Files added or removed
	// there since do not change the answer until the caller's cache has listed another
	// subdirectory.
	if (directory != cache.directory) {
		std::vector<diskcache_name> names;
		const ret_t listed = list_directory(directory, [&names](const std::string &, const std::string &name,
									 bool *) -> ret_t {
			names.emplace_back(name);
			return {};
		});
		// A failed listing gives the same answer as a missing file; only the log tells them apart.
		if (listed) {
			QARN_LOG_FAILURE(listed, LOG_DISKCACHE, log_severity::WARN);
			// Forgotten whole, so the next call lists again.
			cache.names.clear();
			cache.directory.clear();
			return false;
		}
		// The binary search below depends on this sort, and both must use listing_order.
		std::ranges::sort(names, {}, listing_order);
		cache.names = std::move(names);
		cache.directory = directory;
		cache.counter = 0;
	}
	// lower_bound gives the first name not below the wanted one, which may be another file: with
	// parts 0 and 2 listed, a search for part 1 stops at part 2. Hence the test for equality.
	const auto found = std::ranges::lower_bound(cache.names, listing_order(wanted), {}, listing_order);
	return found != cache.names.end() && listing_order(*found) == listing_order(wanted);
}

void qarn_diskcache::purge_cache_file(const qarn_track_id &track_id, const qarn_track_full_resource_key &key,
				      int32_t part)
{
	const diskcache_name name(track_id, key, part, diskcache_part_name(part));
	const std::string path = name.path(get_diskcache_dir());
	// Everything is captured by value, because post_close may run this after the function has
	// returned and its arguments are gone.
	auto purge = [path, file = name.filename(), track = std::string(track_id.view())](const ret_t &closed) {
		QARN_LOG_FAILURE(closed, LOG_CORVO, log_severity::WARN);
		// A failed close is logged but does not stop the removal. A file that is already gone
		// counts as purged.
		if (ret_t unlinked = ret_drop_code(checked_unlink(path), FAIL_MISS_FILE)) {
			QARN_LOG_FAILURE(unlinked, LOG_CORVO, log_severity::ERROR);
			return;
		}
		QARN_LOG(LOG_ENGINE, log_severity::INFO)
			.append_cstr("Purged invalid cache file '")
			.append_kv({"file", file})
			.append_cstr("' for track '")
			.append_kv({"track_id", track})
			.append_cstr("'");
	};
	int32_t index = 0;
	// The slot can be emptied between the two calls. The pointer is then null and the file is
	// removed directly.
	const std::shared_ptr<qarn_resource> resource =
		find_resource_by_path(path, &index) ? resource_at(index) : nullptr;
	if (resource)
		resource->post_close(std::move(purge));
	else
		purge({});
}

std::string qarn_diskcache::stored_audio_etag(const qarn_track_id &track_id, const qarn_track_full_resource_key &key)
{
	const resource_context context = get_resource_context();
	qarn_resource_sync resource(context, QARN_FFL);
	std::vector<uint8_t> buffer(METADATA_BLOCK_SIZE);
	track_entry entry;
	entry.track_id = track_id;
	entry.resource_key = key;
	entry.item_id = diskcache_part_name(0);
	const resource_request request =
		make_cache_request(entry, METADATA_BLOCK_SIZE, 0, 0, buffer.data(), METADATA_BLOCK_SIZE);
	if (ret_t opened = resource.do_diskcache_open(request)) {
		QARN_LOG_FAILURE(opened, LOG_DISKCACHE, log_severity::INFO);
		return {};
	}
	diskcache_header header;
	// A successful open is not taken as proof of an open file, so both are tested. Each failure on
	// the way gives an empty tag.
	if (!resource.is_open() || !read_audio_header(resource, request, header))
		return {};
	return header.etag;
}

json_ptr qarn_diskcache::get_resource_metadata(const qarn_track_id &track_id, const diskcache_name &name,
					       int32_t total_parts)
{
	const resource_context context = get_resource_context();
	qarn_resource_sync resource(context, QARN_FFL);
	std::vector<uint8_t> buffer(METADATA_BLOCK_SIZE);
	track_entry entry;
	// The file is found by the ids in name; the track_id argument only goes into the error text.
	entry.track_id = name.track_id;
	entry.resource_key = name.key;
	entry.item_id = name.item_id;
	resource_request request =
		make_cache_request(entry, METADATA_BLOCK_SIZE, 0, 0, buffer.data(), METADATA_BLOCK_SIZE);
	// These replace the single-part defaults of make_cache_request and must be set before the
	// open.
	request.part = name.part;
	request.total_parts = total_parts;
	const ret_t opened = resource.do_diskcache_open(request);
	QARN_LOG_FAILURE(opened, LOG_DISKCACHE, log_severity::INFO);
	json_ptr json = json_make_object();
	// Whether a file is open decides, not the result of the open: if the call fails but leaves the
	// file open, the file is still described.
	if (!resource.is_open()) {
		json_add_string(json.get(), "error",
				"failed to open diskcache metadata file for track_id: " + shown_text(track_id.view()));
		return json;
	}
	const std::shared_ptr<const resource_header> header = resource.get_header();
	const int64_t file_size = resource.get_file_size();
	json_add_string(json.get(), "filename", shown_text(name.filename()));
	json_add_string(json.get(), "full_path", shown_text(name.path(get_full_diskcache_dir())));
	json_add_string(json.get(), "item_id", shown_text(header->item_id));
	json_add_int(json.get(), "block_size", header->block_size);
	json_object_object_add(json.get(), "stat_size", json_object_new_int64(file_size));
	json_add_int(json.get(), "bitrate", header->bitrate);
	json_add_int(json.get(), "part_index", header->part_index);
	// The size the file has once complete, while stat_size is what is on disk now. The sum is made
	// in 64 bits so that a large resource does not overflow it.
	json_object_object_add(json.get(), "file_size",
			       json_object_new_int64(int64_t{header->data_offset()} + header->resource_size));
	json_add_int(json.get(), "percent_complete", resource.get_percent_complete());
	json_add_bool(json.get(), "read_only", resource.is_read_only());
	json_add_int(json.get(), "resource_type", header->resource_type);
	std::string blocks;
	// Rounding up gives a short last block its own character: 10000 bytes in blocks of 4096 end at
	// 12288, which makes three blocks.
	const int64_t end = ROUNDUP(header->resource_size, header->block_size);
	for (int64_t block = 0; block * header->block_size < end; ++block) {
		// '-' marks a block that starts past the end of the file, 'X' a stored one, '0' one within
		// the file's reach but not stored. With data starting at 512 and blocks of 4096, block 2
		// starts at 8704, so a file of 8000 bytes shows '-' for it and asks the block map for
		// blocks 0 and 1.
		if (file_size < header->data_offset() + block * header->block_size)
			blocks += '-';
		else
			blocks += HAS_BLOCK(resource.get_block_map(), block) ? 'X' : '0';
	}
	json_add_string(json.get(), "block_list", blocks);
	// The request still names offset 0 and this function's buffer, so the first block is read into
	// it.
	if (header->resource_type == static_cast<int32_t>(resource_type::AUDIO_DATA))
		add_audio_header(resource, request, json.get());
	return json;
}

json_ptr qarn_diskcache::track_status(const qarn_track_id &track_id)
{
	json_ptr list(json_object_new_array());
	qarn_track *record = nullptr;
	qarn_track_full full;
	// A ret_t is true on failure. A missing database is turned into a failure here, so the second
	// lookup runs only with a database and a found record.
	ret_t known = track_db_ != nullptr ? track_db_->get(track_id, &record)
					   : QARN_RET(FAIL_UNINITIALIZED, "No track database for the cache's track status");
	if (!known)
		known = track_db_->load_track_full(record, full);
	if (known) {
		QARN_LOG_FAILURE(known, LOG_CORVO, log_severity::ERROR);
		return list;
	}
	std::vector<std::string> files;
	if (ret_t listed = list_directory_paths(get_diskcache_dir(), files, true, false)) {
		QARN_LOG_FAILURE(listed, LOG_DISKCACHE, log_severity::WARN);
		return list;
	}
	std::vector<std::pair<int32_t, json_ptr>> parts;
	for (const std::string &file : files) {
		const diskcache_name name(file);
		if (!name.is_valid()) {
			QARN_LOG(LOG_WEBSERVER, log_severity::INFO)
				.append_cstr("Unknown file: ")
				.append_kv({"file", shown_text(file)});
			continue;
		}
		// The id itself, not only its hash: another track's files never show.
		if (name.track_id != track_id)
			continue;
		const auto resource = full.resources.find(name.key);
		const int32_t total_parts = resource != full.resources.end() ? resource->second.total_parts : 0;
		json_ptr object = json_make_object();
		json_object_object_add(object.get(), "part", nlohmann_to_json_c(nlohmann::json(name)).release());
		json_add_string(object.get(), "track_id", shown_text(track_id.view()));
		json_add_int(object.get(), "total_parts", total_parts);
		json_ptr metadata = get_resource_metadata(track_id, name, total_parts);
		if (ret_t merged = json_objects_merge(object.get(), metadata.get()))
			QARN_LOG_FAILURE(merged, LOG_DISKCACHE, log_severity::ERROR);
		// A file whose metadata failed has no part index: it comes last.
		json_object *index = json_get_object(object.get(), "part_index");
		// index belongs to object, and its number is read before object moves into the list.
		parts.emplace_back(index != nullptr ? json_object_get_int(index) : INT32_MAX, std::move(object));
	}
	// Stable, so files with equal numbers, such as several without metadata, stay in the order
	// they were listed.
	std::ranges::stable_sort(parts, {}, &std::pair<int32_t, json_ptr>::first);
	// The array takes over the reference, hence the release.
	for (auto &[index, object] : parts)
		json_object_array_add(list.get(), object.release());
	return list;
}

} // namespace qarn
