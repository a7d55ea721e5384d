/*
 * Gathers a track's audio into fixed-size blocks, encrypts each one and passes it to the disk
 * cache, one block further on than its payload offset because the header fills the first.
 * Completions share a state object with the writer, where the first failure is kept and stops all
 * later writes. finish comes after the last append, as it writes out a block that may be short.
 */
#include "qarn/engine_core/cache_track_writer.h"

#include "qarn/log/log.h"

namespace qarn {

bool continues_cached_start(const diskcache_header &cached, int64_t total_size, std::string_view etag)
{
	// A negative size on either side is unknown and rules nothing out.
	if (cached.payload_size >= 0 && total_size >= 0 && total_size != cached.payload_size)
		return false;
	// Without a cached tag the sizes alone decide; with one, a reply without a tag does not match.
	return cached.etag.empty() || cached.etag == etag;
}

cache_track_writer::cache_track_writer(qarn_diskcache_callbacks &cache, track_entry entry, const cache_cipher &cipher,
				       diskcache_header header, int64_t payload_offset, std::function<void()> on_written)
	: cache_(cache), entry_(std::move(entry)), cipher_(cipher), header_(std::move(header)),
	  block_offset_(payload_offset), state_(std::make_shared<shared_state>())
{
	state_->on_written = std::move(on_written);
	block_.reserve(BLOCK_SIZE);
}

cache_track_writer::~cache_track_writer()
{
	// Completions still to come must not call into the owner.
	state_->on_written = nullptr;
}

int32_t cache_track_writer::total_size() const noexcept
{
	// The bound leaves room for the header block, so the sum below fits 32 bits.
	if (header_.payload_size < 0 || header_.payload_size > INT32_MAX - BLOCK_SIZE)
		return -1;
	return static_cast<int32_t>(header_.payload_size + BLOCK_SIZE);
}

void cache_track_writer::write_header()
{
	write_header_block(false);
}

void cache_track_writer::start_over()
{
	write_header_block(true);
}

void cache_track_writer::write_header_block(bool restart)
{
	cache_audio_header_bytes bytes;
	if (ret_t ret = serialize_cache_audio_header(header_, bytes)) {
		// Recording the failure keeps payload blocks from being written behind a missing header.
		state_->failure = ret;
		QARN_LOG_FAILURE(ret, LOG_ENGINE, log_severity::ERROR);
		return;
	}
	write_block(0, std::vector<uint8_t>(bytes.begin(), bytes.end()), restart);
}

void cache_track_writer::set_payload_size(int64_t size)
{
	if (header_.payload_size == size)
		return;
	header_.payload_size = size;
	write_header();
}

void cache_track_writer::append(std::span<const uint8_t> bytes)
{
	while (!bytes.empty()) {
		const size_t n = std::min(bytes.size(), BLOCK_SIZE - block_.size());
		block_.insert(block_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
		bytes = bytes.subspan(n);
		if (block_.size() < BLOCK_SIZE)
			break;
		std::vector<uint8_t> full;
		full.reserve(BLOCK_SIZE);
		// The swap also hands block_ the fresh reserved buffer for the next round.
		std::swap(full, block_);
		const int64_t offset = block_offset_;
		block_offset_ += BLOCK_SIZE;
		// The cipher counts from the start of the payload, so the header block is added only to
		// the write position.
		cipher_.apply(header_.nonce, offset, full);
		write_block(BLOCK_SIZE + offset, std::move(full));
	}
}

void cache_track_writer::finish()
{
	// Empty when the audio ended exactly on a block boundary, or on a repeated call.
	if (block_.empty())
		return;
	std::vector<uint8_t> last;
	std::swap(last, block_);
	const int64_t offset = block_offset_;
	block_offset_ += static_cast<int64_t>(last.size());
	cipher_.apply(header_.nonce, offset, last);
	write_block(BLOCK_SIZE + offset, std::move(last));
}

void cache_track_writer::write_block(int64_t resource_offset, std::vector<uint8_t> bytes, bool restart)
{
	if (state_->failure || resource_offset > INT32_MAX)
		return;
	// The completion holds the buffer too, so the pointer passed to the cache stays valid until
	// the completion is destroyed.
	auto buffer = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
	++state_->in_flight;
	// The flag goes into a copy, so it does not stick to later writes.
	track_entry entry = entry_;
	entry.restart = restart;
	cache_.diskcache_write_cache(
		entry, BLOCK_SIZE, total_size(), static_cast<int32_t>(resource_offset), buffer->data(),
		static_cast<int32_t>(buffer->size()),
		[state = state_, buffer, track = std::string(entry_.track_id.view())](const ret_t &result, int32_t) {
			// Works through the captured state, never the writer, which may be gone by now.
			--state->in_flight;
			if (result && !state->failure) {
				state->failure = result;
				QARN_LOG(LOG_ENGINE, log_severity::WARN)
					.append_cstr("Caching of track '")
					.append_string(track)
					.append_cstr("' stopped, it plays on from the network: ")
					.append_ret(result);
			}
			// A copy: the owner may let go of the writer from inside.
			if (std::function<void()> on_written = state->on_written)
				on_written();
		});
}

} // namespace qarn
