/*
 * Plays one collection as a channel: it answers the scheduler's questions about what to play or
 * prefetch next, and the store's questions about state, counts and JSON. Nearly every method first
 * asks the registry for the collection through collection() and has an answer ready for when there
 * is none. The play context carries the position and on-demand state between these calls; a
 * waiting play-from request is turned into it by prepare_schedule. Load failures are logged and
 * the loaded state is then tested on its own.
 */
#include "qarn/channel_db/channel_collection.h"

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/track_db/prefetch_entry.h"
#include "qarn/channel_db/channel_json.h"
#include "qarn/channel_db/channel_peers.h"
#include "util/json.h"
#include "util/thread_role.h"

namespace qarn {

namespace {

// The dotted form of the three-part path that read_burst_seconds reads. The two must change
// together, or a changed setting would not be picked up until the channel is made again.
constexpr const char *BURST_KEY_PATH = "prefetch.collection.channel_change_burst_seconds";

} // namespace

// Keeps a pointer to the peers, not a copy. The store fills its peers in place at init, so a
// channel restored earlier sees the modules from then on.
qarn_channel_collection::qarn_channel_collection(const channel_peers &p, std::string channel_id)
	: qarn_schedulable_source(p.source, qarn_source_type::collection), peers(&p), id(std::move(channel_id))
{
	read_burst_seconds();
}

qarn_channel_collection::~qarn_channel_collection() = default;

// Runs at construction and again on a matching CONFIG_CHANGED. Without an application the
// allotment is 0, and prefetch then stops as soon as any audio is cached.
void qarn_channel_collection::read_burst_seconds()
{
	QARN_ASSERT_APPLICATION_THREAD();
	channel_change_burst_seconds =
		app != nullptr ? app->get_config().get_int("prefetch", "collection", "channel_change_burst_seconds",
							    nullptr)
			       : 0;
}

// May be null, so callers test the result before use. The shared pointer keeps the collection
// alive for the length of the caller's operation only.
std::shared_ptr<qarn_collection> qarn_channel_collection::collection() const
{
	QARN_ASSERT_APPLICATION_THREAD();
	return peers->collection_db != nullptr ? peers->collection_db->get_or_create(id) : nullptr;
}

std::string qarn_channel_collection::get_name() const
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	return c ? c->get_title() : std::string();
}

std::string qarn_channel_collection::get_image_url() const
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	return c ? c->get_image_uri() : std::string();
}

// A request that is still waiting counts as on-demand too, although the play context does not show
// it until check_and_apply_play_from_track has applied it.
bool qarn_channel_collection::has_ondemand() const
{
	QARN_ASSERT_APPLICATION_THREAD();
	return pending_request.has_value() || play_context.is_play_from();
}

// Both the pass and the collection must match. Reinitialising the context raises its change id, so
// an entry made under change id 4 gets null once the context is at 5, and a rewind cannot move the
// position of a newer pass.
qarn_play_context *qarn_channel_collection::get_play_context_for_rewind(const qarn_rewind_context &rewind)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (play_context.change_id != rewind.change_id)
		return nullptr;
	auto c = collection();
	return c && c->get_id_hash() == rewind.collection_hash ? &play_context : nullptr;
}

// Finds the collection, loads it, and leaves the choice of track to the shared collection picker,
// handing it this channel's play context. A missing collection is reported as NOT_FOUND with a
// failure, while a repeated question in the same session gives an empty choice.
qarn_track_choice qarn_channel_collection::calculate_track_to_play_at(qarn_scheduling_session &session_,
								       time_point_ns start_time, int32_t play_pos,
								       play_mode_setting mode, int64_t,
								       qarn_timeline_entry &entry)
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	if (!c)
		return {qarn_track_choice::NOT_FOUND, QARN_RET(FAIL_NOT_FOUND, "No collection %s", id)};
	QARN_LOG_FAILURE(c->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	const uint32_t hash = c->get_id_hash();
	// Asked already in this pass: nothing more to add.
	if (!session_.tried_collections.insert(hash).second)
		return {};
	const qarn_collection_pick_context pick{c, &play_context, hash, 0, play_context.change_id, 0};
	return calculate_track_to_play_from_collection_at(*this, pick, session_, start_time, play_pos, mode, entry);
}

