/*
 * Keeps a channel as a list of time slots, merges schedule replies into that list and answers
 * questions about state, collections and windows by walking it. Registering the channel starts its
 * fetch task, and refresh() and some application events run the task again. An accepted reply
 * updates the slots in place, makes the scheduler plan anew if it is on this channel, and then
 * fires L_UPDATE_CHANNEL. Slots, texts and times can be packed and restored, so a restored channel
 * has slots before its first fetch. Modules are reached through the shared peers at each use,
 * since they may be filled in after the channel is made.
 */
#include "qarn/channel_db/channel_schedule.h"

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "proto-util/utf8_clean.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/channel_db/channel_peers.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/thread_role.h"
#include "util/time.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace qarn {

namespace {

// The failures that are the network's or the back end's passing state, or
// data the channel judged and kept: none of them raises the device error.
constexpr ret_code_t FETCH_IGNORED[] = {
	FAIL_COLLECTION_NOT_LOADED, FAIL_COLLECTION_EMPTY, FAIL_BEING_FETCHED, FAIL_MISS_DATA, FAIL_BAD_SCHEDULE,
	FAIL_CONNECT, FAIL_NOT_CONNECTED, DNS_DOES_NOT_EXIST, DNS_ERROR, FAIL_TIMEOUT,
	FAIL_SOCKET_ERROR, FAIL_END_OF_FILE, FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL, FAIL_SHUTTING_DOWN,
	T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS, FAIL_AUTH, FAIL_UNAVAILABLE, FAIL_SHUTTING_DOWN,
};

// Zero stands for no time here, so it prints as n/a and not as a date in 1970.
std::string zone_time_or_na(const qarn_timezone_interface &zone, time_point_ns t)
{
	return t == 0 ? std::string("n/a") : format_time_in_zone(zone, t);
}

} // namespace

// Keeps the address of the peers, not a copy: they must outlive the channel, and modules filled in
// later are seen.
qarn_channel_schedule::qarn_channel_schedule(const channel_peers &p, std::string channel_id)
	: qarn_schedulable_source(p.source, qarn_source_type::schedule), peers(&p), id(std::move(channel_id))
{
	// The id in the name gives each channel its own task. The body captures this bare, so the
	// channel has to outlive the registered task; unregister() takes it off the manager.
	fetch_task = make_task_def(
		"channel_schedule::fetch_schedule::" + id, 21600 * NS_PER_SEC, 10 * NS_PER_SEC,
		[this](qarn_task_interface *, qarn_promise *promise, time_point_ns) { return request_schedule(promise); },
		DEVICE_ERROR_CHANNEL_SCHEDULE_FETCH, 0, FETCH_IGNORED, std::size(FETCH_IGNORED));
}

qarn_channel_schedule::~qarn_channel_schedule() = default;

const qarn_timezone_interface &qarn_channel_schedule::zone() const
{
	QARN_ASSERT_APPLICATION_THREAD();
	// Static, because the function returns a reference that has to stay valid after the call.
	static const qarn_timezone utc;
	return peers->timezone != nullptr ? *peers->timezone : utc;
}

void qarn_channel_schedule::clear_ondemand()
{
	QARN_ASSERT_APPLICATION_THREAD();
	immediate_pending = false;
	for (auto &slot : slots)
		slot->clear_ondemand();
}

// The first slot that knows the collection hash decides. If its context has another change_id, the
// answer is null and later slots are not asked.
qarn_play_context *qarn_channel_schedule::get_play_context_for_rewind(const qarn_rewind_context &rewind)
{
	QARN_ASSERT_APPLICATION_THREAD();
	for (auto &slot : slots)
		if (qarn_play_context *ctx = slot->find_play_ctx(id, rewind.collection_hash))
			return ctx->change_id == rewind.change_id ? ctx : nullptr;
	return nullptr;
}

void qarn_channel_schedule::reinit_play_contexts()
{
	QARN_ASSERT_APPLICATION_THREAD();
	for (auto &slot : slots)
		slot->reinit_play_contexts();
}

bool qarn_channel_schedule::has_collection(const std::string &collection_id) const
{
	QARN_ASSERT_APPLICATION_THREAD();
	return std::any_of(slots.begin(), slots.end(), [&](const auto &s) { return s->has_collection(collection_id); });
}

