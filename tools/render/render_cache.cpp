/*
 * Copies track files into the disk cache one after the other, driven by write completions instead
 * of a blocking loop. write_next opens a file and writes its header, feed hands over pieces, and
 * on_written decides whether to feed more, wait, close the entry or give up; the close callback
 * then starts the next track. init has to succeed first, as it makes the key id and the cipher.
 * start_writing keeps only the address of the track list, so the list must outlive the writing.
 */
#include "tools/render/render_cache.h"

#include "qarn/app.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/diskcache/resource_kinds.h"
#include "qarn/log/log.h"

namespace qarn::render {

namespace {

// The engine's part name of a whole track and its prefetch slot, which no
// one else holds before the engine runs.
constexpr const char *TRACK_ITEM_ID = "PART0000";
constexpr int32_t WRITE_SLOT = static_cast<int32_t>(resource_id::AUDIO_PREFETCH);
// A file goes into the cache a piece at a time, and only while few of its
// blocks wait for the disk: the host holds little of it at any moment,
// however long the track.
constexpr int64_t READ_BYTES = 64 * 1024;
constexpr int32_t MAX_WRITES_IN_FLIGHT = 32;

} // namespace

// Writing and lookup both build their entry here, so check_present asks for the same key that
// write_next stores under.
track_entry cache_entry_of(const std::string &track_id, const std::string &key_id, int32_t slot)
{
	track_entry out;
	out.resource_id = slot;
	out.track_id = qarn_track_id(track_id);
	out.resource_key = {resource_type::AUDIO_DATA, content_provider_id::KELVANE, bitrate_t::NORMAL, key_id};
	out.item_id = TRACK_ITEM_ID;
	out.content_type = content_type_t::OGG_VORBIS;
	return out;
}

loudness_info loudness_of(const track_file &track)
{
	loudness_info out;
	if (track.loudness)
		out.integrated_track = static_cast<float>(*track.loudness);
	return out;
}

ret_t render_cache::init(qarn_application &app, qarn_diskcache_interface *cache, const std::string &vendor_secret,
			 const std::string &device_id)
{
	app_ = &app;
	cache_ = cache;
	if (cache_ == nullptr)
		return QARN_RET(FAIL_MODULE, "No disk cache module");
	if (vendor_secret.empty())
		return QARN_RET(FAIL_PARAM, "No vendor secret: the cache is never written in the clear");
	if (ret_t r = cache_key_id_for(vendor_secret, device_id, key_id_))
		return r;
	if (ret_t r = cache_cipher::create(vendor_secret, device_id, key_id_, cipher_))
		return r;
	loudness_ = loudness_params(app.get_config());
	return {};
}

ret_t render_cache::start_writing(const std::vector<track_file> &tracks)
{
	if (!cipher_)
		return QARN_RET(FAIL_NOT_READY, "The render cache has no key");
	// From here on finish() gives the slot back, after success and failure alike.
	if (ret_t r = cache_->register_resource(WRITE_SLOT, &app_->get_loop()))
		return r;
	tracks_ = &tracks;
	next_ = 0;
	// An empty list or an unreadable first file ends the work inside this call. Such a failure
	// shows up in result(), not in the value returned here.
	write_next();
	return {};
}

void render_cache::write_next()
{
	if (next_ >= tracks_->size()) {
		finish({});
		return;
	}
	const track_file &track = (*tracks_)[next_];
	file_.reset(std::fopen(track.path.c_str(), "rb"));
	if (!file_) {
		finish(QARN_RET(FAIL_NOT_FOUND, "Track file '%s' cannot be read", track.path));
		return;
	}
	read_to_ = 0;
	diskcache_header header;
	header.encrypted = true;
	header.content_type = content_type_t::OGG_VORBIS;
	header.payload_size = track.size;
	header.gain = loudness_.gain_for(loudness_of(track));
	header.key_id = key_id_;
	header.track_id = track.id;
	// All tracks share one cipher, so each header gets a nonce of its own.
	if (ret_t r = make_cache_nonce(header.nonce)) {
		finish(r);
		return;
	}
	writer_ = std::make_unique<cache_track_writer>(*cache_, cache_entry_of(track.id, key_id_, WRITE_SLOT), *cipher_,
						       header, 0, [this] { on_written(); });
	closing_ = false;
	// A refused write completes inside the call: the writer is looked at
	// only once everything is handed over.
	queueing_ = true;
	writer_->write_header();
	queueing_ = false;
	// A header refused during the call above was ignored by on_written because of queueing_; feed
	// notices it through stopped() and reports it.
	feed();
}

void render_cache::feed()
{
	const track_file &track = (*tracks_)[next_];
	// A file of 150000 bytes goes over as pieces of 65536, 65536 and 18928 bytes, with the loop
	// pausing whenever too many writes are in flight.
	while (!stopped() && read_to_ < track.size && writer_->writes_in_flight() < MAX_WRITES_IN_FLIGHT) {
		piece_.resize(static_cast<size_t>(std::min<int64_t>(READ_BYTES, track.size - read_to_)));
		if (ret_t r = read_track_bytes(track, file_.get(), read_to_, piece_)) {
			read_failure_ = r;
			break;
		}
		read_to_ += static_cast<int64_t>(piece_.size());
		queueing_ = true;
		writer_->append(piece_);
		if (read_to_ == track.size)
			writer_->finish();
		queueing_ = false;
	}
	// Completions that came while queueing_ was set did nothing. Without this call, a file whose
	// last writes ended inside append or finish would never be closed.
	if (read_to_ == track.size || stopped())
		on_written();
}

bool render_cache::stopped() const
{
	return writer_->failure() || read_failure_;
}

void render_cache::on_written()
{
	// Ignores completions that come with no writer, in the middle of a hand-over, or once the
	// close has begun, which would otherwise be asked for twice.
	if (!writer_ || queueing_ || closing_)
		return;
	if (!stopped() && read_to_ < (*tracks_)[next_].size) {
		if (writer_->writes_in_flight() < MAX_WRITES_IN_FLIGHT)
			feed();
		return;
	}
	// Even after a failure the writer has to live until its last write has completed, so nothing
	// is torn down before then.
	if (writer_->writes_in_flight() > 0)
		return;
	file_.reset();
	if (read_failure_) {
		finish(read_failure_);
		return;
	}
	if (ret_t failed = writer_->failure()) {
		finish(ret_chain(failed, QARN_RET(FAIL_WRITE_FILE, "Track '%s' did not reach the cache",
						  (*tracks_)[next_].id)));
		return;
	}
	closing_ = true;
	cache_->diskcache_close(WRITE_SLOT, [this](const ret_t &closed) {
		// The next track reuses the same slot, so it starts only after this one is closed and its
		// writer is gone.
		writer_.reset();
		if (closed) {
			finish(ret_chain(closed, QARN_RET(FAIL_WRITE_FILE, "Track '%s' was not closed in the cache",
							  (*tracks_)[next_].id)));
			return;
		}
		++next_;
		write_next();
	});
}

void render_cache::finish(ret_t result)
{
	writer_.reset();
	file_.reset();
	(void)cache_->unregister_resource(WRITE_SLOT);
	result_ = std::move(result);
	done_ = true;
}

ret_t render_cache::check_present(const std::vector<track_file> &tracks)
{
	resource_listing_cache listing;
	for (const track_file &track : tracks) {
		// The lookup uses only the track id and resource key of the entry, so the slot need not be
		// registered here.
		const track_entry entry = cache_entry_of(track.id, key_id_, WRITE_SLOT);
		if (!cache_->has_resource_file(listing, entry.track_id, entry.resource_key, 0))
			return QARN_RET(FAIL_NOT_FOUND, "Track '%s' is not in the cache '%s'", track.id,
					cache_->get_full_diskcache_dir());
	}
	return {};
}

} // namespace qarn::render
