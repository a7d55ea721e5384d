/*
 * Holds one collection's header and track list and decides when they are fetched, replaced or
 * dropped. The fetch task ends in run_fetch, which starts a fetcher directly or through the shared
 * fetch queue; the validity task asks for a fetch when a track is flagged unavailable. load_json
 * takes in a header and set_tracks a list, in that order, because a complete list adopts the
 * snapshot hash the header announced. Events mostly retry a failed fetch or set needs_recompute.
 * Call doregister before expecting fetches, and join_registry to connect the queue and the index
 * of loaded collections.
 */
#include "qarn/collection_db/collection.h"

#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/collection/collection_file.h"
#include "qarn/collection_db/collection_fetch_queue.h"
#include "qarn/collection_db/loaded_collections.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/nlohmann_get.h"
#include "qarn/util/random.h"
#include "util/file_ops.h"
#include "util/string.h"
#include "util/time.h"

#include "util/nlohmann_json.h"

#include <array>
#include <utility>

namespace qarn {

namespace {

constexpr duration_ns SEC = NS_PER_SEC;

play_order_t play_order_of_preset(const std::string &mode)
{
	if (mode == "shuffle")
		return play_order_t::shuffled;
	if (mode == "linear")
		return play_order_t::linear;
	if (mode == "smart_shuffle")
		return play_order_t::smart_shuffle;
	// A header without a preset arrives here as an empty mode and gets the same treatment as an
	// unknown one.
	QARN_LOG(LOG_COLLECTION, log_severity::INFO)
		.append_cstr("Unknown play_order: '")
		.append_kv({"play_order", mode})
		.append_cstr(", setting play_order to SHUFFLE");
	return play_order_t::shuffled;
}

} // namespace

qarn_collection::qarn_collection(const collection_peers &taken, std::string id_text,
				 collection_fetcher_factory factory)
	: peers(taken), fetcher_factory(std::move(factory)), id(std::move(id_text)),
	  id_hash(fnv1a_32(id.data(), id.size()))
{
	// The callback holds a bare this. The fetch task that doregister registers beside it has a
	// callback that owns a reference to the collection.
	validity_task = make_task_def("collection::check_validity::" + id, 3600 * SEC, 3600 * SEC,
				      [this](qarn_task_interface *, qarn_promise *, time_point_ns) {
					      return check_validity();
				      },
				      0, 0, nullptr, 0);
	// The task name ends in the id, but the metric name holds the literal text <id>, so all
	// collections report under one name.
	validity_task.metric_name = "collection::check_validity::<id>";
	// The function is left empty here: it needs shared_from_this, which does not work until a
	// shared_ptr owns the object. doregister fills it in.
	fetch_task = make_task_def("collection::fetch::" + id, 21600 * SEC, 60 * SEC, {}, 0, 0, nullptr, 0);
	fetch_task.metric_name = "collection::fetch::<id>";
}

std::shared_ptr<qarn_collection> qarn_collection::create(const collection_peers &peers, std::string id,
							 collection_fetcher_factory fetcher_factory, ret_t *error)
{
	if (id.empty()) {
		// A caller that passes no error pointer learns of the refusal from the null result alone.
		if (error != nullptr)
			*error = QARN_RET(FAIL_BAD_DATA, "Collection has no id");
		return {};
	}
	// The object has to be owned by a shared_ptr from the start, since doregister and run_fetch
	// call shared_from_this.
	return std::shared_ptr<qarn_collection>(new qarn_collection(peers, std::move(id), std::move(fetcher_factory)));
}

ret_t qarn_collection::get_track_entry(int32_t index, const collection_entry **out) const
{
	if (index < 0)
		return QARN_RET(FAIL_BAD_INDEX, "bad index %d < 0", index);
	if (!valid_header)
		return QARN_RET(FAIL_NOT_LOADED, "collection not valid %s", id);
	if (!tracks_loaded)
		return QARN_RET(FAIL_NOT_LOADED, "collection not loaded %s", id);
	// The upper bound is tested after the loaded flag: an unloaded list is empty, and the other
	// order would report a bad index where the list is merely not in memory.
	if (index >= static_cast<int32_t>(tracks.size()))
		return QARN_RET(FAIL_BAD_INDEX, "bad index %d >= num_tracks (%d)", index, num_tracks);
	*out = &tracks[static_cast<size_t>(index)];
	return {};
}

// A track that is not in the list is no failure: the result is empty, and *out and *index stay as
// the caller set them. Preset them to tell a miss from a hit.
ret_t qarn_collection::find_track(const std::string &track_id, const collection_entry **out, int32_t *index) const
{
	if (track_id.empty())
		return QARN_RET(FAIL, "empty track_id");
	if (!valid_header)
		return QARN_RET(FAIL_NOT_LOADED, "collection not valid %s", id);
	if (!tracks_loaded)
		return QARN_RET(FAIL_NOT_LOADED, "collection not loaded %s", id);
	const qarn_track_id wanted(track_id);
	for (size_t i = 0; i < tracks.size(); ++i) {
		if (tracks[i].track_id == wanted) {
			*out = &tracks[i];
			*index = static_cast<int32_t>(i);
			// If the list holds a track twice, the first position is the one reported.
			break;
		}
	}
	return {};
}

// Looks at the list in memory only. After forget_track_list the answer is false for every track,
// even one that the file on disk still holds.
bool qarn_collection::contains_track(const qarn_track_id &track_id) const
{
	for (const collection_entry &entry : tracks)
		if (entry.track_id == track_id)
			return true;
	return false;
}

std::vector<qarn_track_id> qarn_collection::get_track_ids(int32_t start, int32_t count) const
{
	std::vector<qarn_track_id> out;
	if (start < 0 || count <= 0 || static_cast<size_t>(start) >= tracks.size())
		return out;
	// Both numbers are widened before the addition, so a very large count cannot overflow int32_t.
	// With 10 tracks, start 8 and count 5, the end is min(10, 13) = 10 and two ids are returned.
	const size_t end = std::min(tracks.size(), static_cast<size_t>(start) + static_cast<size_t>(count));
	out.reserve(end - static_cast<size_t>(start));
	for (size_t i = static_cast<size_t>(start); i < end; ++i)
		out.push_back(tracks[i].track_id);
	return out;
}

bool qarn_collection::is_fetching() const
{
	// A run waiting for its turn has fetched nothing yet: the list may
	// still be unloaded or marked bad, and the fetch takes that up.
	if (!registered || peers.task_manager == nullptr || fetch_waiting)
		return false;
	const auto task = peers.task_manager->get_task(fetch_task.name);
	return task && task->is_running();
}

void qarn_collection::doregister()
{
	if (peers.task_manager == nullptr)
		return;
	// The function goes into a copy. Stored in the member fetch_task, the shared pointer it
	// captures would make the collection own itself and never be freed.
	qarn_task_def def = fetch_task;
	std::shared_ptr<qarn_collection> self = shared_from_this();
	def.fn = [self](qarn_task_interface *, qarn_promise *promise, time_point_ns start) {
		return self->run_fetch(promise, start);
	};
	def.error_code = DEVICE_ERROR_PREFETCH_COLLECTION;
	def.error_threshold = 0;
	def.ignored_codes.assign(fetch_dropped_codes.begin(), fetch_dropped_codes.end());
	peers.task_manager->register_task(def);
	peers.task_manager->register_task(validity_task);
	// Set before the first runs are asked for, because is_fetching and run_fetch_soon ignore a
	// collection that is not registered.
	registered = true;
	QARN_LOG_FAILURE(peers.task_manager->run_in_if_not_failed(fetch_task.name, 60 * SEC, QARN_FFL), LOG_CORVO,
		     log_severity::ERROR);
	QARN_LOG_FAILURE(peers.task_manager->run_in_if_not_failed(validity_task.name, 15 * SEC, QARN_FFL), LOG_CORVO,
		     log_severity::ERROR);
}

void qarn_collection::unregister_tasks()
{
	if (peers.task_manager == nullptr)
		return;
	peers.task_manager->unregister_task(fetch_task.name);
	peers.task_manager->unregister_task(validity_task.name);
	registered = false;
	// A queued step that finds the collection unregistered returns before it resets this flag.
	// Left set, it would make run_fetch_soon and request_header_poll do nothing after a new
	// registration.
	fetch_waiting = false;
}

ret_t qarn_collection::run_fetch(qarn_promise *promise, time_point_ns start)
{
	// Nothing to do is a successful run: the task manager keeps a failed
	// result, even a dropped one, as the reason to back off and to refuse
	// the header poll of the next token.
	if (peers.track_db == nullptr || has_no_update_tokens()) {
		log_ret(peers.track_db == nullptr ? QARN_RET(FAIL_UNAVAILABLE, "Track DB is read-only, cannot fetch contents")
					    : QARN_RET(FAIL_UNAVAILABLE, "No update tokens issued"),
			LOG_COLLECTION, log_severity::DEBUG, QARN_FFL);
		return {};
	}
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
		.append_cstr("Calling start_collection_header_fetch:")
		.append_kv({"collection", id});
	if (!fetcher_factory)
		return QARN_RET(FAIL_NOT_READY, "No fetcher for collection '%s'", id);
	// The fetch's own replies keep the fetcher alive; holding it here too
	// would tie it and the collection into a cycle that is never freed.
	const auto fetcher = fetcher_factory(peers, shared_from_this());
	if (!fetcher)
		return QARN_RET(FAIL_NOT_READY, "No fetcher for collection '%s'", id);
	// Reads and resets the wish in one step, so the priority that acquire_update_token asks for
	// serves a single fetch. The early returns above come first, so a run that starts no fetcher
	// leaves the wish for the next one.
	const bool first = std::exchange(fetch_wanted_first, false);
	// Without a queue from join_registry the fetch starts within this call and its result is the
	// task's result.
	if (!fetch_queue)
		return fetcher->start_collection_header_fetch(promise, start);
	// Set before enter, so that if the step runs within that call, its reset of the flag is the
	// last word.
	fetch_waiting = true;
	std::weak_ptr<qarn_collection> weak = weak_from_this();
	fetch_queue->enter(promise, first, [weak, fetcher, start](qarn_promise *step) -> ret_t {
		const std::shared_ptr<qarn_collection> self = weak.lock();
		// A collection can be unregistered while it waits and still exist, so the flag is checked
		// as well as the pointer.
		if (!self || !self->registered)
			return QARN_RET(FAIL_CANCEL, "The collection went before its fetch began");
		self->fetch_waiting = false;
		return fetcher->start_collection_header_fetch(step, start);
	});
	// The empty result says that the fetch is queued, not that it is done; the outcome comes later
	// from the step, through the promise it is given.
	return {};
}

void qarn_collection::run_fetch_soon(qarn_ffl ffl)
{
	// A fetch that waits its turn reads what is there when it begins.
	if (peers.task_manager == nullptr || !registered || fetch_waiting)
		return;
	// A refusal by the task manager is only logged, so mark_bad and check_validity carry on as if
	// the request had been taken.
	QARN_LOG_FAILURE(peers.task_manager->run_in_if_not_failed(fetch_task.name, NS_PER_MS, ffl), LOG_CORVO,
		     log_severity::ERROR);
}

ret_t qarn_collection::retry_failed_fetch()
{
	if (peers.task_manager == nullptr)
		return {};
	const std::shared_ptr<qarn_task_interface> task = peers.task_manager->get_task(fetch_task.name);
	// A non-empty last result is a failure. Collections whose last run went well are left out, so
	// the events that lead here do not refetch everything.
	if (!task || !task->get_last_result() || fetch_waiting)
		return {};
	// Paced: a pushed location or pairing sets these events off at the
	// peer's rate, and every failed collection would fetch at that rate.
	return peers.task_manager->run_paced(fetch_task.name, NS_PER_MS, false, QARN_FFL);
}

ret_t qarn_collection::check_validity()
{
	if (is_fetching())
		return {};
	// Remembers whether the list is loaded for this check alone. Such a list is dropped again at
	// the end, while one that was already in memory stays there.
	const bool loaded_here = !tracks_loaded;
	if (loaded_here) {
		if (ret_t ret = load_data(false, QARN_FFL))
			return ret;
	}
	if (peers.track_db != nullptr) {
		for (const collection_entry &entry : tracks) {
			qarn_track *track = nullptr;
			// A track the database does not have, or fails to return, says nothing about
			// availability, so it is passed over rather than ending the check.
			if (peers.track_db->get(entry.track_id, &track) || track == nullptr)
				continue;
			if ((track->flags & track_flag::UNAVAILABLE) != 0) {
				run_fetch_soon(QARN_FFL);
				// One unavailable track is enough, since the fetch is for the whole collection.
				break;
			}
		}
	}
	if (loaded_here)
		return unload_data(QARN_FFL);
	return {};
}

ret_t qarn_collection::request_header_poll(duration_ns delay)
{
	if (peers.task_manager == nullptr)
		return QARN_RET(FAIL_NOT_READY, "No task manager");
	// A second change while the fetch of the first waits its turn is the
	// same fetch: it begins after both.
	if (fetch_waiting)
		return {};
	// Asked for by the push channel's changes and connections: paced, or
	// each pushed change would be a catalogue fetch.
	return peers.task_manager->run_paced(fetch_task.name, delay, true,
					     qarn_ffl{__FILE__, "request_header_poll", __LINE__, nullptr});
}

// Only a weak reference is kept here, so the token lives as long as its users hold it. While one
// does, further callers share it and no fetch is asked for; once the last has let go, the next
// caller counts as the first again.
std::shared_ptr<collection_update_token> qarn_collection::acquire_update_token()
{
	if (auto token = update_token.lock())
		return token;
	// The collection's first user wants it at once, not paced, and before
	// the fetches that wait.
	fetch_wanted_first = true;
	if (peers.task_manager != nullptr)
		QARN_LOG_FAILURE(peers.task_manager->run_in_if_not_failed(fetch_task.name, 0, QARN_FFL), LOG_CORVO,
				 log_severity::ERROR);
	auto token = std::make_shared<collection_update_token>();
	update_token = token;
	return token;
}

ret_t qarn_collection::validate_id(const std::string &received) const
{
	if (received.empty())
		return QARN_RET(FAIL_MISS_DATA, "No ID supplied in collection response for collection '%s'", id);
	// The received id comes from the reply and can have any length, so it is shortened for the
	// message; the collection's own id is printed whole.
	if (received != id)
		return QARN_RET(FAIL_BAD_DATA, "Collection ID mismatch. Received: '%s', expected: '%s'",
				truncate_for_log(received), id);
	return {};
}

ret_t qarn_collection::load_json(const nlohmann::json &playlist)
{
	// Checked before a field is written, so a reply for another collection leaves the held header
	// as it was.
	if (ret_t ret = validate_id(nlohmann_get_with_default(playlist, std::string(), "id")))
		return ret;
	title = nlohmann_get_with_default(playlist, std::string(), "name");
	if (title.empty())
		title = "(no title)";
	snapshot_id = nlohmann_get_with_default(playlist, std::string(), "snapshot");
	if (snapshot_id.empty()) {
		// Never matches a held snapshot: such a collection refetches its
		// tracks at every header fetch.
		snapshot_id = std::to_string(global_random().next_uint32() & 0x7FFFFFFFu);
		QARN_LOG(LOG_COLLECTION, log_severity::WARN)
			.append_cstr("Snapshot ID was empty for collection '")
			.append_kv({"collection", id})
			.append_cstr("'");
	}
	// Only the announced hash moves here. snapshot_id_hash belongs to the held tracks and follows
	// in set_tracks once the complete list is in; until then the two differ if the snapshot has
	// changed.
	available_snapshot_id_hash = fnv1a_32(snapshot_id.data(), snapshot_id.size());
	collection_type = nlohmann_get_with_default(playlist, std::string(), "presentAs");
	play_order = play_order_of_preset(nlohmann_get_with_default(playlist, std::string(), "presets", "playbackMode"));
	image_uri = nlohmann_get_with_default(playlist, std::string(), "display", "image", "sizes", "teaser");
	// A reply without this block leaves the counts and durations of the previous header in place.
	if (playlist.contains("trackStatistics")) {
		const nlohmann::json &stats = playlist["trackStatistics"];
		num_tracks_explicit = nlohmann_get_with_default(stats, 0, "explicit");
		num_tracks_licensed = nlohmann_get_with_default(stats, 0, "playable");
		licensed_duration = catalogue_duration(stats, "playableDuration");
		// Stands in until tracks arrive: set_tracks replaces it with the sum of the fetched
		// durations.
		total_duration = catalogue_duration(stats, "totalDuration");
		// A missing total reads as 0, and with 0 expected set_tracks accepts a complete list that
		// is empty.
		num_tracks_expected = nlohmann_get_with_default(stats, 0, "total");
	}
	// A good header ends only the header's failure record. The one for the contents stays until
	// set_tracks succeeds in taking a list.
	time_last_header_failed = 0;
	issue_last_header_failed.reset();
	valid_header = true;
	QARN_LOG(LOG_COLLECTION, log_severity::INFO)
		.append_cstr("Fetched collection header '")
		.append_kv({"collection", id})
		.append_cstr("' (")
		.append_kv({"time_str", format_time_utc(time_last_fetched_header)})
		.append_cstr(") (has_valid_header=")
		.append_bool(valid_header)
		.append_cstr(")");
	if (peers.session != nullptr)
		peers.session->mark_dirty("got collection header");
	return {};
}

ret_t qarn_collection::set_tracks(const std::vector<fetched_track> &fetched, bool partial, time_point_ns now)
{
	// An early page only helps a collection that has nothing to play yet;
	// one that holds a list keeps it, in memory and on disk, until the
	// complete new list is here, so a fetch that fails midway leaves it whole.
	if (!partial && fetched.empty() && num_tracks_expected != 0) {
		// Refused before the held list is touched.
		QARN_LOG(LOG_COLLECTION, log_severity::WARN)
			.append_cstr("Expected")
			.append_kv({"num_tracks", num_tracks_expected})
			.append_cstr(" in collection ")
			.append_kv({"collection_id", id})
			.append_cstr(" but got zero.");
		return QARN_RET(FAIL_MISS_DATA, "Expected to have tracks to set but got none");
	}
	if (partial) {
		// The held list may be on disk only, so it is loaded before the page is judged. If that
		// fails, the failure is logged and the page is taken, as there is nothing to protect in
		// memory.
		if (!tracks_loaded) {
			if (ret_t ret = load_data(false, QARN_FFL))
				log_ret(ret, LOG_COLLECTION, log_severity::INFO, QARN_FFL);
		}
		if (tracks_loaded && !tracks.empty())
			return {};
	}
	tracks.clear();
	tracks.reserve(fetched.size());
	total_duration = 0;
	for (const fetched_track &track : fetched) {
		tracks.push_back(track.entry);
		total_duration += track.duration;
	}
	num_tracks = static_cast<int32_t>(tracks.size());
	needs_recompute = true;
	set_tracks_loaded(true);
	time_last_content_failed = 0;
	issue_last_content_failed.reset();
	// Only a complete list takes over the announced hash. After an early page of 50 tracks out of
	// 200, num_tracks is 50 while snapshot_id_hash keeps its earlier value; the full list then
	// sets both.
	if (!partial) {
		snapshot_id_hash = available_snapshot_id_hash;
		time_last_fetched_contents = now;
	}
	// Called last, when all fields are in place. If saving fails, the caller gets the error
	// although the new list is already in use in memory.
	return save_data();
}

void qarn_collection::mark_bad()
{
	// While a fetch runs nothing is reset, so what it has just recorded is not wiped. A fetch that
	// only waits for its turn does not count as running, and the collection is then marked.
	if (is_fetching())
		return;
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG).append_cstr("mark_bad: ").append_kv({"collection", id});
	// Clears what is known about freshness and failures but keeps the tracks and their loaded
	// flag, so the old list stays available until a new one replaces it.
	snapshot_id_hash = 0;
	time_last_loaded = 0;
	time_last_fetched_header = 0;
	time_last_fetched_contents = 0;
	time_last_header_failed = 0;
	time_last_content_failed = 0;
	issue_last_header_failed.reset();
	issue_last_content_failed.reset();
	needs_recompute = true;
	run_fetch_soon(qarn_ffl{__FILE__, "mark_bad", __LINE__, nullptr});
}

