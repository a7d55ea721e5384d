#pragma once

#include "qarn/collection_db/collection_interface.h"
#include "qarn/collection_db/collection_peers.h"
#include "qarn/collection_db/fetch_collection_interface.h"
#include "qarn/graphql/api_graphql_client.h"
#include "qarn/qarn_task_manager.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class collection_fetch_queue;
class loaded_collections;
class qarn_collection;
struct collection_file_contents;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_track_db_interface;

// Outcomes of a catalogue fetch run that are the network's or the back
// end's passing state: they neither back the task off as failures nor raise
// its error.
inline constexpr std::array<ret_code_t, 16> fetch_dropped_codes{
	FAIL_BEING_FETCHED, FAIL_UNAVAILABLE,	    FAIL_MISS_DATA,	      FAIL_CONNECT,
	FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST,	    DNS_ERROR,		      FAIL_TIMEOUT,
	FAIL_SOCKET_ERROR,  FAIL_END_OF_FILE,	    FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL,
	FAIL_SHUTTING_DOWN, T_FAIL_SERVER_ERROR,    T_FAIL_TOO_MANY_REQUESTS, FAIL_NOT_READY,
};

using collection_fetcher_factory = std::function<std::shared_ptr<qarn_fetch_collection_interface>(
	const collection_peers &peers, std::shared_ptr<qarn_collection> collection)>;