// The tests that can end the search come before the load, so a channel with a full allotment loads
// nothing. The two "nothing to do" answers return success and tell their reason through status;
// only a missing or unloaded collection is a failure.
ret_t qarn_channel_collection::get_track_to_prefetch(const std::string &playing_track_id, qarn_prefetch_entry *entry,
						     int32_t *status, play_mode_setting mode, time_point_ns now)
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	if (!c)
		return qarn_make_ret(FAIL_NOT_FOUND, QARN_FFL);
	// The burst allotment caps how much of the collection sits in the cache.
	if (static_cast<int64_t>(channel_change_burst_seconds) * NS_PER_SEC < c->duration_offline()) {
		// The comparison is strict: with a burst of 3600 s, exactly 3600 s of cached audio still
		// lets one more track through, and the total may then end above the allotment. The setting
		// is widened to 64 bits first because 3600 s is already 3,600,000,000,000 ns.
		QARN_LOG(LOG_PREFETCH, log_severity::DEBUG).append_cstr("Allotment reached");
		raise_prefetch_status(status, PREFETCH_STATUS_ALLOTMENT_FILLED);
		return {};
	}
	if (c->get_num_available_for_prefetch(now) == 0) {
		QARN_LOG(LOG_PREFETCH, log_severity::DEBUG).append_cstr("No tracks left in this collection to prefetch");
		raise_prefetch_status(status, PREFETCH_STATUS_NO_MORE_ENTRIES);
		return {};
	}
	QARN_LOG_FAILURE(c->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	// Needed because the load above only logs its failure; header and tracks are tested separately
	// since either can be absent.
	if (!c->has_valid_header() || !c->is_tracks_loaded())
		return qarn_make_ret(FAIL_COLLECTION_NOT_LOADED, QARN_FFL);
	return get_track_to_prefetch_from_collection(*this, playing_track_id, *c, play_context, entry, status, mode,
						     now);
}

// Applies a waiting play-from request before a schedule is calculated. FAIL_NOT_READY is passed on
// and leaves the request in place for the next call; without a collection the request also stays,
// but the result is success.
ret_t qarn_channel_collection::prepare_schedule()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	return c ? check_and_apply_play_from_track(*c) : ret_t{};
}

// "Not loaded" is decided before "empty", since the track count of an unloaded collection says
// nothing about its content. check_and_apply_play_from_track relies on this difference to decide
// whether to wait.
channel_state qarn_channel_collection::get_channel_state_now(time_point_ns)
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	if (!c)
		return channel_state::collection_not_loaded;
	QARN_LOG_FAILURE(c->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	if (!c->has_valid_header() || !c->is_tracks_loaded())
		return channel_state::collection_not_loaded;
	if (c->get_num_tracks() < 1)
		return channel_state::collection_empty;
	// There is no timetable here, so having at least one track is enough to count as an active
	// slot.
	return channel_state::active_slot;
}

int32_t qarn_channel_collection::count_offline_tracks()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	return c ? c->num_offline() : 0;
}

int32_t qarn_channel_collection::count_tracks()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	return c ? c->get_num_tracks() : 0;
}

// Only the zone's current channel loads its collection on entering the store; the others load when
// something first needs their tracks.
void qarn_channel_collection::doregister()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	if (c && peers->soundzone != nullptr && peers->soundzone->get_channel_id() == id)
		QARN_LOG_FAILURE(c->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
}

void qarn_channel_collection::unregister()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers->collection_db != nullptr)
		peers->collection_db->mark_delete(id);
}

ret_t qarn_channel_collection::remove_downloads()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers->collection_db == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No collection registry");
	return peers->collection_db->remove_download(id);
}

bool qarn_channel_collection::is_fetching()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	return c && c->is_fetching();
}

// Failures are logged and success is returned, because a failure here would keep the event from
// the channels after this one.
ret_t qarn_channel_collection::qarn_event_handler(qarn_application &a, const qarn_event &event)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// The type is tested first, as the payload may be read as a config key only for this event.
	if (event.type == CONFIG_CHANGED && event.get_data<qarn_event_config_key>().key_path == BURST_KEY_PATH)
		read_burst_seconds();
	// For this event the payload's track_id field is compared with the collection id. The
	// L_UPDATE_CHANNEL fired in answer makes the store select the current channel again, which
	// renews its update token.
	if (const qarn_event_track *loaded = event.payload_of<L_COLLECTION_HEADER_LOADED>();
	    loaded != nullptr && loaded->track_id == id)
		QARN_LOG_FAILURE(a.fire_event(make_event<L_UPDATE_CHANNEL>(qarn_now(), QARN_FFL, {id})), LOG_CORVO,
				 log_severity::ERROR);
	return {};
}

ret_t qarn_channel_collection::get_next_start_end_time(time_point_ns, channel_start_end *)
{
	QARN_ASSERT_APPLICATION_THREAD();
	return qarn_make_ret(FAIL_UNAVAILABLE, QARN_FFL);
}