// Judges the reply by its update time before anything is stored, so a refused reply leaves texts,
// times and slots as they were. An equal time is accepted, as only a strictly older one is
// refused.
ret_t qarn_channel_schedule::load_json(json_object *data, time_point_ns now)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (data == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "Missing data in GraphQL response for '%s'", id);
	json_object *schedule = json_get_object(data, "schedule");
	if (schedule == nullptr)
		return QARN_RET(FAIL_MISS_DATA, "Missing scheduele in GraphQL response for '%s'", id);
	// A time before the epoch or beyond what a time point holds reads as
	// none, so the comparisons below cannot overflow.
	const time_point_ns updated =
		std::max<time_point_ns>(seconds_to_ns(json_get_time_seconds(schedule, "updatedAt", 0.0)).value_or(0), 0);
	const double seconds = to_seconds(updated);
	if (updated < channel_updated_at) {
		// An older reply with a time is refused each time. One without a time reads as 0 and is
		// refused once; a second in a row is accepted. With 1000 s stored, a reply of 900 s fails,
		// one without a time fails, and the next without a time passes and sets the stored time to
		// 0, after which a reply of any time passes. A refused reply that has a time starts the
		// count again.
		if (seconds != 0.0 || !refused_without_update_time) {
			refused_without_update_time = seconds == 0.0;
			return QARN_RET(FAIL, "Old data loading channel schedule '%s', %s older than previous update "
					      "with current:%s and new:%s",
					id,
					fmt::format("{:.4f} seconds",
						    static_cast<double>(channel_updated_at - updated) / 1e9),
					format_time_utc(channel_updated_at), format_time_utc(updated));
		}
	}
	refused_without_update_time = false;
	QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
		.append_string("Channel schedule '" + id + "' loaded, " +
			       std::to_string(static_cast<double>(updated - channel_updated_at) / 1e9) +
			       " s newer than previous update");
	// Texts are stored in the session file, which holds only UTF-8: they
	// are cleaned as they come, so what is kept is what a restart restores.
	name = json_get_string(schedule, "name");
	utf8_clean(name);
	// The schedule's picture is its display image's placeholder; a reply
	// without one keeps the picture the channel has.
	if (json_object *display = json_get_object(schedule, "display")) {
		std::string placeholder = json_get_string(json_get_object(display, "image"), "placeholder");
		utf8_clean(placeholder);
		if (!placeholder.empty())
			image_url = placeholder;
	}
	// Moves only for an accepted reply, so a refused one does not count as fetched.
	time_last_fetched = now;
	channel_updated_at = updated;

	ret_t result;
	// A reply without slots keeps those the channel has and leaves slots_loaded alone; an empty
	// list, in contrast, removes them all.
	if (json_object *list = json_get_object(schedule, "slots")) {
		result = load_slots_json(list);
		// The slots are already replaced at this point, so the scheduler plans from the new ones.
		// A channel it is not on leaves its plan untouched.
		if (scheduler != nullptr && scheduler->get_channel_id() == id)
			result = ret_chain(result, scheduler->abort_and_reschedule(
							   qarn_ffl{"channel_schedule", "load_json", __LINE__,
								    "channel_update"}));
	} else {
		QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
			.append_string("Channel schedule '" + id + "' has no slots.");
	}
	// Fired even when a slot failed to load, since the name, picture and times have changed by
	// now. A failure to fire is logged and does not alter the result.
	if (app != nullptr)
		QARN_LOG_FAILURE(app->fire_event(make_event<L_UPDATE_CHANNEL>(now, QARN_FFL, {id})), LOG_CORVO,
			     log_severity::ERROR);
	return result;
}