void qarn_collection::forget_track_list()
{
	// Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
	std::vector<collection_entry>().swap(tracks);
	set_tracks_loaded(false);
	load_attempted = false;
}

// Changes the flag and the shared index together. Code that set tracks_loaded directly would leave
// the index out of step with the collection.
void qarn_collection::set_tracks_loaded(bool loaded)
{
	tracks_loaded = loaded;
	if (loaded_index)
		loaded_index->set(id, loaded);
}

void qarn_collection::join_registry(std::shared_ptr<collection_fetch_queue> queue,
				    std::shared_ptr<loaded_collections> loaded)
{
	fetch_queue = std::move(queue);
	loaded_index = std::move(loaded);
	// A list loaded before the index was connected is entered now, since set_tracks_loaded had
	// nowhere to report it at the time.
	if (loaded_index && tracks_loaded)
		loaded_index->set(id, true);
}

ret_t qarn_collection::unload_data(qarn_ffl caller)
{
	if (!tracks_loaded) {
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("Collection not loaded: ")
			.append_kv({"collection", id});
		// Unloading twice is no failure, and the second call fires no event.
		return {};
	}
	QARN_LOG(LOG_COLLECTION, log_severity::INFO)
		.append_cstr("Collection:")
		.append_string(id)
		.append_cstr(" with name:")
		.append_string(title)
		.append_cstr(" is unload_data at:")
		.append_ffl(caller);
	// Gives up the list in memory only. num_tracks, the durations and the hashes stay, so the
	// header still describes the collection while its tracks are away.
	forget_track_list();
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
		.append_cstr("Un-loaded collection data from disk: ")
		.append_kv({"collection", id});
	if (peers.app == nullptr)
		return {};
	return peers.app->fire_event_with_string(L_COLLECTION_CONTENTS_UNLOADED, qarn_now(), QARN_FFL, id);
}

