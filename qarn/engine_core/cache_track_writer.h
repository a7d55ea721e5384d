#pragma once

#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/engine/cache_audio_header.h"
#include "qarn/engine/cache_cipher.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qarn {

// Whether a download continues the file that a cached start is of: the same
// size where both tell one, and the same entity tag where the start kept
// one (starts from before the tag resume by their size alone).
bool continues_cached_start(const diskcache_header &cached, int64_t total_size, std::string_view etag);

// Writes one track into its cache resource as it downloads: the readable
// header first, then the payload encrypted in whole 4096-byte blocks at
// their aligned offsets, so a cut download leaves blocks a later play can
// read and resume after. The first failed write (a full disk) ends the
// writing for good; the track itself goes on from the network.
class cache_track_writer {
public:
	static constexpr int32_t BLOCK_SIZE = 4096;

	// payload_offset: where the payload continues, a multiple of the block
	// size. on_written runs after each write's completion (may be empty).
	cache_track_writer(qarn_diskcache_callbacks &cache, track_entry entry, const cache_cipher &cipher,
			   diskcache_header header, int64_t payload_offset, std::function<void()> on_written = {});
	~cache_track_writer();
	cache_track_writer(const cache_track_writer &) = delete;
	cache_track_writer &operator=(const cache_track_writer &) = delete;

	// Writes the header block (again, after the payload size became known).
	void write_header();
	// Writes the header block of a new download (a new nonce): the disk
	// cache drops every block the resource held before, so none of the old
	// content can count as stored under the new header.
	void start_over();
	void set_payload_size(int64_t size);
	const diskcache_header &header() const noexcept { return header_; }
	// The next payload bytes in order.
	void append(std::span<const uint8_t> bytes);
	// The payload is complete: writes its last, shorter block.
	void finish();

	// The disk cache's failure that stopped the writing, if any.
	const ret_t &failure() const noexcept { return state_->failure; }
	int32_t writes_in_flight() const noexcept { return state_->in_flight; }
	int64_t payload_written() const noexcept { return block_offset_ + static_cast<int64_t>(block_.size()); }

private:
	struct shared_state {
		ret_t failure;
		int32_t in_flight = 0;
		std::function<void()> on_written;
	};

	void write_header_block(bool restart);
	void write_block(int64_t resource_offset, std::vector<uint8_t> bytes, bool restart = false);
	int32_t total_size() const noexcept;

	qarn_diskcache_callbacks &cache_;
	const track_entry entry_;
	const cache_cipher &cipher_;
	diskcache_header header_;
	// Payload offset of block_'s first byte.
	int64_t block_offset_;
	std::vector<uint8_t> block_;
	// Completions may outlive the writer.
	std::shared_ptr<shared_state> state_;
};

} // namespace qarn