// Merges by id: a known slot is loaded again in place and so stays the same object, a new one is
// appended, and one the list no longer names is dropped. With slots A and B and a list of B and C,
// the outcome is B, C. Kept slots hold their old positions, whatever order the list has.
ret_t qarn_channel_schedule::load_slots_json(json_object *list)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (!json_is_array(list))
		return QARN_RET(FAIL_BAD_DATA, "Slots of schedule '%s' are no list", id);
	std::vector<std::string> wanted;
	const size_t count = json_object_array_length(list);
	for (size_t i = 0; i < count; ++i) {
		wanted.push_back(json_get_string(json_object_array_get_idx(list, i), "id"));
		// Slots are made with the cleaned id, so the lookup has to compare cleaned ids too, or
		// such a slot would be dropped and made anew at every load.
		utf8_clean(wanted.back());
	}
	ret_t result;
	for (size_t i = 0; i < count; ++i) {
		auto it = std::find_if(slots.begin(), slots.end(), [&](const auto &s) { return s->get_id() == wanted[i]; });
		if (it == slots.end()) {
			slots.push_back(std::make_unique<qarn_slot>(*peers, wanted[i]));
			// push_back may move the vector's storage, so the iterator is taken again.
			it = std::prev(slots.end());
		}
		// One slot's failure does not stop the loop; the others are still loaded and the failure
		// goes into the result.
		result = ret_chain(result, (*it)->load_json(json_object_array_get_idx(list, i)));
	}
	std::erase_if(slots, [&](const auto &s) {
		return std::find(wanted.begin(), wanted.end(), s->get_id()) == wanted.end();
	});
	// Set even if a slot failed or the list was empty, which lets the state query tell an empty
	// schedule from one not loaded yet.
	slots_loaded = true;
	QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
		.append_string("Loaded schedule with " + std::to_string(slots.size()) + " slots.");
	return result;
}

// An active slot whose window holds the time wins at once. Failing that, the last slot whose
// window holds it gives the state, and no_active_slot remains only when no window does.
channel_state qarn_channel_schedule::get_channel_state_now(time_point_ns now)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (!slots_loaded)
		return channel_state::slots_not_loaded;
	if (slots.empty())
		return channel_state::no_slots;
	channel_state state = channel_state::no_active_slot;
	for (auto &slot : slots) {
		if (!slot->window_contains(now))
			continue;
		state = slot->get_channel_state();
		if (state == channel_state::active_slot)
			return state;
	}
	return state;
}

// Sums slot by slot without dropping duplicates, so a collection that two slots share counts in
// both. Slots that yield no collection object add nothing.
int32_t qarn_channel_schedule::count_offline_tracks()
{
	QARN_ASSERT_APPLICATION_THREAD();
	int32_t sum = 0;
	for (auto &slot : slots)
		for (int32_t i = 0; i < slot->num_collections(); ++i)
			if (auto c = slot->get_collection(i))
				sum += c->num_offline();
	return sum;
}

int32_t qarn_channel_schedule::count_tracks()
{
	QARN_ASSERT_APPLICATION_THREAD();
	int32_t sum = 0;
	for (auto &slot : slots)
		for (int32_t i = 0; i < slot->num_collections(); ++i)
			if (auto c = slot->get_collection(i))
				sum += c->get_num_tracks();
	return sum;
}

// The task is registered first because run_now finds it by name. The first fetch thus starts at
// registration and does not wait for the task's period.
void qarn_channel_schedule::doregister()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers->task_manager == nullptr)
		return;
	peers->task_manager->register_task(fetch_task);
	QARN_LOG_FAILURE(peers->task_manager->run_now(fetch_task.name, QARN_FFL), LOG_CORVO, log_severity::ERROR);
}

// The task goes first, so no new fetch is started for a channel being taken out. The slots
// themselves stay; only their collections are marked in the collection store.
void qarn_channel_schedule::unregister()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers->task_manager != nullptr)
		peers->task_manager->unregister_task(fetch_task.name);
	if (peers->collection_db == nullptr)
		return;
	for (auto &slot : slots)
		for (const std::string &c : slot->get_collection_ids())
			peers->collection_db->mark_delete(c);
}

// Tries every collection and reports success regardless; single failures go to the log at debug
// level.
ret_t qarn_channel_schedule::remove_downloads()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers->collection_db == nullptr)
		return {};
	for (auto &slot : slots)
		for (const std::string &c : slot->get_collection_ids())
			QARN_LOG_FAILURE(peers->collection_db->remove_download(c), LOG_CHANNEL, log_severity::DEBUG);
	return {};
}