// The track list, needs_recompute and the failure issues are not packed. A field added here needs
// its counterpart in unpack_data, or it is lost on the next read.
ret_t qarn_collection::pack_data(collection_data &out) const
{
	out.set_valid_header(valid_header);
	out.set_is_public(is_public);
	out.set_title(title);
	out.set_id(id);
	// unpack_data does not read this value back; it computes the hash from the id.
	out.set_id_hash(id_hash);
	out.set_image_uri(image_uri);
	out.set_snapshot_id(snapshot_id);
	out.set_snapshot_id_hash(snapshot_id_hash);
	out.set_available_snapshot_id_hash(available_snapshot_id_hash);
	out.set_num_tracks(num_tracks);
	out.set_num_not_playable_tracks(num_not_playable_tracks);
	out.set_num_tracks_offline(num_tracks_offline);
	out.set_num_tracks_failed(num_tracks_failed);
	to_duration(total_duration, *out.mutable_total_duration());
	to_duration(offline_duration, *out.mutable_offline_duration());
	out.set_offline_tracks_kibibytes(offline_tracks_kibibytes);
	to_timestamp(time_last_loaded, *out.mutable_time_last_loaded());
	to_timestamp(time_last_fetched_header, *out.mutable_time_last_fetched_header());
	to_timestamp(time_last_fetched_contents, *out.mutable_time_last_fetched_contents());
	// The stored enumeration is reached through a conversion in both directions, so play_order_t
	// must not be cast straight into the message.
	out.set_play_order(play_order_to_data(static_cast<int32_t>(play_order)));
	out.set_collection_type(collection_type);
	out.set_num_tracks_playable(num_tracks_playable);
	out.set_num_tracks_offline_playable(num_tracks_offline_playable);
	to_duration(total_duration_playable, *out.mutable_total_duration_playable());
	to_duration(offline_duration_playable, *out.mutable_offline_duration_playable());
	out.set_num_tracks_licensed(num_tracks_licensed);
	out.set_num_tracks_explicit(num_tracks_explicit);
	to_duration(licensed_duration, *out.mutable_licensed_duration());
	out.set_num_tracks_expected(num_tracks_expected);
	return {};
}

