#pragma once

// The download of a track's audio from the content service: one GET of
// "/v1/tracks/<id>?quality=<bitrate>&usage=<stream|cache>" on the content
// host with the player's bearer token, following the service's redirect to
// the audio host, which gets no token. The body streams to a sink that takes
// bytes at its own pace: bytes it has not taken yet stay with the request,
// which reads no further meanwhile.

#include "qarn/engine_fetch/token_gate.h"
#include "qarn/request/request.h"
#include "qarn/request/request_handle.h"
#include "qarn/track/content_type.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qarn {

class qarn_deadline_timer;

// Which copy the content service hands out.
enum class track_usage : int32_t {
	STREAM = 0,
	CACHE = 1,
};

// "stream" or "cache".
const char *track_usage_name(track_usage usage) noexcept;

// The path and query of a track's audio, the id and quality percent-encoded.
std::string track_audio_path(std::string_view track_id, std::string_view quality, track_usage usage);

struct track_fetch_params {
	// The content service's base URL (get_host_url of HOST_CONTENT): an
	// https origin without a trailing slash.
	std::string content_url;
	std::string track_id;
	// The bitrate name of the "bitrate" setting.
	std::string quality;
	track_usage usage = track_usage::STREAM;
	// The first byte wanted: a download resumed after the stored blocks.
	int32_t offset = 0;
	// Longest silence of the server before the download fails.
	duration_ns timeout = 30 * NS_PER_SEC;
	// Holds the download while sign-in has not brought its token; not
	// owned, outlives the fetch; null sends at once.
	track_token_gate *token_gate = nullptr;
};

// What the reply tells of the audio, known before its first byte.
struct track_reply {
	// From the reply's Content-Type (parameters dropped); OTHER for a type
	// that is not audio the player knows.
	content_type_t content_type = content_type_t::UNKNOWN;
	std::string mime;
	// Kept for the update checks; empty when the reply has none.
	std::string etag;
	// The whole track's size in bytes, -1 when the reply does not tell it.
	int64_t total_size = -1;
	// The first byte delivered: the asked offset.
	int32_t offset = 0;
};

// Receives one download. Every call comes from the loop the request runs on.
class track_fetch_sink {
public:
	virtual ~track_fetch_sink() = default;

	// Once, before the first byte.
	virtual void on_track_reply(const track_reply &reply) = 0;
	// The next bytes in order. consume (result, n) must be called exactly
	// once, at once or later from the same loop: n bytes were taken (the
	// rest is offered again), a failure ends the download. data stays valid
	// until then.
	virtual void on_track_data(std::span<const uint8_t> data, request_consume_fn consume) = 0;
	// Once, at the end: success after the last byte was taken, else why the
	// download failed (FAIL_NOT_FOUND for 404, T_FAIL_UNAVAILABLE_LEGAL_REASONS
	// for 451, FAIL_TIMEOUT for a stalled server, ...).
	virtual void on_track_done(ret_t result) = 0;
};

// One running download; the sink must outlive it. Dropping the fetch, also
// from inside the sink's calls, cancels the download without calling the
// sink again.
class track_fetch : public std::enable_shared_from_this<track_fetch> {
public:
	// Starts the download on a handle of creator, once the token gate lets
	// it; a refusal before anything was sent still reaches the sink through
	// on_track_done.
	static std::shared_ptr<track_fetch> start(const request_creator &creator, track_fetch_params params,
						  track_fetch_sink &sink);

	~track_fetch();
	track_fetch(const track_fetch &) = delete;
	track_fetch &operator=(const track_fetch &) = delete;

	// Ends the download: the sink's on_track_done gets the reason. Also
	// allowed from inside the sink's calls.
	void cancel(ret_t reason);

	bool is_done() const noexcept { return done_; }
	const request_ptr &request() const noexcept { return request_; }

private:
	track_fetch(track_fetch_params params, track_fetch_sink &sink);

	void send(const request_creator &creator);
	// Looks for the token again a poll later.
	void wait_for_token(request_creator creator);
	void on_data(const char *data, size_t size, request_consume_fn consume);
	void deliver(const char *data, size_t size, request_consume_fn consume);
	[[nodiscard]] ret_t take_reply();
	void finish(ret_t result);

	const track_fetch_params params_;
	track_fetch_sink &sink_;
	request_ptr request_;
	request_handle_ptr handle_;
	// Armed while the token gate holds the download.
	std::shared_ptr<qarn_deadline_timer> token_wait_;
	bool reply_seen_ = false;
	// Bytes before the asked offset, from a server that sent the whole track.
	int64_t skip_ = 0;
	bool done_ = false;
	// The request layer is inside a call of this fetch: ending the request
	// from there would pull the connection from under its parser, so a
	// cancel then ends it through the open offer instead.
	bool in_request_call_ = false;
	ret_t cancel_reason_;
};

} // namespace qarn
