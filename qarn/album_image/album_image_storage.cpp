// Album images in the disk cache: one resource per track, written whole and
// read back in chunks on the channel IMAGE_DATA, whose completions arrive on
// the application loop.

#include "qarn/album_image/fetch_album_image.h"

#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/thread_role.h"

#include <fmt/printf.h>

#include <memory>
#include <vector>

namespace qarn {

// The state of one read. A single owner passes it from chunk to chunk and at last into the close
// callback, so two reads cannot mix their bytes.
struct qarn_fetch_album_image::read_context {
	std::string bytes;
	track_entry entry;
	// The record's content type of the image and the lookup's result.
	ret_t lookup;
	album_image_callback callback;
};

// The callback gets the joined outcome of write and close. A refusal calls it before this function
// returns.
void qarn_fetch_album_image::diskcache_write_image(const qarn_track_id &track, int32_t total_size,
						    content_type_t type, std::string bytes,
						    image_write_callback callback)
{
	if (shutdown_pending_) {
		callback(QARN_RET(FAIL_SHUTTING_DOWN, "Can't write image once shutdown is initiated"));
		return;
	}
	if (diskcache_ == nullptr || diskcache_->is_read_only(qarn_now())) {
		callback(QARN_RET(FAIL_READ_ONLY, "Diskcache is read_only"));
		return;
	}
	// The cache gets a bare pointer, so the completion shares the buffer and keeps the bytes alive
	// until the write has ended.
	auto buffer = std::make_shared<const std::string>(std::move(bytes));
	const auto length = static_cast<int32_t>(buffer->size());
	diskcache_->diskcache_write_cache(
		image_entry(track, type), BLOCK_SIZE, total_size, 0, buffer->data(), length,
		[this, buffer, length, callback = std::move(callback)](const ret_t &written, int32_t count) mutable {
			if (count != length)
				QARN_LOG(LOG_ALBUM_IMAGE, log_severity::ERROR)
					.append_string(fmt::sprintf("Write did not match %d != %d", count, length));
			if (written)
				QARN_LOG_FAILURE(written, LOG_CORVO, log_severity::ERROR);
			// The channel is closed after a failed write as well, and the caller is answered only
			// then, so it hears of a failure in either step.
			diskcache_->diskcache_close(IMAGE_DATA, [written, callback = std::move(callback)](
									const ret_t &closed) mutable {
				callback(ret_chain_copy(written, closed));
			});
		});
}

void qarn_fetch_album_image::diskcache_read_image(const qarn_track_id &track, album_image_callback callback)
{
	if (shutdown_pending_) {
		callback(QARN_RET(FAIL_SHUTTING_DOWN, "Can't write image once shutdown is initiated"),
			 content_type_t::UNKNOWN, {});
		return;
	}
	if (diskcache_ == nullptr) {
		callback(QARN_RET(FAIL_UNAVAILABLE, "No disk cache"), content_type_t::UNKNOWN, {});
		return;
	}
	auto context = std::make_unique<read_context>();
	// Opening a complete resource reports it to the track database again,
	// with the content type of the request: the stored one, so that a read
	// does not wipe it.
	content_type_t type = content_type_t::UNKNOWN;
	// A failed lookup does not stop the read. The bytes are still fetched, and finish_read joins
	// the failure to the result and reports the type as UNKNOWN.
	context->lookup = stored_content_type(track, type);
	context->entry = image_entry(track, type);
	context->callback = std::move(callback);
	read_chunk(std::move(context));
}

// Reads one chunk and starts the next from its own completion, until a read fails or brings
// nothing. Each chunk has its own buffer, which the completion keeps alive.
void qarn_fetch_album_image::read_chunk(std::unique_ptr<read_context> context)
{
	++ongoing_io_processes_;
	auto buffer = std::make_shared<std::vector<char>>(READ_CHUNK, '\0');
	// Copied out first because the call below moves context into its lambda, and the order in
	// which arguments are evaluated is not fixed; reading context->entry there could meet an empty
	// pointer.
	const track_entry entry = context->entry;
	// The bytes gathered so far give the next position: after chunks of 1000 and 200 bytes the
	// next read starts at 1200.
	const auto offset = static_cast<int32_t>(context->bytes.size());
	diskcache_->diskcache_read_cache(
		entry, BLOCK_SIZE, offset, buffer->data(), READ_CHUNK,
		[this, buffer, context = std::move(context)](const ret_t &result, int32_t count) mutable {
			// Only an empty chunk or a failure ends the image; a short
			// chunk may be followed by more.
			if (!result && count > 0) {
				context->bytes.append(buffer->data(), static_cast<size_t>(count));
				read_chunk(std::move(context));
				return;
			}
			finish_read(std::move(context), result);
		});
	--ongoing_io_processes_;
}

void qarn_fetch_album_image::finish_read(std::unique_ptr<read_context> context, ret_t result)
{
	const qarn_track_id &track = context->entry.track_id;
	// An image without a single byte is a failure even if the cache reported none.
	// read_diskcache_album_image looks for this code to notice a stale flag.
	if (context->bytes.empty())
		result = ret_chain(result, QARN_RET(FAIL_UNAVAILABLE, "Unable to read image from file: '%s'",
						    track.c_str()));
	// Taken before context is moved into the close callback.
	const content_type_t type = context->lookup ? content_type_t::UNKNOWN : context->entry.content_type;
	result = ret_chain(result, ret_t(context->lookup));
	// If the read failed after some chunks, the bytes gathered until then are still handed over,
	// so a receiver must look at the result first.
	diskcache_->diskcache_close(IMAGE_DATA, [result, type, context = std::move(context)](
							const ret_t &closed) mutable {
		context->callback(ret_chain_copy(result, closed), type, std::move(context->bytes));
	});
}

// Writes type only on success, so the caller's UNKNOWN stands after a failure.
ret_t qarn_fetch_album_image::stored_content_type(const qarn_track_id &track, content_type_t &type)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (track_db_ == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "No track database");
	qarn_track *record = nullptr;
	if (ret_t r = track_db_->get(track, &record))
		return r;
	qarn_track_full full;
	if (ret_t r = track_db_->load_track_full(record, full))
		return r;
	// Resources are looked up under the content provider in use now.
	const auto key = qarn_track_full_resource_key::album_image(static_cast<content_provider_id>(content_provider()));
	const auto found = full.resources.find(key);
	if (found == full.resources.end())
		return QARN_RET(FAIL_NOT_FOUND, "Unable to load resource, key: {%s}", key.to_string());
	type = found->second.part_content_type[0];
	return {};
}

