#pragma once

#include "qarn/collection/loudness_params.h"
#include "qarn/engine/cache_cipher.h"
#include "qarn/engine_core/cache_track_writer.h"
#include "qarn/engine_core/engine_callbacks.h"
#include "qarn/engine_core/request_troubles.h"
#include "qarn/engine_fetch/track_fetch.h"

#include <memory>
#include <optional>
#include <vector>

namespace qarn {

struct prefetch_pipe_params {
	track_entry entry;
	loudness_info loudness;
	loudness_params settings;
	request_creator creator;
	// Holds the download until sign-in has brought its token; may be null.
	track_token_gate *token_gate = nullptr;
	std::string content_url;
	std::string quality;
	// Where the download's outcome counts; not owned, may be null.
	request_troubles *troubles = nullptr;
};

// Downloads one whole track into the cache, encrypted, and reports the
// outcome once through prefetch_on_done: the size on success, else why
// (FAIL_NOT_FOUND, T_FAIL_UNAVAILABLE_LEGAL_REASONS, the disk cache's
// failure, FAIL_SHUTTING_DOWN, ...). A track whose start is already cached
// under the device's key goes on after its stored blocks.
class prefetch_pipe final : public track_fetch_sink {
public:
	// Writes wait on the disk beyond this many blocks in flight.
	static constexpr int32_t MAX_WRITES_IN_FLIGHT = 8;
	// Stored bytes looked at per read while finding where to resume.
	static constexpr int32_t SCAN_SIZE = 16 * cache_track_writer::BLOCK_SIZE;

	prefetch_pipe(engine_callbacks &callbacks, const cache_cipher &cipher, prefetch_pipe_params params);
	~prefetch_pipe() override;
	prefetch_pipe(const prefetch_pipe &) = delete;
	prefetch_pipe &operator=(const prefetch_pipe &) = delete;

	void start();
	// The outcome was reported.
	bool done() const noexcept { return reported_; }
	// Ends a running prefetch with FAIL_SHUTTING_DOWN.
	void shut_down();

	void on_track_reply(const track_reply &reply) override;
	void on_track_data(std::span<const uint8_t> data, request_consume_fn consume) override;
	void on_track_done(ret_t result) override;

private:
	void on_header_read(const ret_t &result, int32_t bytes);
	// Reads on through the stored blocks to find where the download resumes.
	void scan_cached();
	void on_scanned(const ret_t &result, int32_t bytes);
	void start_download();
	// A new cache file of the reply's download: its header with a new nonce,
	// and nothing the file held before.
	[[nodiscard]] ret_t start_cache_file(const track_reply &reply, const track_entry &entry);
	void on_written();
	void finish_if_written();
	void report(ret_t result, int64_t size);

	engine_callbacks &callbacks_;
	const cache_cipher &cipher_;
	prefetch_pipe_params params_;
	// The cached header of a track whose start is stored, and the payload
	// bytes found stored after it.
	std::optional<diskcache_header> cached_;
	int64_t resume_at_ = 0;
	std::shared_ptr<std::vector<uint8_t>> read_buffer_;
	// Completions of reads may come after the pipe is gone.
	std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
	std::shared_ptr<track_fetch> fetch_;
	std::unique_ptr<cache_track_writer> writer_;
	request_consume_fn held_consume_;
	size_t held_size_ = 0;
	bool downloaded_ = false;
	bool reported_ = false;
	// The service's entity tag of the file being downloaded.
	std::string etag_;
};

} // namespace qarn