bool qarn_channel_schedule::is_fetching()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto task = peers->task_manager != nullptr ? peers->task_manager->get_task(fetch_task.name) : nullptr;
	return task && task->is_running();
}

// Events that may cure a failed fetch rerun it only if it had failed, so a good schedule is not
// fetched again for them. Going offline does nothing.
ret_t qarn_channel_schedule::qarn_event_handler(qarn_application &, const qarn_event &event)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers->task_manager == nullptr)
		return {};
	const qarn_ffl place = QARN_FFL;
	switch (event.type) {
	case UPDATE_SOUNDZONE:
	case AUTHENTICATION_DONE:
		return peers->task_manager->run_now_if_failed(fetch_task.name, place);
	case APP_ONLINE_STATE_CHANGED:
		return event.get_data<bool>() ? peers->task_manager->run_now_if_failed(fetch_task.name, place) : ret_t{};
	// A pushed pairing or zone record sets these off at the push
	// service's rate: paced, as a pushed schedule change.
	case PAIRING_COMPLETE:
	case PLAYBACK_SOURCE_CHANGED:
		return peers->task_manager->run_paced(fetch_task.name, NS_PER_MS, false, place);
	default:
		return {};
	}
}

int32_t qarn_channel_schedule::count_active_slots(time_point_ns at)
{
	QARN_ASSERT_APPLICATION_THREAD();
	return static_cast<int32_t>(std::count_if(slots.begin(), slots.end(), [&](const auto &s) { return s->is_active_at(at); }));
}

ret_t qarn_channel_schedule::refresh()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (peers->task_manager == nullptr)
		return QARN_RET(FAIL_UNAVAILABLE, "No task manager");
	// Each pushed change of the schedule asks: paced, so that no rate of
	// changes becomes the same rate of fetches.
	return peers->task_manager->run_paced(fetch_task.name, NS_PER_MS, false, QARN_FFL);
}

// Looks only at slots in the active_slot state. A time of 0 or less asks for no windows and gives
// 0 for both, and out may be null when only the log record is wanted.
ret_t qarn_channel_schedule::get_next_start_end_time(time_point_ns from, channel_start_end *out)
{
	QARN_ASSERT_APPLICATION_THREAD();
	time_point_ns next_start = 0;
	time_point_ns next_end = 0;
	for (auto &slot : slots) {
		if (slot->get_channel_state() != channel_state::active_slot)
			continue;
		time_point_ns start = 0;
		time_point_ns end = 0;
		if (from > 0) {
			// The first window that ends at or after the time gives the end;
			// the start is the first window that opens at or after it. Asking
			// past each window's end, not a week on, also finds the next
			// window of a daily rule.
			rrule_window w = slot->get_window(from);
			end = w.end;
			// With a daily window of 9:00 to 17:00 and a time of 12:00, the first window gives the
			// end, 17:00. It opened before 12:00, so the next question is put just past 17:00 and
			// yields 9:00 tomorrow as the start. The guard bounds the search at eight more
			// windows; without a match the start stays 0.
			for (int guard = 0; w.start < from && guard < 8; ++guard)
				w = slot->get_window(std::max(w.end, w.start + 1) + 1);
			start = w.start >= from ? w.start : 0;
		}
		if (next_start == 0 || start < next_start)
			next_start = start;
		if (next_end == 0 || end < next_end)
			next_end = end;
	}
	if (out != nullptr)
		*out = {next_start, next_end};
	QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
		.append_string(" next_start: " + zone_time_or_na(zone(), next_start) +
			       "next_end: " + zone_time_or_na(zone(), next_end));
	return {};
}

