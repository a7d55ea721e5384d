/*
 * Feeds one track to the stream buffer from two sources in turn. start reads the cache header; a
 * usable one begins a loop of read_cached and on_cached_read, which pauses when the buffer is full
 * and is taken up again by on_space. Where the cached bytes stop, or at once without them,
 * start_network opens a download at payload_offset_, the position both sources share and advance.
 * The download's reply decides whether a cache writer runs beside the buffer. The pipe finishes
 * with ended_ or failure_ set and the cache resource closed.
 */
#include "qarn/engine_core/stream_pipe.h"

#include "qarn/log/log.h"

namespace qarn {
namespace {

// The header fills the first block of a cache file, so payload byte n lies at file offset BLOCK +
// n.
constexpr int32_t BLOCK = cache_track_writer::BLOCK_SIZE;
// Cached blocks read at once.
constexpr int32_t READ_SIZE = 8 * BLOCK;

} // namespace

// gain_ is worked out from params_, since the argument has been moved from by then; params_ must
// stay declared before gain_.
stream_pipe::stream_pipe(engine_callbacks &callbacks, stream_buffer &buffer, stream_pipe_params params)
	: callbacks_(callbacks), buffer_(buffer), params_(std::move(params)),
	  gain_(params_.settings.gain_for(params_.loudness))
{
}

stream_pipe::~stream_pipe()
{
	fetch_.reset();
	close_resource();
}

// Takes effect once however often it is called, as both the ends of the track and the destructor
// come here. The writer goes first because it writes to the resource being closed.
void stream_pipe::close_resource()
{
	if (closed_)
		return;
	closed_ = true;
	writer_.reset();
	callbacks_.diskcache_close(params_.entry.resource_id, [](const ret_t &) {});
}

void stream_pipe::start()
{
	if (!params_.cipher) {
		start_network();
		return;
	}
	read_buffer_ = std::make_shared<std::vector<uint8_t>>(CACHE_AUDIO_HEADER_SIZE);
	reading_ = true;
	// The callback holds the buffer, so the read has memory to write to even if the pipe is gone,
	// but only a weak pointer to the pipe. The pipe must therefore be owned by a shared_ptr before
	// start.
	callbacks_.diskcache_read_cache(params_.entry, BLOCK, 0, read_buffer_->data(), BLOCK,
					[weak = weak_from_this(), keep = read_buffer_](const ret_t &result, int32_t bytes) {
						if (auto self = weak.lock())
							self->on_header_read(result, bytes);
					});
}

void stream_pipe::on_header_read(const ret_t &result, int32_t bytes)
{
	reading_ = false;
	diskcache_header header;
	// A file of another key, another track or a damaged header is as good
	// as absent: it is downloaded again over it, never played as noise.
	if (!result && bytes == BLOCK && !parse_cache_audio_header(*read_buffer_, header) &&
	    params_.cipher->can_read(header) && header.encrypted && header.track_id == params_.entry.track_id.view()) {
		cached_ = header;
		content_type_ = header.content_type;
		read_cached();
		return;
	}
	start_network();
}

void stream_pipe::read_cached()
{
	if (reading_ || network_ || ended_)
		return;
	const int64_t payload = cached_->payload_size;
	if (payload >= 0 && payload_offset_ >= payload) {
		ended_ = true;
		close_resource();
		return;
	}
	// Whole blocks only, so payload_offset_ stays on a block boundary: room for two and a half
	// blocks reads two. With less than one block free, on_space tries again.
	const int32_t room = static_cast<int32_t>(buffer_.free_space() / BLOCK * BLOCK);
	if (room == 0)
		return;
	const int32_t size = std::min(room, READ_SIZE);
	read_buffer_ = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
	reading_ = true;
	callbacks_.diskcache_read_cache(params_.entry, BLOCK, static_cast<int32_t>(BLOCK + payload_offset_),
					read_buffer_->data(), size,
					[weak = weak_from_this(), keep = read_buffer_](const ret_t &result, int32_t bytes) {
						if (auto self = weak.lock())
							self->on_cached_read(result, bytes);
					});
}

void stream_pipe::on_cached_read(const ret_t &result, int32_t bytes)
{
	reading_ = false;
	const int32_t asked = static_cast<int32_t>(read_buffer_->size());
	if (result) {
		QARN_LOG(LOG_ENGINE, log_severity::WARN)
			.append_cstr("Reading cached track '")
			.append_string(std::string(params_.entry.track_id.view()))
			.append_cstr("' failed, it streams on: ")
			.append_ret(result);
		bytes = 0;
	}
	bytes = std::clamp(bytes, 0, asked);
	if (bytes > 0) {
		const std::span<uint8_t> data{read_buffer_->data(), static_cast<size_t>(bytes)};
		// The cipher is given the offset of the first byte, so this comes before payload_offset_
		// moves on.
		params_.cipher->apply(cached_->nonce, payload_offset_, data);
		buffer_.push(data.data(), data.size());
		payload_offset_ += bytes;
	}
	// Tested before the short read below, because the last read can be short too: with 2.5 blocks
	// left and 8 asked for, the 2.5 that arrive end the track without a download.
	const bool complete = cached_->payload_size >= 0 && payload_offset_ >= cached_->payload_size;
	if (complete) {
		ended_ = true;
		close_resource();
		return;
	}
	// A block that is not stored yet: the rest comes from the network,
	// and only a resume at a block boundary may go on writing the file.
	if (bytes < asked || result) {
		start_network();
		return;
	}
	read_cached();
}

void stream_pipe::start_network()
{
	// Never cleared again: from here on read_cached and on_space leave the cache alone.
	network_ = true;
	if (params_.fail_download) {
		failure_ = QARN_RET(FAIL_REQUEST, "Stream of track '%s' failed on request", params_.entry.track_id.c_str());
		close_resource();
		return;
	}
	track_fetch_params fetch;
	fetch.content_url = params_.content_url;
	fetch.track_id = std::string(params_.entry.track_id.view());
	fetch.quality = params_.quality;
	fetch.usage = track_usage::STREAM;
	fetch.offset = static_cast<int32_t>(payload_offset_);
	fetch.timeout = params_.timeout;
	fetch.token_gate = params_.token_gate;
	fetch_ = track_fetch::start(params_.creator, std::move(fetch), *this);
}

void stream_pipe::on_track_reply(const track_reply &reply)
{
	http_started_ = true;
	etag_ = reply.etag;
	if (cached_ && !continues_cached_start(*cached_, reply.total_size, reply.etag)) {
		// The service has another file than the cached start of it: the
		// start is dropped, so no later play joins it to this file's rest.
		const ret_t other = QARN_RET(FAIL_BAD_DATA,
					     "Track '%s' is %lld bytes tagged '%s', its cached start says %lld tagged '%s'",
					     params_.entry.track_id.c_str(), static_cast<long long>(reply.total_size),
					     reply.etag, static_cast<long long>(cached_->payload_size), cached_->etag);
		cached_.reset();
		if (payload_offset_ > 0) {
			// What was played came from the other file: this play cannot go on.
			start_cache_file(reply, content_type_.value_or(reply.content_type));
			fetch_->cancel(other);
			return;
		}
		QARN_LOG_FAILURE(other, LOG_ENGINE, log_severity::NOTICE);
		content_type_.reset();
	}
	if (!content_type_)
		content_type_ = reply.content_type;
	// Content that is never played is not worth the disk.
	if (!params_.cipher || payload_offset_ % BLOCK != 0 || is_blacklisted_content_type(*content_type_) ||
	    *content_type_ == content_type_t::OTHER)
		return;
	if (cached_) {
		track_entry entry = params_.entry;
		entry.content_type = *content_type_;
		writer_ = std::make_unique<cache_track_writer>(callbacks_, entry, *params_.cipher, *cached_, payload_offset_);
		writer_->set_payload_size(reply.total_size);
		return;
	}
	start_cache_file(reply, *content_type_);
}

void stream_pipe::start_cache_file(const track_reply &reply, content_type_t content_type)
{
	track_entry entry = params_.entry;
	entry.content_type = content_type;
	diskcache_header header;
	header.encrypted = true;
	header.content_type = content_type;
	header.payload_size = reply.total_size;
	header.gain = gain_;
	header.key_id = params_.cipher->key_id();
	header.track_id = std::string(params_.entry.track_id.view());
	header.etag = storable_etag(reply.etag);
	// Without a nonce no writer is made, and the track plays on uncached.
	if (ret_t ret = make_cache_nonce(header.nonce)) {
		QARN_LOG_FAILURE(ret, LOG_ENGINE, log_severity::ERROR);
		return;
	}
	writer_ = std::make_unique<cache_track_writer>(callbacks_, entry, *params_.cipher, header, 0);
	writer_->start_over();
}

void stream_pipe::on_track_data(std::span<const uint8_t> data, request_consume_fn consume)
{
	// The span is kept, not a copy of its bytes: it has to stay valid until consume is called.
	offer_ = data;
	offer_taken_ = 0;
	offer_consume_ = std::move(consume);
	take_offer();
}

// Moves what fits and calls consume only once the whole offer is taken. An offer of 10000 bytes
// with 6000 free pushes 6000 and waits; on_space later pushes the other 4000, and consume gets
// 10000.
void stream_pipe::take_offer()
{
	if (!offer_consume_)
		return;
	const size_t n = buffer_.push(offer_.data() + offer_taken_, offer_.size() - offer_taken_);
	if (writer_ && n > 0)
		writer_->append(offer_.subspan(offer_taken_, n));
	offer_taken_ += n;
	payload_offset_ += static_cast<int64_t>(n);
	if (offer_taken_ < offer_.size())
		return;
	// The download may offer again from inside consume.
	request_consume_fn consume = std::move(offer_consume_);
	offer_consume_ = nullptr;
	offer_ = {};
	consume(nullptr, offer_taken_);
}

void stream_pipe::on_space()
{
	take_offer();
	if (cached_ && !network_)
		read_cached();
}

void stream_pipe::on_track_done(ret_t result)
{
	if (params_.troubles != nullptr)
		params_.troubles->on_request_done(result);
	if (result) {
		failure_ = std::move(result);
	} else {
		ended_ = true;
		// finish has to come before close_resource, which destroys the writer.
		if (writer_)
			writer_->finish();
	}
	close_resource();
}

} // namespace qarn
