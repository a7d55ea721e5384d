/*
 * Finds how much of a track the cache already holds, then fetches the rest and reports one
 * outcome. Control runs through callbacks: the header read leads to a scan of the stored blocks or
 * straight to the download, whose reply creates the writer that the data callbacks then need.
 * Success takes two events, the end of the download and the completion of the last cache write,
 * and finish_if_written is tried after both. Once reported_ is set, late read completions and a
 * shutdown do nothing.
 */
#include "qarn/engine_core/prefetch_pipe.h"

#include "qarn/log/log.h"

#include <algorithm>

namespace qarn {

prefetch_pipe::prefetch_pipe(engine_callbacks &callbacks, const cache_cipher &cipher, prefetch_pipe_params params)
	: callbacks_(callbacks), cipher_(cipher), params_(std::move(params))
{
}

prefetch_pipe::~prefetch_pipe()
{
	*alive_ = false;
	// The fetch goes before the writer because its data callbacks use the writer.
	fetch_.reset();
	writer_.reset();
}

void prefetch_pipe::start()
{
	read_buffer_ = std::make_shared<std::vector<uint8_t>>(CACHE_AUDIO_HEADER_SIZE);
	// The lambda holds its own reference to the buffer, so the memory being read into outlives the
	// pipe or a replaced read_buffer_.
	callbacks_.diskcache_read_cache(params_.entry, cache_track_writer::BLOCK_SIZE, 0, read_buffer_->data(),
					cache_track_writer::BLOCK_SIZE,
					[this, alive = alive_, keep = read_buffer_](const ret_t &result, int32_t bytes) {
						if (*alive)
							on_header_read(result, bytes);
					});
}

void prefetch_pipe::on_header_read(const ret_t &result, int32_t bytes)
{
	// A shutdown may have reported while the read was under way; going on would start a download
	// after the outcome.
	if (reported_)
		return;
	diskcache_header header;
	// Only a start written under this key for this track, with its size
	// known, is worth going on from; anything else is written over.
	if (!result && bytes == cache_track_writer::BLOCK_SIZE && !parse_cache_audio_header(*read_buffer_, header) && cipher_.can_read(header) &&
	    header.encrypted && header.track_id == params_.entry.track_id.view() && header.payload_size >= 0) {
		cached_ = header;
		read_buffer_ = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(SCAN_SIZE));
		scan_cached();
		return;
	}
	start_download();
}

void prefetch_pipe::scan_cached()
{
	// resume_at_ counts payload bytes, so the header's block is added to get the position in the
	// cache file.
	callbacks_.diskcache_read_cache(params_.entry, cache_track_writer::BLOCK_SIZE,
					static_cast<int32_t>(cache_track_writer::BLOCK_SIZE + resume_at_),
					read_buffer_->data(), SCAN_SIZE,
					[this, alive = alive_, keep = read_buffer_](const ret_t &result, int32_t bytes) {
						if (*alive)
							on_scanned(result, bytes);
					});
}

void prefetch_pipe::on_scanned(const ret_t &result, int32_t bytes)
{
	if (reported_)
		return;
	// A failed read counts as nothing stored from here on, which keeps the blocks found by earlier
	// reads.
	bytes = result ? 0 : std::clamp(bytes, 0, SCAN_SIZE);
	// Tested before rounding down, since the last block of a complete payload may be a partial
	// one.
	if (resume_at_ + bytes >= cached_->payload_size) {
		// Already whole in the cache: nothing to download.
		report({}, cached_->payload_size);
		return;
	}
	// A full read says more may follow. If the first read fills all 16 blocks and the second
	// brings two and a half, the download resumes after block 18.
	if (bytes == SCAN_SIZE) {
		resume_at_ += bytes;
		scan_cached();
		return;
	}
	// Only whole stored blocks count; the download fills in from the
	// first one missing.
	resume_at_ += bytes / cache_track_writer::BLOCK_SIZE * cache_track_writer::BLOCK_SIZE;
	read_buffer_.reset();
	start_download();
}

void prefetch_pipe::start_download()
{
	read_buffer_.reset();
	track_fetch_params fetch;
	fetch.content_url = params_.content_url;
	fetch.track_id = std::string(params_.entry.track_id.view());
	fetch.quality = params_.quality;
	fetch.usage = track_usage::CACHE;
	fetch.offset = static_cast<int32_t>(resume_at_);
	fetch.token_gate = params_.token_gate;
	fetch_ = track_fetch::start(params_.creator, std::move(fetch), *this);
}

void prefetch_pipe::shut_down()
{
	if (reported_)
		return;
	fetch_.reset();
	report(QARN_RET(FAIL_SHUTTING_DOWN, "Prefetch of track '%s' ended by shutdown", params_.entry.track_id.c_str()),
	       -1);
}