ret_t qarn_collection::unpack_data(const collection_data &in)
{
	valid_header = in.valid_header();
	is_public = in.is_public();
	title = in.title();
	id = in.id();
	// The hash belongs to the id: what the file says of it is not trusted.
	id_hash = fnv1a_32(id.data(), id.size());
	image_uri = in.image_uri();
	snapshot_id = in.snapshot_id();
	snapshot_id_hash = in.snapshot_id_hash();
	available_snapshot_id_hash = in.available_snapshot_id_hash();
	num_tracks = in.num_tracks();
	num_not_playable_tracks = in.num_not_playable_tracks();
	num_tracks_offline = in.num_tracks_offline();
	num_tracks_failed = in.num_tracks_failed();
	total_duration = from_duration(in.total_duration());
	offline_duration = from_duration(in.offline_duration());
	offline_tracks_kibibytes = in.offline_tracks_kibibytes();
	time_last_loaded = from_timestamp(in.time_last_loaded());
	time_last_fetched_header = from_timestamp(in.time_last_fetched_header());
	time_last_fetched_contents = from_timestamp(in.time_last_fetched_contents());
	play_order = static_cast<play_order_t>(play_order_from_data(in.play_order()));
	// The one stored type name that is translated. As pack_data writes the member, the data holds
	// "station" from the next packing on.
	collection_type = in.collection_type() == "tesselmark" ? "station" : in.collection_type();
	num_tracks_playable = in.num_tracks_playable();
	num_tracks_offline_playable = in.num_tracks_offline_playable();
	total_duration_playable = from_duration(in.total_duration_playable());
	offline_duration_playable = from_duration(in.offline_duration_playable());
	num_tracks_licensed = in.num_tracks_licensed();
	num_tracks_explicit = in.num_tracks_explicit();
	licensed_duration = from_duration(in.licensed_duration());
	num_tracks_expected = in.num_tracks_expected();
	if (id.empty())
		return qarn_make_ret(FAIL_BAD_DATA, qarn_ffl{__FILE__, "unpack_data", __LINE__, nullptr}, "No id");
	// The track list belongs to the file read at the next load.
	std::vector<collection_entry>().swap(tracks);
	set_tracks_loaded(false);
	needs_recompute = true;
	load_attempted = false;
	return {};
}