// Time and filter flags play no part: the one collection is returned whether active or inactive
// ones were asked for.
std::vector<std::shared_ptr<qarn_collection_interface>> qarn_channel_collection::get_collections(time_point_ns,
												int32_t)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (auto c = collection())
		return {std::move(c)};
	return {};
}

// When taking, the new token is acquired before the assignment drops the old one, so repeated
// calls do not leave the collection without a token in between. If no collection is found, a token
// already held is kept.
void qarn_channel_collection::set_update_tokens(bool release)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (release) {
		update_token.reset();
		return;
	}
	if (auto c = collection())
		update_token = c->acquire_update_token();
}

json_ptr qarn_channel_collection::get_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	json_ptr out = json_make_object();
	json_add_string(out.get(), "name", c ? c->get_title() : std::string());
	json_add_string(out.get(), "id", id);
	json_put(out.get(), "time_last_fetched", json_new_time_utc(c ? c->get_time_last_fetched_header() : 0));
	json_put(out.get(), "time_last_accessed", json_new_time_utc(time_last_accessed));
	json_add_cstr(out.get(), "type", channel_type_name(get_type()));
	json_add_string(out.get(), "collection_type", c ? c->get_collection_type() : std::string());
	json_add_string(out.get(), "image_url", c ? c->get_image_uri() : std::string());
	json_add_int(out.get(), "num_collections", 1);
	json_add_int(out.get(), "total_tracks", c ? c->get_num_tracks() : 0);
	json_add_int(out.get(), "total_offline_tracks", c ? c->num_offline() : 0);
	// Nanoseconds become seconds in floating point, so part seconds survive: 5,400,500,000,000 ns
	// gives 5400.5.
	const double offline_s = c ? static_cast<double>(c->duration_offline()) / NS_PER_SEC : 0.0;
	json_add_double(out.get(), "total_offline_duration_offline_s", offline_s);
	json_add_double(out.get(), "channel_change_burst_seconds", channel_change_burst_seconds);
	// JSON has no infinity: with no allotment the share is written as 0.
	const double percent = channel_change_burst_seconds > 0 ? offline_s / channel_change_burst_seconds * 100.0 : 0.0;
	// Can exceed 100, since the last prefetched track may overshoot: 4500 s cached against a burst
	// of 3600 s gives 125.
	json_add_double(out.get(), "allotment_percent", percent);
	json_ptr list(json_object_new_array());
	if (c) {
		json_ptr item = json_make_object();
		json_add_string(item.get(), "id", c->get_id());
		json_add_string(item.get(), "title", c->get_title());
		// The array takes over the reference, hence release(); keeping it in item as well would
		// free the object twice.
		json_object_array_add(list.get(), item.release());
	}
	json_put(out.get(), "collections", std::move(list));
	return out;
}

json_ptr qarn_channel_collection::get_summary_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto c = collection();
	json_ptr out = json_make_object();
	json_add_string(out.get(), "name", c ? c->get_title() : std::string());
	json_add_string(out.get(), "id", id);
	json_add_cstr(out.get(), "type", channel_type_name(get_type()));
	json_add_string(out.get(), "image_url", c ? c->get_image_uri() : std::string());
	json_add_int(out.get(), "total_offline_tracks", c ? c->num_offline() : 0);
	json_add_double(out.get(), "total_offline_duration_s",
			c ? static_cast<double>(c->duration_offline()) / NS_PER_SEC : 0.0);
	json_add_int(out.get(), "total_tracks", c ? c->get_num_tracks() : 0);
	json_object_object_add(out.get(), "total_offline_kibibytes",
			       json_object_new_int64(c ? static_cast<int64_t>(c->get_offline_tracks_kibibytes()) : 0));
	return out;
}

// Stores the last access time and the play context only. A waiting request and the update token
// are not kept, and the burst comes from the configuration.
ret_t qarn_channel_collection::pack_data(google::protobuf::Any *out)
{
	collection_channel_data data;
	to_timestamp(time_last_accessed, *data.mutable_time_last_accessed());
	play_context.pack(*data.mutable_play_context());
	// The helper's result is true on failure, here and in unpack_data.
	if (qarn_pack_from(*out, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

ret_t qarn_channel_collection::unpack_data(const google::protobuf::Any &in)
{
	collection_channel_data data;
	if (qarn_unpack_to(in, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	// The members are assigned only after the whole message has been unpacked. The restored access
	// time matters to the store, which purges channels by it.
	time_last_accessed = from_timestamp(data.time_last_accessed());
	play_context = qarn_play_context::unpack(data.play_context());
	return {};
}

} // namespace qarn