void prefetch_pipe::on_track_reply(const track_reply &reply)
{
	if (is_blacklisted_content_type(reply.content_type) || reply.content_type == content_type_t::OTHER) {
		fetch_->cancel(QARN_RET(T_FAIL_DECODER_BLACKLISTED, "Track '%s' comes as %s, which is never played",
					params_.entry.track_id.c_str(), reply.mime));
		return;
	}
	etag_ = reply.etag;
	track_entry entry = params_.entry;
	entry.content_type = reply.content_type;
	// A valid header with no whole block after it leaves resume_at_ at 0, and the file is then
	// started anew.
	if (cached_ && resume_at_ > 0) {
		if (continues_cached_start(*cached_, reply.total_size, reply.etag)) {
			// The cached header is handed on unchanged, so the rest is written under the nonce of
			// the stored blocks.
			writer_ = std::make_unique<cache_track_writer>(callbacks_, entry, cipher_, *cached_, resume_at_,
								       [this] { on_written(); });
			return;
		}
		// The service has another file than the cached start of it: the
		// start is dropped, never joined to another file's rest, and the
		// next prefetch downloads the file whole.
		const ret_t other = QARN_RET(FAIL_BAD_DATA,
					     "Track '%s' is %lld bytes tagged '%s', its cached start says %lld tagged '%s'",
					     params_.entry.track_id.c_str(), static_cast<long long>(reply.total_size),
					     reply.etag, static_cast<long long>(cached_->payload_size), cached_->etag);
		if (ret_t ret = start_cache_file(reply, entry))
			fetch_->cancel(ret_chain(ret, ret_t(other)));
		else
			fetch_->cancel(other);
		return;
	}
	if (ret_t ret = start_cache_file(reply, entry))
		fetch_->cancel(ret);
}

ret_t prefetch_pipe::start_cache_file(const track_reply &reply, const track_entry &entry)
{
	diskcache_header header;
	header.encrypted = true;
	header.content_type = reply.content_type;
	header.payload_size = reply.total_size;
	header.gain = params_.settings.gain_for(params_.loudness);
	header.key_id = cipher_.key_id();
	header.track_id = std::string(params_.entry.track_id.view());
	header.etag = storable_etag(reply.etag);
	// Made before the writer, so a failure here leaves the cache file untouched.
	if (ret_t ret = make_cache_nonce(header.nonce))
		return ret;
	writer_ = std::make_unique<cache_track_writer>(callbacks_, entry, cipher_, header, 0, [this] { on_written(); });
	writer_->start_over();
	return {};
}

void prefetch_pipe::on_track_data(std::span<const uint8_t> data, request_consume_fn consume)
{
	if (writer_->failure()) {
		consume(writer_->failure(), 0);
		return;
	}
	writer_->append(data);
	// Keeping consume back is what slows the download: with 9 writes in flight the block stays
	// unacknowledged until on_written sees 4 or fewer, or a failure.
	if (writer_->writes_in_flight() > MAX_WRITES_IN_FLIGHT) {
		held_consume_ = std::move(consume);
		held_size_ = data.size();
		return;
	}
	consume(nullptr, data.size());
}

void prefetch_pipe::on_written()
{
	if (held_consume_ && (writer_->failure() || writer_->writes_in_flight() <= MAX_WRITES_IN_FLIGHT / 2)) {
		// Moved out and cleared before the call, so that a block held from inside consume is not
		// lost.
		request_consume_fn consume = std::move(held_consume_);
		held_consume_ = nullptr;
		if (writer_->failure())
			consume(writer_->failure(), 0);
		else
			consume(nullptr, held_size_);
		return;
	}
	finish_if_written();
}

void prefetch_pipe::on_track_done(ret_t result)
{
	if (params_.troubles != nullptr)
		params_.troubles->on_request_done(result);
	// A failed download may have no writer, so this returns before writer_ is used.
	if (result) {
		report(std::move(result), -1);
		return;
	}
	// Set before finish, so a write completing during that call already counts as the last.
	downloaded_ = true;
	writer_->finish();
	// Needed when no write is left whose completion would call it.
	finish_if_written();
}

void prefetch_pipe::finish_if_written()
{
	if (!downloaded_ || reported_ || !writer_ || writer_->writes_in_flight() > 0)
		return;
	if (ret_t failure = writer_->failure()) {
		report(failure, -1);
		return;
	}
	report({}, writer_->payload_written());
}

void prefetch_pipe::report(ret_t result, int64_t size)
{
	// Set before the callbacks, so anything they call back into sees the pipe as done.
	reported_ = true;
	writer_.reset();
	callbacks_.diskcache_close(params_.entry.resource_id, [](const ret_t &) {});
	// Reads result before it is moved below. The tag is empty on failure, and also when the track
	// was already whole, as no reply came.
	std::string etag = result ? std::string() : std::move(etag_);
	if (ret_t ret = callbacks_.prefetch_on_done(params_.entry.track_id, {std::move(result), size, std::move(etag)}))
		QARN_LOG_FAILURE(ret, LOG_ENGINE, log_severity::WARN);
}

} // namespace qarn
