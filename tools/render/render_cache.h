#pragma once

// The render host's tracks in the encrypted disk cache: written through the
// cache writer of the engine's pipes, under the engine's prefetch slot and
// the device's cache key, so each file is exactly what a prefetched track
// leaves behind; or, offline, looked up there.

#include "qarn/collection/loudness_params.h"
#include "qarn/engine/cache_cipher.h"
#include "qarn/engine_core/cache_track_writer.h"
#include "tools/render/track_file.h"
#include "util/stdio_ptr.h"

#include <memory>
#include <string>
#include <vector>

namespace qarn {
class qarn_application;
class qarn_diskcache_interface;
} // namespace qarn

namespace qarn::render {

// The cache entry of a track as the engine names it.
track_entry cache_entry_of(const std::string &track_id, const std::string &key_id, int32_t slot);

// The loudness the player knows of a track file.
loudness_info loudness_of(const track_file &track);

class render_cache {
public:
	// FAIL_MODULE without the player's disk cache; FAIL_PARAM without a
	// vendor secret: no file is ever written in the clear.
	[[nodiscard]] ret_t init(qarn_application &app, qarn_diskcache_interface *cache, const std::string &vendor_secret,
				 const std::string &device_id);

	// Application loop: writes the tracks one after the other; done() once
	// the last file is closed. result() is the first failure.
	[[nodiscard]] ret_t start_writing(const std::vector<track_file> &tracks);
	bool done() const noexcept { return done_; }
	const ret_t &result() const noexcept { return result_; }

	// Application loop: FAIL_NOT_FOUND names the first track with no file.
	[[nodiscard]] ret_t check_present(const std::vector<track_file> &tracks);

	const std::string &key_id() const noexcept { return key_id_; }

private:
	void write_next();
	// Reads and hands over the current file's next pieces while the writes
	// in flight leave room.
	void feed();
	bool stopped() const;
	void on_written();
	void finish(ret_t result);

	qarn_application *app_ = nullptr;
	qarn_diskcache_interface *cache_ = nullptr;
	std::string key_id_;
	std::unique_ptr<cache_cipher> cipher_;
	loudness_params loudness_;
	const std::vector<track_file> *tracks_ = nullptr;
	size_t next_ = 0;
	stdio_ptr file_;
	// Bytes of the current file handed to the writer.
	int64_t read_to_ = 0;
	std::vector<uint8_t> piece_;
	ret_t read_failure_;
	std::unique_ptr<cache_track_writer> writer_;
	bool queueing_ = false;
	bool closing_ = false;
	bool done_ = false;
	ret_t result_;
};

} // namespace qarn::render
