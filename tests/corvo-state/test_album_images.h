#pragma once

// An album-image module whose reads and downloads the test completes, for the
// sequencing service's tests.
// Threads: the test's; a callback may be completed on any thread.

#include "qarn/album_image/fetch_album_image_interface.h"

#include <string>
#include <utility>
#include <vector>

namespace corvo_state::test {

class test_album_images final : public qarn::qarn_fetch_album_image_interface {
public:
	test_album_images() : qarn_fetch_album_image_interface(qarn::MODULE_FETCH_ALBUM_IMAGE, "fetch_album_image") {}

	void read_diskcache_album_image(const qarn::qarn_track_id &track, qarn::album_image_callback callback) override
	{
		reads.emplace_back(std::string(track.view()), std::move(callback));
	}
	void fetch_album_image_for_track_on_demand(const qarn::qarn_track_id &track, qarn::album_image_callback callback) override
	{
		on_demand.emplace_back(std::string(track.view()), std::move(callback));
	}
	qarn::ret_t fetch_album_image_for_track(const qarn::qarn_track_id &track) override
	{
		downloads.emplace_back(track.view());
		return {};
	}

	std::vector<std::pair<std::string, qarn::album_image_callback>> reads;
	std::vector<std::pair<std::string, qarn::album_image_callback>> on_demand;
	std::vector<std::string> downloads;
};

} // namespace corvo_state::test
