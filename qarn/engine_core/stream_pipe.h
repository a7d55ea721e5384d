#pragma once

#include "qarn/collection/loudness_params.h"
#include "qarn/engine/cache_cipher.h"
#include "qarn/engine/circ_buf_marked_fixed.h"
#include "qarn/engine_core/cache_track_writer.h"
#include "qarn/engine_core/engine_callbacks.h"
#include "qarn/engine_core/request_troubles.h"
#include "qarn/engine_fetch/track_fetch.h"

#include <memory>
#include <optional>
#include <vector>

namespace qarn {

// The engine's stream buffer: the track's bytes ahead of the decoder.
inline constexpr size_t STREAM_BUFFER_SIZE = 131072;
using stream_buffer = circ_buf_marked_fixed<uint8_t, STREAM_BUFFER_SIZE>;

struct stream_pipe_params {
	// The cache resource of the track (slot, id, rendition, item).
	track_entry entry;
	loudness_info loudness;
	loudness_params settings;
	// Null without a cache key: the track streams and nothing is cached.
	const cache_cipher *cipher = nullptr;
	request_creator creator;
	// Holds the download until sign-in has brought its token; may be null.
	track_token_gate *token_gate = nullptr;
	std::string content_url;
	std::string quality;
	duration_ns timeout = 30 * NS_PER_SEC;
	// The fault operation's stream error: the download fails at once.
	bool fail_download = false;
	// Where the download's outcome counts; not owned, may be null.
	request_troubles *troubles = nullptr;
};

// Brings one track's bytes into the stream buffer: the cached blocks first,
// decrypted, then the rest from the content service, which is written to
// the cache as it passes. Lives on the playback loop; the engine polls it.
class stream_pipe final : public track_fetch_sink, public std::enable_shared_from_this<stream_pipe> {
public:
	stream_pipe(engine_callbacks &callbacks, stream_buffer &buffer, stream_pipe_params params);
	~stream_pipe() override;
	stream_pipe(const stream_pipe &) = delete;
	stream_pipe &operator=(const stream_pipe &) = delete;

	void start();
	// The engine took bytes out of the buffer.
	void on_space();

	// The pipe header's gain: what the track gain node applies.
	float gain() const noexcept { return gain_; }
	// Known from the cached header or the reply, before the first byte.
	std::optional<content_type_t> content_type() const noexcept { return content_type_; }
	// Every byte of the track is in the buffer (or was taken from it).
	bool ended() const noexcept { return ended_; }
	// Why the bytes stopped coming; the buffered ones still play.
	const ret_t &failure() const noexcept { return failure_; }
	// The network is used: true once, for the engine's notification.
	bool take_http_started() noexcept { return std::exchange(http_started_, false); }
	bool from_network() const noexcept { return network_; }
	const std::string &etag() const noexcept { return etag_; }

	void on_track_reply(const track_reply &reply) override;
	void on_track_data(std::span<const uint8_t> data, request_consume_fn consume) override;
	void on_track_done(ret_t result) override;

private:
	void on_header_read(const ret_t &result, int32_t bytes);
	void read_cached();
	void on_cached_read(const ret_t &result, int32_t bytes);
	void start_network();
	// A new cache file of the reply's download: its header with a new nonce,
	// and nothing the file held before.
	void start_cache_file(const track_reply &reply, content_type_t content_type);
	void take_offer();
	void close_resource();

	engine_callbacks &callbacks_;
	stream_buffer &buffer_;
	stream_pipe_params params_;
	const float gain_;
	std::optional<content_type_t> content_type_;
	// The cached header when the cache holds a readable start of the track.
	std::optional<diskcache_header> cached_;
	// Payload bytes delivered so far.
	int64_t payload_offset_ = 0;
	std::shared_ptr<std::vector<uint8_t>> read_buffer_;
	bool reading_ = false;
	bool network_ = false;
	bool http_started_ = false;
	bool ended_ = false;
	bool closed_ = false;
	ret_t failure_;
	std::string etag_;
	std::shared_ptr<track_fetch> fetch_;
	std::unique_ptr<cache_track_writer> writer_;
	// The download's offer not yet taken whole.
	std::span<const uint8_t> offer_;
	size_t offer_taken_ = 0;
	request_consume_fn offer_consume_;
};

} // namespace qarn
