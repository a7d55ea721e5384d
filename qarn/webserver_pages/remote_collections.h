#pragma once

// Playlists of the back end that the player has not loaded, fetched page by
// page on demand for the remote collection page and its queue command. Only
// the most recently asked ones are kept, so ids from outside cannot grow
// the store without bound. Application thread; owned by a shared pointer,
// since a query's completion may outlive its asker.

#include "qarn/graphql/graphql_client.h"

#include "util/nlohmann_json.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace qarn {

class qarn_queue_track_interface;
class qarn_soundzone_interface;

struct remote_collection_peers {
	qarn_graphql_client_context graphql;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_queue_track_interface *queue = nullptr;
};

class remote_collection_store : public std::enable_shared_from_this<remote_collection_store> {
public:
	static constexpr size_t MAX_COLLECTIONS = 8;
	static constexpr int32_t PAGE_SIZE = 100;
	static constexpr int32_t IMAGE_SIZE = 800;

	explicit remote_collection_store(remote_collection_peers peers) : peers_(peers) {}

	// Success when a fetch was started or nothing is to fetch;
	// FAIL_NOT_READY without the zone's country.
	[[nodiscard]] ret_t fetch_remote_collection(const std::string &id);
	[[nodiscard]] ret_t queue_remote_collection(const std::string &id, bool immediate);
	// The page body of the collection; starts its fetch when none is held.
	void render(std::string &out, const std::string &id, const std::string &music_admin);

	// For the tests and the views: whether an entry is held, and its reply
	// (null while its first page is under way).
	bool holds(const std::string &id) const { return find(id) != nullptr; }
	const nlohmann::json *reply(const std::string &id) const;
	size_t size() const noexcept { return entries_.size(); }

private:
	struct entry {
		std::string id;
		// Empty until the first page came.
		std::optional<nlohmann::json> reply;
		bool fetching = false;
		// Tells a late reply of an evicted entry from one of its successor.
		uint64_t serial = 0;
	};

	const entry *find(const std::string &id) const;
	// Moves the entry to the front, as the most recently asked.
	entry *touch(const std::string &id);
	entry &insert(const std::string &id);
	void on_page(const std::string &id, uint64_t serial, nlohmann::json data);
	void on_failure(const std::string &id, uint64_t serial);

	const remote_collection_peers peers_;
	// Most recently asked first.
	std::list<entry> entries_;
	uint64_t next_serial_ = 1;
};

} // namespace qarn
