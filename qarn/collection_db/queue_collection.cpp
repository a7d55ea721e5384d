/*
 * Keeps the hand-queued tracks in two lists, the playing one and a pending one, and gets their
 * catalogue metadata before they may be scheduled. Edits build entries, start the task for
 * unresolved ones and ask for a new schedule. The task gathers a batch, and its promise step ends
 * in fetch_done, which settles each entry against the track database. prepare_schedule then drops
 * consumed entries and merges the pending list in. The retry count ties these steps together: -1
 * is resolved, 0 and up counts batches. init has to run first, as it supplies the peers and
 * registers the task.
 */
#include "qarn/collection_db/queue_collection.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/collection_db/collection.h"
#include "qarn/event_util.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/util/promise.h"
#include "util/string.h"

#include <fmt/format.h>

#include <algorithm>

namespace qarn {

namespace {

// pack writes this value into the stored lists, so changing it would misread queues saved earlier.
constexpr int32_t RESOLVED = -1;
constexpr int32_t FAILED_TRACK_NON_PLAYABLE = 1;
constexpr int32_t FAILED_TRACK_HTTP_FAILED = 3;

// At namespace scope because get_id returns a reference, which must stay valid after the call.
const std::string queue_id = qarn_queue_collection::ID;
const uint32_t queue_id_hash = fnv1a_32_cstr(qarn_queue_collection::ID);

// The batch never reached the catalogue: no network, or the fetch could not
// be sent yet. Such a batch is no attempt at the track.
bool is_unsent(const ret_t &result)
{
	if (!result)
		return false;
	// Any failure outside this list counts as an attempt, so a track whose batches keep failing
	// that way is dropped in the end.
	switch (result->get_code()) {
	case FAIL_CONNECT:
	case FAIL_NOT_CONNECTED:
	case DNS_DOES_NOT_EXIST:
	case DNS_ERROR:
	case FAIL_TIMEOUT:
	case FAIL_SOCKET_ERROR:
	case FAIL_NOT_READY:
		return true;
	default:
		return false;
	}
}

// Pending entries come first, then the playing list. The callback returns the iterator to go on
// from, so it may erase the entry it was given.
template <class F> void for_each_entry(std::deque<qarn_queued_track> &pending, std::deque<qarn_queued_track> &tracks, F f)
{
	for (std::deque<qarn_queued_track> *list : {&pending, &tracks})
		for (auto it = list->begin(); it != list->end();)
			it = f(*list, it);
}

} // namespace

qarn_queue_collection::qarn_queue_collection(track_fetcher_factory factory) : fetcher_factory(std::move(factory))
{
	// The task body holds a bare this, so shutdown has to unregister the task before the queue is
	// destroyed.
	prepare_tracks_task = make_task_def(
		TASK_NAME, 3600 * NS_PER_SEC, 2 * NS_PER_SEC,
		[this](qarn_task_interface *, qarn_promise *promise, time_point_ns now) {
			return prepare_tracks(now, promise);
		},
		DEVICE_ERROR_PREFETCH_COLLECTION, 0, fetch_dropped_codes.data(), fetch_dropped_codes.size());
}

qarn_queue_collection::~qarn_queue_collection() = default;

const std::string &qarn_queue_collection::get_id() const
{
	return queue_id;
}

uint32_t qarn_queue_collection::get_id_hash() const
{
	return queue_id_hash;
}

// Counts up to the first unresolved entry: retry counts -1, -1, 0, -1 give 2, although three
// entries are resolved.
int32_t qarn_queue_collection::get_num_tracks() const
{
	const auto unresolved = std::find_if(tracks.begin(), tracks.end(), [](const qarn_queued_track &t) {
		return t.fetch_retry_count != RESOLVED;
	});
	return static_cast<int32_t>(unresolved - tracks.begin());
}

// The range is the whole playing list, unresolved entries included, so it can reach past
// get_num_tracks. The pointer leads into the deque and goes stale once entries are erased or
// replaced; on a bad index *out is left as it was.
ret_t qarn_queue_collection::get_track_entry(int32_t index, const collection_entry **out) const
{
	if (index < 0 || static_cast<size_t>(index) >= tracks.size())
		return QARN_RET(FAIL_BAD_INDEX, "Invalid track entry index: %d", index);
	*out = &tracks[static_cast<size_t>(index)];
	return {};
}

ret_t qarn_queue_collection::init(const collection_peers &taken)
{
	peers = taken;
	if (peers.task_manager)
		peers.task_manager->register_task(prepare_tracks_task);
	// The task is run by name, so this has to follow its registration.
	trigger_task();
	return {};
}

ret_t qarn_queue_collection::shutdown()
{
	if (peers.task_manager)
		peers.task_manager->unregister_task(TASK_NAME);
	return {};
}

// Builds entries without touching either list. any_unresolved is only ever raised here, so the
// caller sets it to false first.
std::deque<qarn_queued_track> qarn_queue_collection::make_entries(const std::vector<std::string> &ids,
								   bool first_as_immediate, bool *any_unresolved) const
{
	std::deque<qarn_queued_track> out;
	for (const std::string &id : ids) {
		qarn_queued_track entry;
		entry.track_id = qarn_track_id(id);
		if (entry.track_id.empty()) {
			QARN_LOG(LOG_COLLECTION, log_severity::WARN)
				.append_cstr("QueueTracks: not a track id, not queued: ")
				.append_kv({"track_id", id.substr(0, 160)});
			continue;
		}
		// Tests the entries accepted so far, not the position in ids: for an empty id followed by
		// a good one, the good one becomes immediate.
		entry.immediate = out.empty() && first_as_immediate;
		entry.fetch_retry_count = peers.track_db && peers.track_db->has_full_track(entry.track_id) ? RESOLVED : 0;
		*any_unresolved = *any_unresolved || entry.fetch_retry_count != RESOLVED;
		out.push_back(std::move(entry));
	}
	return out;
}

ret_t qarn_queue_collection::append_tracks(const std::vector<std::string> &ids)
{
	bool unresolved = false;
	for (qarn_queued_track &entry : make_entries(ids, false, &unresolved))
		tracks.push_back(std::move(entry));
	if (unresolved)
		trigger_task();
	request_reschedule();
	return {};
}

// A later call goes ahead of an earlier one: pending [c] with [a, b] prepended becomes [a, b, c].
ret_t qarn_queue_collection::prepend_pending_tracks(const std::vector<std::string> &ids, bool first_as_immediate)
{
	bool unresolved = false;
	std::deque<qarn_queued_track> entries = make_entries(ids, first_as_immediate, &unresolved);
	pending_tracks.insert(pending_tracks.begin(), std::make_move_iterator(entries.begin()),
			      std::make_move_iterator(entries.end()));
	if (unresolved)
		trigger_task();
	request_reschedule();
	return {};
}

ret_t qarn_queue_collection::replace_tracks(const std::vector<std::string> &ids, bool first_as_immediate)
{
	// The position counts entries of the old list, so the play context starts over along with it.
	play_ctx.reinit_with(0, ONDEMAND_QUEUE);
	bool unresolved = false;
	tracks = make_entries(ids, first_as_immediate, &unresolved);
	pending_tracks.clear();
	if (unresolved)
		trigger_task();
	request_reschedule();
	return {};
}

ret_t qarn_queue_collection::clear()
{
	play_ctx.reinit_with(0, ONDEMAND_QUEUE);
	tracks.clear();
	pending_tracks.clear();
	request_reschedule();
	return {};
}

// Pending entries and those behind an unresolved one are not counted. Three resolved at the front
// and position 1 leave 2.
int32_t qarn_queue_collection::num_remaining() const
{
	return std::max(get_num_tracks() - play_ctx.position, 0);
}

// A refusal is only logged, so the edit that led here still stands.
void qarn_queue_collection::request_reschedule()
{
	if (peers.scheduler == nullptr)
		return;
	if (ret_t ret = peers.scheduler->request_new_future(qarn_ffl{__FILE__, "request_reschedule", __LINE__, nullptr}, 0))
		log_ret(ret, LOG_CORVO, log_severity::WARN, QARN_FFL);
}

void qarn_queue_collection::trigger_task()
{
	if (peers.task_manager)
		(void)peers.task_manager->run_now(TASK_NAME, qarn_ffl{__FILE__, "trigger_task", __LINE__, nullptr});
}

// Collects unresolved entries, pending ones first, and hangs their fetch under promise. An empty
// return only says that there was nothing to do or that the step took over; the fetch's own result
// travels through the step.
ret_t qarn_queue_collection::prepare_tracks(time_point_ns now, qarn_promise *promise)
{
	if (tracks.empty() && pending_tracks.empty())
		return {};
	// Comes before any count is raised, so a read-only database costs the entries no attempt.
	if (peers.track_db == nullptr || peers.track_db->is_read_only())
		return QARN_RET(FAIL_UNAVAILABLE, "Track DB is read-only, cannot fetch contents");
	batch.clear();
	for (std::deque<qarn_queued_track> *list : {&pending_tracks, &tracks}) {
		for (qarn_queued_track &entry : *list) {
			// Leaves the inner loop only; the second list then stops at its first entry. With 30
			// unresolved pending and 120 unresolved playing entries, the batch takes 30 and 70.
			if (batch.size() >= qarn_fetch_track_interface::TRACK_FETCH_BATCH)
				break;
			if (entry.fetch_retry_count == RESOLVED)
				continue;
			batch.emplace_back(entry.track_id.view());
			// Counted before sending; fetch_done gives the attempt back when the batch turns out
			// unsent.
			if (entry.fetch_retry_count >= 0)
				entry.fetch_retry_count += 1;
		}
	}
	if (batch.empty())
		return {};

	// The completion may come after the registry let the queue go.
	std::weak_ptr<qarn_queue_collection> weak = weak_from_this();
	auto *step = new qarn_promise_fnc_child(
		promise,
		[weak](qarn_promise *, ret_t result) -> ret_t {
			auto self = weak.lock();
			return self ? self->fetch_done(std::move(result)) : result;
		},
		QARN_FFL);
	// Held in a member so that the fetcher lives until fetch_done releases it. Having no fetcher
	// yields FAIL_NOT_READY, which is_unsent accepts, so this is no attempt either.
	fetcher = fetcher_factory ? fetcher_factory(peers, batch) : nullptr;
	ret_t started = fetcher ? fetcher->start_fetch(step, now)
				: QARN_RET(FAIL_NOT_READY, "No track fetcher for the queued tracks");
	// Resolving the step hands its result, or its fetch's once that is
	// done, to fetch_done.
	step->resolve(started);
	return {};
}

// Matches by id because entries may have moved or gone while the batch was out. The test for a
// count above 0 leaves resolved entries alone and keeps a count of 0 from turning into -1, which
// would read as resolved.
void qarn_queue_collection::return_attempts(const std::vector<std::string> &ids)
{
	for (const std::string &id : ids) {
		const qarn_track_id track(id);
		for (std::deque<qarn_queued_track> *list : {&pending_tracks, &tracks})
			for (qarn_queued_track &entry : *list)
				if (entry.track_id == track && entry.fetch_retry_count > 0)
					entry.fetch_retry_count -= 1;
	}
}

// Looks at every entry, not just those of the last batch, so a track that reached the database
// another way is resolved too.
int32_t qarn_queue_collection::resolve_entries()
{
	if (tracks.empty() && pending_tracks.empty())
		return 0;
	int32_t unresolved = 0;
	for_each_entry(pending_tracks, tracks, [&](std::deque<qarn_queued_track> &list, auto it) {
		if (it->fetch_retry_count == RESOLVED)
			return std::next(it);
		// Asked before the attempt limit, so a track delivered by its third batch is kept.
		if (peers.track_db && peers.track_db->has_full_track(it->track_id)) {
			it->fetch_retry_count = RESOLVED;
			return std::next(it);
		}
		// The count goes 1, 2, 3 with the batches sent, so the entry falls out when the third ends
		// without its record.
		if (it->fetch_retry_count >= MAX_FETCH_ATTEMPTS) {
			const std::string id(it->track_id.view());
			QARN_LOG(LOG_COLLECTION, log_severity::NOTICE)
				.append_string(fmt::format("QueueTracks: failed to fetch the track:{} HttpFailed and Ignore it", id));
			if (peers.app)
				fire_failed_track_event(id, *peers.app, FAILED_TRACK_HTTP_FAILED, ONDEMAND_QUEUE, QARN_FFL);
			return list.erase(it);
		}
		++unresolved;
		return std::next(it);
	});
	request_reschedule();
	return unresolved;
}

// Runs at the end of each batch, sent or not, and passes the result on unchanged.
ret_t qarn_queue_collection::fetch_done(ret_t result)
{
	fetch_blocked = is_unsent(result);
	if (fetch_blocked) {
		log_ret(result, LOG_COLLECTION, log_severity::INFO, QARN_FFL);
		// Has to precede both the clearing of batch and resolve_entries. An entry raised from 2 to
		// 3 by a batch that timed out goes back to 2 here; otherwise it would be dropped for being
		// offline.
		return_attempts(batch);
	}
	batch.clear();
	fetcher.reset();
	if (resolve_entries() > 0 && peers.task_manager) {
		// While something is still unresolved, the next try is set one second away.
		if (auto task = peers.task_manager->get_task(TASK_NAME))
			task->set_next_period(NS_PER_SEC);
	}
	return result;
}

ret_t qarn_queue_collection::prepare_schedule()
{
	bool changed = false;
	// Consumed entries go before the pending ones are put in front, since position refers to the
	// old order. With [a, b, c], position 2 and pending [p], the result is [p, c]; merging first
	// would drop p and a instead.
	while (play_ctx.position >= 1 && !tracks.empty()) {
		tracks.pop_front();
		play_ctx.position -= 1;
		changed = true;
	}
	if (!pending_tracks.empty()) {
		tracks.insert(tracks.begin(), std::make_move_iterator(pending_tracks.begin()),
			      std::make_move_iterator(pending_tracks.end()));
		pending_tracks.clear();
		changed = true;
	}
	if (changed)
		play_ctx.reinit_with(0, ONDEMAND_QUEUE);

	// Walks the resolved front only. An entry is removed only when its record was read and the
	// scheduler refuses it; if either cannot be asked, it stays.
	for (auto it = tracks.begin(); it != tracks.end() && it->fetch_retry_count == RESOLVED;) {
		qarn_track *track = nullptr;
		if (peers.track_db == nullptr || peers.track_db->get(it->track_id, &track) || track == nullptr ||
		    peers.scheduler == nullptr || peers.scheduler->is_schedulable(*track)) {
			++it;
			continue;
		}
		const std::string id(it->track_id.view());
		QARN_LOG(LOG_COLLECTION, log_severity::WARN)
			.append_string(fmt::format("QueueTracks: failed to queue track:{} NonPlayable and Ignore it", id));
		if (peers.app)
			fire_failed_track_event(id, *peers.app, FAILED_TRACK_NON_PLAYABLE, ONDEMAND_QUEUE, QARN_FFL);
		it = tracks.erase(it);
	}

	// The filter above may have emptied the queue; that is no error, and the deques give their
	// memory back.
	if (tracks.empty() && pending_tracks.empty()) {
		tracks.shrink_to_fit();
		pending_tracks.shrink_to_fit();
		return {};
	}
	// Pending is empty by now, so this comes down to whether the front entry is resolved.
	if (!is_ready()) {
		if (fetch_blocked) {
			QARN_LOG(LOG_COLLECTION, log_severity::INFO)
				.append_cstr("QueueTracks: metadata cannot be fetched now, the channel plays on");
			return {};
		}
		return QARN_RET(FAIL_NOT_READY, "queue collection is not ready to schedule");
	}
	return {};
}

// Stores id and retry count per entry; the immediate flag and the play context are not written
// here.
void qarn_queue_collection::pack(queue_collection_data &out) const
{
	for (const auto &[list, field] : {std::pair{&tracks, out.mutable_tracks()},
					  std::pair{&pending_tracks, out.mutable_pending_tracks()}}) {
		for (const qarn_queued_track &entry : *list) {
			auto *stored = field->Add();
			stored->set_id(std::string(entry.track_id.view()));
			stored->set_fetch_retry_count(entry.fetch_retry_count);
		}
	}
}

// Overwrites both lists rather than adding to them. A stored -1 stays resolved, 2 stays 2, and -5
// becomes 0.
void qarn_queue_collection::unpack(const queue_collection_data &in)
{
	for (const auto &[list, field] :
	     {std::pair{&tracks, &in.tracks()}, std::pair{&pending_tracks, &in.pending_tracks()}}) {
		list->resize(static_cast<size_t>(field->size()));
		for (int i = 0; i < field->size(); ++i) {
			qarn_queued_track &entry = (*list)[static_cast<size_t>(i)];
			entry.track_id = qarn_track_id(field->Get(i).id());
			// A stored count below -1 would never reach the limit.
			const int32_t count = field->Get(i).fetch_retry_count();
			entry.fetch_retry_count = count < RESOLVED ? 0 : count;
		}
	}
}

} // namespace qarn
