/*
 * Supplies fixed answers for the channel and collection interfaces, so that a test decides the
 * numbers a source message is built from. The test sets the public fields of a collection, puts
 * shared pointers to such collections in the channel's list and passes the channel to the
 * conversion. When asked for its collections, the channel notes the time and filter of the
 * request, which the test can check afterwards. Methods outside this path give empty, zero or
 * constant results.
 */
#pragma once

// A channel that plays given collections, each with fixed statistics: what a
// source message is filled from.

#include "qarn/channel/channel_interface.h"
#include "qarn/collection_db/collection_interface.h"
#include "qarn/track/play_order.h"

#include <memory>
#include <string>
#include <vector>

namespace corvo_state::test {

using namespace qarn;

// Copyable, so a test can clone a filled collection and change only what should differ. The
// getters read the fields when called, so a change made after the collection was handed to a
// channel still shows. Nothing keeps the fields consistent with each other; that is up to the
// test.
class stats_collection final : public qarn_collection_interface {
public:
	// Handed back as it stands, with no check of case or spelling, so a test can also feed a text
	// the conversion should not recognise, such as "Station".
	std::string type;
	int32_t tracks = 0, playable = 0, offline = 0, offline_playable = 0;
	duration_ns total = 0, total_playable = 0, offline_duration = 0, offline_duration_playable = 0;
	// In 64 bits because sums over collections may pass the 32-bit range: 3,000,000,000 +
	// 2,000,000,000 KiB does.
	uint64_t offline_kib = 0;

	const std::string &get_id() const override { return id_; }
	uint32_t get_id_hash() const override { return 0; }
	std::string get_collection_type() const override { return type; }
	play_order_t get_play_order() const override { return play_order_t{}; }
	int32_t get_num_tracks() const override { return tracks; }
	// The out parameter is never written, here or in find_track(), so a caller must not expect an
	// entry from either.
	ret_t get_track_entry(int32_t, const collection_entry **) const override { return {}; }
	bool is_ready() const override { return true; }
	bool has_valid_header() const override { return true; }
	bool is_tracks_loaded() const override { return true; }
	std::string get_title() const override { return {}; }
	std::string get_image_uri() const override { return {}; }
	std::string get_data_file_name() const override { return {}; }
	std::string get_snapshot_id() const override { return {}; }
	bool has_current_snapshot() const override { return true; }
	ret_t find_track(const std::string &, const collection_entry **, int32_t *) const override { return {}; }
	bool is_fetching() const override { return false; }
	time_point_ns get_time_last_loaded() const override { return 0; }
	time_point_ns get_time_last_fetched_contents() const override { return 0; }
	time_point_ns get_time_last_fetched_header() const override { return 0; }
	std::vector<qarn_track_id> get_track_ids(int32_t, int32_t) const override { return {}; }
	// Derived, not set: 10 tracks with 8 playable give 2. It goes negative if a test sets more
	// playable tracks than tracks.
	int32_t get_num_not_playable_tracks() const override { return tracks - playable; }
	duration_ns get_total_duration() const override { return total; }
	int32_t get_num_tracks_playable() override { return playable; }
	duration_ns get_total_duration_playable() override { return total_playable; }
	int32_t num_offline() override { return offline; }
	int32_t num_offline_playable() override { return offline_playable; }
	int32_t get_num_available_for_prefetch(time_point_ns) override { return 0; }
	duration_ns duration_offline() override { return offline_duration; }
	duration_ns duration_offline_playable() override { return offline_duration_playable; }
	uint64_t get_offline_tracks_kibibytes() override { return offline_kib; }
	// Both fractions stay 0 whatever the counts say: 4 offline of 10 tracks still gives 0, not
	// 0.4.
	double fraction_tracks_offline() override { return 0; }
	double fraction_tracks_offline_playable() override { return 0; }
	ret_t update_track_statistics(qarn_promise *) override { return {}; }
	json_ptr get_json(bool) override { return {}; }
	ret_t load_data(bool, qarn_ffl) override { return {}; }
	ret_t save_data() override { return {}; }
	ret_t unload_data(qarn_ffl) override { return {}; }
	void doregister() override {}
	void unregister_tasks() override {}
	ret_t pack_data(collection_data &) const override { return {}; }
	ret_t unpack_data(const collection_data &) override { return {}; }
	ret_t qarn_event_handler(qarn_application *, const qarn_event &) override { return {}; }
	void mark_bad() override {}
	ret_t delete_data_file() override { return {}; }
	ret_t request_header_poll(duration_ns) override { return {}; }
	uint64_t get_memory_usage() const override { return 0; }
	bool has_no_update_tokens() const override { return true; }
	std::shared_ptr<collection_update_token> acquire_update_token() override { return nullptr; }

private:
	// get_id() returns a reference, so the text needs storage that lives as long as the
	// collection. Copies carry the same id.
	std::string id_ = "c";
};

class collections_channel final : public qarn_channel_interface {
public:
	std::string id = "ch-1";
	std::string name = "Morning";
	qarn_channel_type type = qarn_channel_type::COLLECTION;
	// Shared with the test, which can go on changing a collection through its own pointer.
	std::vector<std::shared_ptr<qarn_collection_interface>> playing;
	// The time the collections were asked for, and with which filter.
	time_point_ns asked_at = 0;
	int32_t asked_flags = 0;

	const std::string &get_id() const override { return id; }
	std::string get_name() const override { return name; }
	void reinit_play_contexts() override {}
	bool has_collection(const std::string &) const override { return false; }
	qarn_channel_type get_type() const override { return type; }
	// Does not follow the id field: a test that changes the id still gets this address.
	std::string get_image_url() const override { return "https://images.example/ch-1.jpg"; }
	channel_state get_channel_state_now(time_point_ns) override { return channel_state::active_slot; }
	int32_t count_offline_tracks() override { return 0; }
	// Stays 0 even when collections are playing, so a track total in a message can only come from
	// the collections' own statistics.
	int32_t count_tracks() override { return 0; }
	void clear_content() override {}
	ret_t pack_data(google::protobuf::Any *) override { return {}; }
	ret_t unpack_data(const google::protobuf::Any &) override { return {}; }
	void doregister() override {}
	void unregister() override {}
	ret_t remove_downloads() override { return {}; }
	bool is_fetching() override { return false; }
	ret_t qarn_event_handler(qarn_application &, const qarn_event &) override { return {}; }
	int32_t count_active_slots(time_point_ns) override { return 1; }
	ret_t refresh() override { return {}; }
	void touch() override {}
	time_point_ns get_last_accessed() const override { return 0; }
	ret_t get_next_start_end_time(time_point_ns, channel_start_end *) override { return {}; }
	// Returns the whole list whatever the time and filter are; they are only recorded. Each call
	// overwrites the previous record, so a test sees the last request alone.
	std::vector<std::shared_ptr<qarn_collection_interface>> get_collections(time_point_ns at, int32_t flags) override
	{
		asked_at = at;
		asked_flags = flags;
		return playing;
	}
	// Null because a channel made on the stack has no shared owner to hand out.
	std::shared_ptr<qarn_channel_interface> get_shared() override { return nullptr; }
	json_ptr get_json() override { return {}; }
	json_ptr get_summary_json() override { return {}; }
	std::string get_html(time_point_ns) override { return {}; }
	bool has_no_update_tokens() const override { return true; }
	void set_update_tokens(bool) override {}
	void request_playback(const qarn_playback_request &) override {}
};

} // namespace corvo_state::test
