#pragma once

#include "qarn/collection/collection_entry.h"
#include "qarn/collection/schedulable_collection_interface.h"
#include "qarn/track/play_order.h"
#include "util/clock.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class collection_data;
class qarn_application;
class qarn_promise;
struct qarn_event;

// An update token: while one is held the collection keeps itself current.
struct collection_update_token {};

// A catalogue collection as channels, slots and the registry use it.
class qarn_collection_interface : public qarn_schedulable_collection_interface {
public:
	virtual bool has_valid_header() const = 0;
	virtual bool is_tracks_loaded() const = 0;
	virtual std::string get_title() const = 0;
	virtual std::string get_image_uri() const = 0;
	virtual std::string get_data_file_name() const = 0;
	virtual std::string get_snapshot_id() const = 0;
	// The held tracks belong to the newest snapshot the back end announced.
	virtual bool has_current_snapshot() const = 0;
	// Succeeds whether or not the track is there; a track not in the
	// collection leaves the outputs untouched.
	[[nodiscard]] virtual ret_t find_track(const std::string &track_id, const collection_entry **out,
					       int32_t *index) const = 0;
	virtual bool is_fetching() const = 0;
	virtual time_point_ns get_time_last_loaded() const = 0;
	virtual time_point_ns get_time_last_fetched_contents() const = 0;
	virtual time_point_ns get_time_last_fetched_header() const = 0;
	virtual std::vector<qarn_track_id> get_track_ids(int32_t start, int32_t count) const = 0;
	virtual int32_t get_num_not_playable_tracks() const = 0;
	virtual duration_ns get_total_duration() const = 0;

	// Statistics; each first recomputes when due.
	virtual int32_t get_num_tracks_playable() = 0;
	virtual duration_ns get_total_duration_playable() = 0;
	virtual int32_t num_offline() = 0;
	virtual int32_t num_offline_playable() = 0;
	virtual int32_t get_num_available_for_prefetch(time_point_ns now) = 0;
	virtual duration_ns duration_offline() = 0;
	virtual duration_ns duration_offline_playable() = 0;
	virtual uint64_t get_offline_tracks_kibibytes() = 0;
	virtual double fraction_tracks_offline() = 0;
	virtual double fraction_tracks_offline_playable() = 0;

	// Asks the catalogue for its own counts of the collection (licensed,
	// explicit, licensed duration) under parent; the answer comes later.
	[[nodiscard]] virtual ret_t update_track_statistics(qarn_promise *parent) = 0;

	virtual json_ptr get_json(bool include_tracks) = 0;
	[[nodiscard]] virtual ret_t load_data(bool fetch_if_needed, qarn_ffl caller) = 0;
	[[nodiscard]] virtual ret_t save_data() = 0;
	[[nodiscard]] virtual ret_t unload_data(qarn_ffl caller) = 0;
	virtual void doregister() = 0;
	virtual void unregister_tasks() = 0;
	[[nodiscard]] virtual ret_t pack_data(collection_data &out) const = 0;
	[[nodiscard]] virtual ret_t unpack_data(const collection_data &in) = 0;
	[[nodiscard]] virtual ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) = 0;
	// Withdraws the claim that the held tracks are current: the next fetch
	// fetches them again.
	virtual void mark_bad() = 0;
	[[nodiscard]] virtual ret_t delete_data_file() = 0;
	// A fetch asked for by the push channel, paced (run_paced): no rate of
	// pushed changes becomes the same rate of fetches.
	[[nodiscard]] virtual ret_t request_header_poll(duration_ns delay) = 0;
	virtual uint64_t get_memory_usage() const = 0;
	virtual bool has_no_update_tokens() const = 0;
	virtual std::shared_ptr<collection_update_token> acquire_update_token() = 0;
};

} // namespace qarn
