#pragma once

// The account's schedules and playlists as the back end lists them, fetched
// page by page, and their preload into the device's channel store. The
// preload loads one record a second from a timer of the application loop,
// so the loop never sleeps for it. Application thread; owned by a shared
// pointer, since a query's completion or a timer may outlive its asker.

#include "qarn/graphql/graphql_client.h"
#include "qarn/graphql/music_library.h"
#include "util/clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_channel_store_interface;
class qarn_deadline_timer;
class qarn_soundzone_interface;

struct remote_channel {
	std::string id;
	std::string name;
	// "collection" or "schedule".
	std::string type;
	// A playlist's presentAs; empty for a schedule.
	std::string presentation;
};

// Runs fn once after delay on the application loop.
using run_after_fn = std::function<void(duration_ns delay, std::function<void()> fn)>;

struct remote_channel_peers {
	qarn_application *app = nullptr;
	qarn_graphql_client_context graphql;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_channel_store_interface *channels = nullptr;
	// Else a timer of the application loop.
	run_after_fn run_after;
};

class remote_channel_list : public std::enable_shared_from_this<remote_channel_list> {
public:
	static constexpr int32_t PAGE_SIZE = 100;
	static constexpr size_t MAX_PRELOAD = 100;
	static constexpr duration_ns PRELOAD_SPACING = NS_PER_SEC;
	// Pages of one fetch, far above any account: a back end that pages on
	// and on would otherwise be asked without end.
	static constexpr int32_t MAX_PAGES = 100;

	explicit remote_channel_list(remote_channel_peers peers);
	~remote_channel_list();

	// Empties the list and fetches it anew.
	[[nodiscard]] ret_t fetch_remote_channel_list();
	// One page; a negative page size leaves that kind out.
	[[nodiscard]] ret_t fetch_remote_channel_list_page(int32_t playlists_first, const std::string &playlists_after, int32_t schedules_first,
				       const std::string &schedules_after);
	// Loads the first records into the channel store, one a second; a
	// preload asked while one runs replaces what was still to come.
	[[nodiscard]] ret_t preload_remote_channel_list();

	const std::vector<remote_channel> &records() const noexcept { return records_; }
	size_t pending_preloads() const noexcept { return pending_.size(); }

	// One record's load into the store.
	[[nodiscard]] ret_t preload_one(const remote_channel &record);
	// A fetched page's records, its playlists first; asks for the next page
	// when the reply says there is one with a new cursor, MAX_PAGES at most.
	void take_page(const qarn_music_library &library);

private:
	void preload_next();

	const remote_channel_peers peers_;
	std::vector<remote_channel> records_;
	std::deque<remote_channel> pending_;
	bool preloading_ = false;
	int32_t pages_taken_ = 0;
	std::string playlists_cursor_;
	std::string schedules_cursor_;
	std::shared_ptr<qarn_deadline_timer> timer_;
};

} // namespace qarn