ret_t qarn_collection::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	switch (event.type) {
	case NEW_COLLECTION_ADDED:
	case PAIRING_COMPLETE:
	case PLAYBACK_SOURCE_CHANGED:
	case LOCATION_UPDATED:
	case QARN_ACCESS_TOKEN_UPDATED:
		// Each of the events above ends here, and for a collection whose last fetch went well the
		// call does nothing.
		return retry_failed_fetch();
	case APP_ONLINE_STATE_CHANGED: {
		const bool *online = std::get_if<bool>(&event.data);
		if (online == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No online state in %s", event.to_string());
		// Going offline needs no action; only the change to online is a reason to try a failed
		// fetch again.
		return *online ? retry_failed_fetch() : ret_t{};
	}
	case CONFIG_CHANGED: {
		const auto *key = std::get_if<qarn_event_config_key>(&event.data);
		if (key == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "No key in %s", event.to_string());
		// The list itself does not depend on this setting, so the flag is enough and no fetch is
		// asked for. Other keys are ignored.
		if (key->key_path == "filter_explicit")
			needs_recompute = true;
		return {};
	}
	case WEBSOCKET_FORCE_POLL:
		// The random delay of up to an hour spreads out the polls of collections that receive this
		// event at the same moment.
		return request_header_poll(random_duration(0, 3600 * SEC));
	case CONTENT_PROVIDER_CHANGED:
		QARN_LOG(LOG_COLLECTION, log_severity::DEBUG)
			.append_cstr("Content provider changed, reloading collection ")
			.append_kv({"collection", id});
		// Has no effect while a fetch is running, because mark_bad then returns at once.
		mark_bad();
		return {};
	case TRACK_CACHE_STATUS_UPDATED: {
		const std::string *text = std::get_if<std::string>(&event.data);
		const auto *track = std::get_if<qarn_event_track>(&event.data);
		// The event carries the id either as plain text or inside a track record. Any other
		// payload gives an empty id, which is logged and dropped below.
		const std::string track_id = text != nullptr ? *text : track != nullptr ? track->track_id : std::string();
		if (track_id.empty()) {
			QARN_LOG(LOG_COLLECTION, log_severity::WARN)
				.append_cstr("Empty id in cache_status_updated event - should not happen");
			return {};
		}
		// Only collections that hold the track in memory are flagged, so one cache update does not
		// cause a recomputation everywhere.
		if (contains_track(qarn_track_id(track_id)))
			needs_recompute = true;
		return {};
	}
	case BLOCKED_TRACKS_UPDATED:
		// The event's data is not examined here, so the flag is set whether or not the collection
		// holds an affected track.
		needs_recompute = true;
		return {};
	default:
		return {};
	}
}

} // namespace qarn