// One playlist or station of the catalogue: its header, its track list (in
// memory only while loaded, on disk in its track file) and its statistics.
// Application loop only.
class qarn_collection final : public qarn_collection_interface,
			      public std::enable_shared_from_this<qarn_collection> {
public:
	static constexpr time_point_ns NEVER = std::numeric_limits<time_point_ns>::max();

	// An empty id is refused ("Collection has no id") with an empty pointer.
	static std::shared_ptr<qarn_collection> create(const collection_peers &peers, std::string id,
						       collection_fetcher_factory fetcher_factory, ret_t *error = nullptr);
	// For a collection restored before the registry's init hook took the
	// modules.
	void take_peers(const collection_peers &taken) { peers = taken; }
	// The registry's one queue of catalogue fetches (without it each fetch
	// begins as its run starts) and its index of loaded lists, which the
	// collection keeps up to date from now on.
	void join_registry(std::shared_ptr<collection_fetch_queue> queue, std::shared_ptr<loaded_collections> loaded);

	// The schedulable collection.
	const std::string &get_id() const override { return id; }
	uint32_t get_id_hash() const override { return id_hash; }
	std::string get_collection_type() const override { return collection_type; }
	play_order_t get_play_order() const override { return play_order; }
	int32_t get_num_tracks() const override { return num_tracks; }
	ret_t get_track_entry(int32_t index, const collection_entry **out) const override;
	bool is_ready() const override { return valid_header && tracks_loaded && num_tracks != 0; }

	bool has_valid_header() const override { return valid_header; }
	bool is_tracks_loaded() const override { return tracks_loaded; }
	std::string get_title() const override { return title; }
	std::string get_image_uri() const override { return image_uri; }
	std::string get_data_file_name() const override;
	std::string get_snapshot_id() const override { return snapshot_id; }
	bool has_current_snapshot() const override
	{
		return snapshot_id_hash != 0 && snapshot_id_hash == available_snapshot_id_hash;
	}
	ret_t find_track(const std::string &track_id, const collection_entry **out, int32_t *index) const override;
	bool is_fetching() const override;
	time_point_ns get_time_last_loaded() const override { return time_last_loaded; }
	time_point_ns get_time_last_fetched_contents() const override { return time_last_fetched_contents; }
	time_point_ns get_time_last_fetched_header() const override { return time_last_fetched_header; }
	std::vector<qarn_track_id> get_track_ids(int32_t start, int32_t count) const override;
	int32_t get_num_not_playable_tracks() const override { return num_not_playable_tracks; }
	duration_ns get_total_duration() const override { return total_duration; }

	int32_t get_num_tracks_playable() override;
	duration_ns get_total_duration_playable() override;
	int32_t num_offline() override;
	int32_t num_offline_playable() override;
	int32_t get_num_available_for_prefetch(time_point_ns now) override;
	duration_ns duration_offline() override;
	duration_ns duration_offline_playable() override;
	uint64_t get_offline_tracks_kibibytes() override;
	double fraction_tracks_offline() override;
	double fraction_tracks_offline_playable() override;

	ret_t update_track_statistics(qarn_promise *parent) override;
	json_ptr get_json(bool include_tracks) override;
	ret_t load_data(bool fetch_if_needed, qarn_ffl caller) override;
	ret_t save_data() override;
	ret_t unload_data(qarn_ffl caller) override;
	void doregister() override;
	void unregister_tasks() override;
	ret_t pack_data(collection_data &out) const override;
	ret_t unpack_data(const collection_data &in) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	void mark_bad() override;
	ret_t delete_data_file() override;
	ret_t request_header_poll(duration_ns delay) override;
	uint64_t get_memory_usage() const override { return 136 + 140 * static_cast<uint64_t>(tracks.capacity()); }
	bool has_no_update_tokens() const override { return update_token.expired(); }
	std::shared_ptr<collection_update_token> acquire_update_token() override;

	// What the fetcher and the registry use.
	// Takes a fetched list; partial while more pages follow.
	[[nodiscard]] ret_t set_tracks(const std::vector<fetched_track> &fetched, bool partial, time_point_ns now);
	// The catalogue's JSON of the collection ("playlist").
	[[nodiscard]] ret_t load_json(const nlohmann::json &playlist);
	[[nodiscard]] ret_t validate_id(const std::string &received) const;
	void set_time_last_fetched_header(time_point_ns t) { time_last_fetched_header = t; }
	void set_play_order(play_order_t order) { play_order = order; }
	bool contains_track(const qarn_track_id &track_id) const;
	std::string get_data_file_path() const;
	[[nodiscard]] ret_t recompute_playability(time_point_ns now);
	[[nodiscard]] ret_t recompute_playability_if_needed(time_point_ns now);
	bool is_recompute_due(time_point_ns now) const;
	bool has_prefetch_failures() const { return num_tracks_failed > 0; }

	std::string fetch_task_name() const { return fetch_task.name; }
	std::string validity_task_name() const { return validity_task.name; }

	// Written by the fetcher.
	int32_t num_not_playable_tracks = 0;
	time_point_ns time_last_header_failed = 0;
	ret_t issue_last_header_failed;
	time_point_ns time_last_content_failed = 0;
	ret_t issue_last_content_failed;

private:
	qarn_collection(const collection_peers &peers, std::string id, collection_fetcher_factory fetcher_factory);

	ret_t check_validity();
	// After a failed fetch, at once (paced) when something may have mended it.
	ret_t retry_failed_fetch();
	// The track file's list, read once: usable says whether it was taken.
	ret_t read_data_file(bool fetch_if_needed, qarn_ffl caller, bool &usable);
	ret_t take_data_file(const collection_file_contents &contents, const std::string &path, bool fetch_if_needed,
			     qarn_ffl caller);
	// A list that lost tracks or is of another snapshot is fetched again.
	void mark_stale_data_file(const collection_file_contents &contents, int32_t missing);
	ret_t run_fetch(qarn_promise *promise, time_point_ns start);
	void run_fetch_soon(qarn_ffl ffl);
	// Logs and keeps going: a statistics getter never fails.
	void recompute_for_getter(const char *place);
	void forget_track_list();
	void set_tracks_loaded(bool loaded);
	// The catalogue's statistics reply.
	ret_t apply_track_statistics(const nlohmann::json &data);
	// A duration of the catalogue's track statistics, in seconds: 0 when
	// missing, and 0 with a WARN record when negative or beyond 64-bit
	// nanoseconds.
	duration_ns catalogue_duration(const nlohmann::json &stats, const char *key) const;

	collection_peers peers;
	collection_fetcher_factory fetcher_factory;
	std::shared_ptr<collection_fetch_queue> fetch_queue;
	std::shared_ptr<loaded_collections> loaded_index;
	// The next fetch is one the player waits for: it goes first.
	bool fetch_wanted_first = false;
	// Its run has started and waits in the queue for its turn.
	bool fetch_waiting = false;

	bool valid_header = false;
	bool is_public = false;
	std::string title;
	std::string id;
	uint32_t id_hash = 0;
	std::string image_uri;
	std::string snapshot_id;
	uint32_t snapshot_id_hash = 0;
	uint32_t available_snapshot_id_hash = 0;
	int32_t num_tracks = 0;
	int32_t num_tracks_offline = 0;
	int32_t num_tracks_failed = 0;
	duration_ns total_duration = 0;
	duration_ns offline_duration = 0;
	uint64_t offline_tracks_kibibytes = 0;
	time_point_ns time_last_loaded = 0;
	time_point_ns time_last_fetched_header = 0;
	time_point_ns time_last_fetched_contents = 0;
	play_order_t play_order = play_order_t::shuffled;
	std::string collection_type;
	int32_t num_tracks_playable = 0;
	int32_t num_tracks_offline_playable = 0;
	duration_ns total_duration_playable = 0;
	duration_ns offline_duration_playable = 0;
	int32_t num_tracks_licensed = 0;
	int32_t num_tracks_explicit = 0;
	duration_ns licensed_duration = 0;
	int32_t num_tracks_expected = 0;

	std::vector<collection_entry> tracks;
	bool tracks_loaded = false;
	bool load_attempted = false;
	bool needs_recompute = true;
	time_point_ns next_prefetch_update_time = NEVER;
	bool registered = false;

	qarn_task_def validity_task;
	qarn_task_def fetch_task;
	std::weak_ptr<collection_update_token> update_token;
};

} // namespace qarn