std::vector<std::shared_ptr<qarn_collection_interface>> qarn_channel_schedule::distinct_collections(time_point_ns at,
												       int32_t flags)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// With neither flag the time is ignored and every slot counts. With both, each slot fails one
	// of the two tests and the list is empty.
	const bool active_only = (flags & COLLECTIONS_ACTIVE) != 0;
	const bool inactive_only = (flags & COLLECTIONS_INACTIVE) != 0;
	std::vector<std::shared_ptr<qarn_collection_interface>> out;
	std::unordered_set<const qarn_collection *> seen;
	for (auto &slot : slots) {
		if (slot->num_collections() == 0)
			continue;
		if (active_only || inactive_only) {
			const bool active = slot->is_active_at(at);
			if ((active_only && !active) || (inactive_only && active))
				continue;
		}
		for (int32_t i = 0; i < slot->num_collections(); ++i) {
			std::shared_ptr<qarn_collection> c;
			// Sameness goes by object address, not by id. The pointers in out keep the objects
			// alive, so an address in seen cannot be reused during the walk.
			if (slot->try_get_collection(i, c) && seen.insert(c.get()).second)
				out.push_back(std::move(c));
		}
	}
	return out;
}

std::vector<std::shared_ptr<qarn_collection_interface>> qarn_channel_schedule::get_collections(time_point_ns at,
												  int32_t flags)
{
	QARN_ASSERT_APPLICATION_THREAD();
	return distinct_collections(at, flags);
}

// True for a channel without slots as well, as there is nothing to hold a token.
bool qarn_channel_schedule::has_no_update_tokens() const
{
	QARN_ASSERT_APPLICATION_THREAD();
	return std::all_of(slots.begin(), slots.end(), [](const auto &s) { return s->has_no_update_tokens(); });
}

void qarn_channel_schedule::set_update_tokens(bool release)
{
	QARN_ASSERT_APPLICATION_THREAD();
	for (auto &slot : slots)
		slot->set_update_tokens(release);
}

// A specific track is only warned about; the rest of the request still counts. The flag is
// overwritten, so a later request that is not immediate cancels a pending immediate one.
void qarn_channel_schedule::request_playback(const qarn_playback_request &request)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (request.track)
		QARN_LOG(LOG_CHANNEL, log_severity::WARN)
			.append_cstr("Playing from a specific track is not supported for schedule channels.");
	immediate_pending = request.immediate;
}

// The hash depends on the channel id as well as the slot. The slot stays owned by the channel: the
// pointer survives growth of the list but not a load that drops the slot, so it must not be kept
// across loads.
qarn_slot *qarn_channel_schedule::slot_by_hash(uint32_t hash)
{
	QARN_ASSERT_APPLICATION_THREAD();
	for (auto &slot : slots)
		if (slot->get_hash(id) == hash)
			return slot.get();
	return nullptr;
}

ret_t qarn_channel_schedule::pack_data(google::protobuf::Any *out)
{
	schedule_channel_data data;
	data.set_name(name);
	data.set_image_url(image_url);
	to_timestamp(time_last_accessed, *data.mutable_time_last_accessed());
	to_timestamp(time_last_fetched, *data.mutable_time_last_fetched());
	to_timestamp(channel_updated_at, *data.mutable_channel_updated_at());
	for (const auto &slot : slots)
		slot->pack_data(*data.add_slots());
	if (qarn_pack_from(*out, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

// A message that does not unpack leaves the channel unchanged. A single slot that refuses its data
// is dropped with a warning and the others are restored.
ret_t qarn_channel_schedule::unpack_data(const google::protobuf::Any &in)
{
	schedule_channel_data data;
	if (qarn_unpack_to(in, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	name = data.name();
	image_url = data.image_url();
	time_last_accessed = from_timestamp(data.time_last_accessed());
	time_last_fetched = from_timestamp(data.time_last_fetched());
	// Restoring this time keeps the age check working after a restart: a reply older than the
	// stored schedule is still refused.
	channel_updated_at = from_timestamp(data.channel_updated_at());
	std::vector<std::unique_ptr<qarn_slot>> restored;
	for (const auto &stored : data.slots()) {
		auto slot = std::make_unique<qarn_slot>(*peers, stored.id());
		if (ret_t refused = slot->unpack_data(stored)) {
			QARN_LOG_FAILURE(refused, LOG_CHANNEL, log_severity::WARN);
			continue;
		}
		restored.push_back(std::move(slot));
	}
	slots = std::move(restored);
	// Stored slots count as loaded, so even an empty stored schedule reports no_slots and not
	// slots_not_loaded.
	slots_loaded = true;
	return {};
}

} // namespace qarn
