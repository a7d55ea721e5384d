#pragma once

// Library browsing for the host: one page at a time of the sound zone's
// account's playlists and schedules, fetched on the application loop while
// the host polls, and the choice of one of them to play from.
// Threads: fetch_library, get_status, consume_library_result and reset on
// any thread; set_play_from on any thread but the application loop's. The
// fetch and its replies run on the application loop; one mutex guards the
// fetch state and is never held across the query or the blocking call.

#include "qarn/graphql/graphql_client.h"
#include "util/ret_value.h"
#include "vantrelapi/managers/call_gate.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvo_state {
class sequencing_service;
} // namespace corvo_state

namespace qarn {
class qarn_application;
class qarn_soundzone_interface;

// The host's vantrel_library_status and vantrel_music_source_type, by value.
enum class library_status : int32_t { IDLE = 0, PENDING = 1, DONE = 2, FAILED = 3 };
enum class music_source_type : int32_t { PLAYLIST = 0, SCHEDULE = 1 };

// What the manager works through; soundzone may be null (no account, no
// market: the back end then refuses the query).
struct vantrel_library_manager_peers {
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_graphql_client_context graphql;
	// Where set_play_from waits; null: a gate of its own.
	std::shared_ptr<call_gate> gate;
};

} // namespace qarn

// The host's opaque page and item. Every text is present (an absent image
// is an empty text); the page owns its items.
struct vantrel_music_source {
	std::string id;
	std::string name;
	int32_t type = 0;
	std::string image_url;
};

struct vantrel_library_result {
	std::vector<vantrel_music_source> items;
	bool has_more = false;
};

namespace qarn {

class vantrel_library_manager {
public:
	static constexpr int64_t TIMEOUT_MS = 15000;

	vantrel_library_manager(qarn_application *app, vantrel_library_manager_peers peers,
				std::shared_ptr<corvo_state::sequencing_service> sequencing);
	~vantrel_library_manager();
	vantrel_library_manager(const vantrel_library_manager &) = delete;
	vantrel_library_manager &operator=(const vantrel_library_manager &) = delete;

	// Starts the next page's fetch and returns at once; refused while one
	// runs or while a finished one waits to be consumed.
	[[nodiscard]] ret_t fetch_library(int32_t page_size);
	library_status get_status();
	// *out receives the finished page (the caller's from now on) or null.
	// A null out is refused with FAIL_PARAM and changes nothing.
	[[nodiscard]] ret_t consume_library_result(vantrel_library_result **out);
	// Forgets the running fetch (its reply, data or failure, is ignored)
	// and the waiting page; the next fetch asks for the first pages.
	void reset();
	// Blocks up to TIMEOUT_MS. A null id is refused with FAIL_PARAM.
	[[nodiscard]] ret_t set_play_from(const char *source_id, int32_t source_type, bool immediate);

	// The shared state the fetch jobs and replies hold weakly, so that one
	// arriving after the manager is gone does nothing.
	struct core;

private:
	const std::shared_ptr<core> core_;
};

} // namespace qarn