// Asks the database flag first, so a track whose image is not marked as downloaded is answered
// without touching the cache.
void qarn_fetch_album_image::read_diskcache_album_image(const qarn_track_id &track, album_image_callback callback)
{
	QARN_ASSERT_APPLICATION_THREAD();
	uint64_t flags = 0;
	if (track_db_ == nullptr) {
		callback(QARN_RET(FAIL_MISS_DATA, "No track database"), content_type_t::UNKNOWN, {});
		return;
	}
	if (ret_t r = track_db_->get_track_flags(track, &flags)) {
		callback(r, content_type_t::UNKNOWN, {});
		return;
	}
	if ((flags & track_flag::IMAGE_DOWNLOADED) == 0) {
		callback(QARN_RET(FAIL_IMAGE_FETCH, "Track image is not downloaded yet. track: %s", track.c_str()),
			 content_type_t::UNKNOWN, {});
		return;
	}
	diskcache_read_image(track, [this, track, callback = std::move(callback)](
					    const ret_t &read, content_type_t type, std::string bytes) mutable {
		ret_t result = read;
		// Clearing the flag lets a later on-demand fetch download the image, provided no other
		// image flag is set, instead of ending here again. The present caller still gets the
		// failure.
		if (ret_code(read) == FAIL_UNAVAILABLE) {
			QARN_LOG(LOG_ALBUM_IMAGE, log_severity::INFO)
				.append_cstr("Image for track '")
				.append_string(track.c_str())
				.append_cstr("' was flagged to be in cache but is not. This is unexpected. Re-fetching.");
			result = ret_chain(read, track_db_->change_flags(track, 0, track_flag::IMAGE_DOWNLOADED, QARN_FFL));
		}
		callback(result, type, std::move(bytes));
	});
}

} // namespace qarn
