/*
 * Turns a playback plan into the entries that will play after the timeline's last consumed one. A
 * snapshot of the timeline gives the time and play position to continue from, the plan's current
 * index or next-index options give the first item, and create_entries walks on from there,
 * skipping expired and started items. The finished entries are decorated and then swapped into the
 * future in one locked write. Times run along the planned playback, not the clock: each item is
 * judged at the moment the one before it ends.
 */
#include "qarn/playback_plan/plan_future_generator.h"

#include "qarn/log/log.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/format.h>

namespace qarn {

namespace {

const std::string &playable_id(const playable &what)
{
	// The lambda's explicit reference return type matters: without it the id would be returned by
	// value and this function would hand out a reference to a temporary. The reference lives as
	// long as the playable.
	return std::visit([](const auto &p) -> const std::string & { return p.id; }, what);
}

void set_entry_playable(qarn_timeline_entry &entry, const playable &what)
{
	std::visit(
		[&entry](const auto &p) {
			entry.track_id = qarn_track_id(p.id);
			entry.duration = p.duration;
			entry.title = p.title.value_or("");
			entry.description = p.description.value_or("");
		},
		what);
	// Only a playable_track can set the image; for other kinds the entry's image_url is left
	// untouched.
	if (const auto *track = std::get_if<playable_track>(&what); track != nullptr && track->image_url)
		entry.image_url = track->image_url;
}

// Where an item's entry starts, by its validity window.
void set_playback_start(qarn_timeline_entry &entry, const playback_item &item, time_point_ns now)
{
	entry.playback_start = now;
	if (!item.valid_from)
		return;
	// With a window from 120 to 200, an item reached at 100 waits until 120 and is marked
	// AfterPause because of the gap, while one reached at 150 starts at 150.
	if (now < *item.valid_from) {
		entry.playback_start = *item.valid_from;
		entry.set_flags(timeline_flag::AfterPause);
	} else if (item.valid_to && now >= *item.valid_to) {
		// The window is already over. create_entries skips such items before making an entry, so
		// this case arises through other callers, such as populate_future_from_item.
		entry.playback_start = *item.valid_from;
	}
}

const playback_item *find_item(const playback_plan &plan, const std::string &id)
{
	for (const playback_item &item : plan.items)
		if (item.id == id)
			return &item;
	return nullptr;
}

std::optional<int32_t> plan_start_index(const playback_plan &plan, time_point_ns time)
{
	// The current item is taken without looking at its window here; create_entries checks valid_to
	// and moves on if the item has expired.
	if (plan.current_item_index)
		return plan.current_item_index;
	return find_valid_next_index(plan.next_item_index_options, time);
}

} // namespace

timeline_state get_timeline_state(qarn_timeline_entries &timeline)
{
	const timeline_lock_scope lock = timeline.get_lock_scope(QARN_FFL);
	timeline_state state;
	// Read before the check for a last entry, so that callers get a usable play position even when
	// nothing has been consumed yet.
	state.next_play_pos = timeline.get_first_unconsumed_play_pos();
	const qarn_timeline_entry *last = timeline.get_last_consumed_entry();
	if (last == nullptr)
		return state;
	state.has_entry = true;
	state.item_id = last->item_id;
	state.playback_start = last->playback_start;
	state.end_time = last->get_end_time();
	state.stopped = last->has_flags(timeline_flag::Stopped);
	return state;
}

std::optional<int32_t> find_valid_next_index(const std::vector<next_index_option> &options, time_point_ns time)
{
	// Windows include their start and exclude their end, and a missing bound is open. With windows
	// 100 to 200 and 200 to 300, time 200 picks the second option. Where windows overlap, the
	// order of the list decides.
	for (const next_index_option &option : options)
		if ((!option.valid_from || time >= *option.valid_from) && (!option.valid_to || time < *option.valid_to))
			return option.index;
	return std::nullopt;
}

bool check_index(const playback_plan &plan, int32_t index)
{
	if (index >= 0 && static_cast<size_t>(index) < plan.items.size())
		return true;
	QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::ERROR)
		.append_string(fmt::format("Item index is out of bounds: {}, items.size(): {}", index, plan.items.size()));
	return false;
}

qarn_timeline_entry timeline_entry_from_item(const playback_item &item, time_point_ns now)
{
	qarn_timeline_entry entry;
	set_entry_playable(entry, item.what);
	// Hashed from the item's id and not the track's, so two items that play the same track
	// normally get different hashes.
	entry.timeline_hash = fnv1a_32_cstr(item.id.c_str());
	entry.gain = item.settings.gain;
	entry.content_provider = content_provider_id::KELVANE;
	entry.item_id = item.id;
	entry.audio_url = item.resource;
	entry.origin = item.origin;
	if (item.origin)
		if (const auto *schedule = std::get_if<origin_schedule>(&*item.origin))
			qarn_cpy_real(entry.collection_id, schedule->playlist_id, sizeof entry.collection_id, QARN_FFL);
	set_playback_start(entry, item, now);
	return entry;
}

std::vector<qarn_timeline_entry> create_entries(const playback_plan &plan, int32_t index, time_point_ns now,
						const started_id_set &started)
{
	std::vector<qarn_timeline_entry> entries;
	// Indices visited since the last entry was added: meeting one again means
	// the options go round items that are all skipped.
	absl::flat_hash_set<int32_t> skipped_run;
	// Every item may be visited twice before the walk gives up.
	const size_t max_steps = 2 * plan.items.size() + 1;
	// The limit on entries ends plans whose items loop: two playable items that point at each
	// other give two entries, not an endless list.
	for (size_t step = 0; entries.size() < plan.items.size(); ++step) {
		if (!check_index(plan, index))
			break;
		// Items 0 and 1, both started and pointing at each other, are visited in steps 0 and 1;
		// step 2 meets index 0 again and ends the walk. The step limit is a second bound, 7 for a
		// plan of three items.
		if (step >= max_steps || !skipped_run.insert(index).second) {
			QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::WARN)
				.append_string(fmt::format("Next-item options go round skipped items, walk ended at "
							   "index {} after {} steps",
							   index, step));
			break;
		}
		const playback_item &item = plan.items[static_cast<size_t>(index)];
		// Here now is the time the walk has reached. An item valid until 300 is skipped if the
		// entry before it ends at 300, even though the clock may still be well short of that.
		const bool past = item.valid_to && now >= *item.valid_to;
		const bool was_started = started.contains(item.id);
		if (past) {
			QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::INFO)
				.append_cstr("Item is in the past, skipping: ")
				.append_kv({"item_id", item.id});
		} else if (was_started) {
			QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::NOTICE)
				.append_cstr("Item ")
				.append_kv({"item_id", item.id})
				.append_cstr(" was already started, will not add it to the future again.");
		} else {
			qarn_timeline_entry entry = timeline_entry_from_item(item, now);
			// An empty current_item_index equals no index, so a status without a current item sets
			// no offset.
			if (plan.status && plan.current_item_index == index) {
				entry.start_offset = plan.status->progress;
				QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::INFO)
					.append_string(fmt::format("Setting a start offset for the current item: {} to {}",
								   playable_id(item.what),
								   format_iso8601_duration(entry.start_offset)));
			}
			// Moves the walk's time to the end of this entry; skipped items leave it unchanged.
			now = entry.get_end_time();
			entries.push_back(std::move(entry));
			skipped_run.clear();
		}
		// A skipped item still leads on through its own options, so one expired item does not cut
		// off those behind it.
		const std::optional<int32_t> next = find_valid_next_index(item.next_index_options, now);
		if (!next)
			break;
		index = *next;
	}
	return entries;
}

ret_t write_future_entries(qarn_timeline_entries &future, int32_t first_play_pos,
			   std::vector<qarn_timeline_entry> entries)
{
	future.reset(static_cast<int32_t>(entries.size()));
	future.set_first_play_pos(first_play_pos);
	int32_t pos = first_play_pos;
	// Positions are consecutive: a first position of 7 and three entries give 7, 8 and 9. A
	// failure returns at once and leaves the entries added before it in place.
	for (const qarn_timeline_entry &entry : entries)
		if (ret_t r = future.add_entry(entry, pos++))
			return r;
	return {};
}

namespace {

// The walk and the decoration run without the future's lock; only the
// write of their result holds it, so the playback thread waits the least
// and never meets an entry that is not decorated yet.
ret_t replace_future(qarn_timeline_entries &future, int32_t first_play_pos, std::vector<qarn_timeline_entry> entries,
		     const qarn_timeline_entry_decorator *decorator)
{
	if (decorator != nullptr)
		for (qarn_timeline_entry &entry : entries)
			decorator->decorate_entry(entry);
	const timeline_lock_scope lock = future.get_lock_scope(QARN_FFL);
	// An empty list still has to clear the future, or the entries of the earlier plan would go on
	// playing.
	if (entries.empty()) {
		future.clear();
		return {};
	}
	return write_future_entries(future, first_play_pos, std::move(entries));
}

} // namespace

ret_t populate_future_from_playback_plan(const fetched_playback_plan &fetched, qarn_timeline_entries &timeline,
					 qarn_timeline_entries &future, const started_id_set &started,
					 time_point_ns now, const qarn_timeline_entry_decorator *decorator)
{
	const timeline_state ts = get_timeline_state(timeline);
	const playback_plan &plan = fetched.plan;
	// Something that is no plan item started after the plan came: the plan
	// has nothing to follow it with.
	if (ts.has_entry && fetched.fetched_at < ts.playback_start && !ts.item_id)
		return replace_future(future, ts.next_play_pos, {}, decorator);
	time_point_ns start = now;
	std::optional<int32_t> index;
	// While the last entry counts as playing, the plan continues from its end: if it is 1000 now
	// and the entry ends at 1180, options are judged at 1180. After a stop, or with nothing
	// consumed, the plan starts from now.
	if (ts.has_entry && !ts.stopped) {
		start = ts.end_time;
		// After an entry that is no plan item, the plan begins at its own start index. After a
		// plan item, that item's options decide. If the plan no longer holds the item, only the
		// plan's own next options count and its current index is not consulted.
		if (!ts.item_id)
			index = plan_start_index(plan, start);
		else if (const playback_item *item = find_item(plan, *ts.item_id))
			index = find_valid_next_index(item->next_index_options, start);
		else
			index = find_valid_next_index(plan.next_item_index_options, start);
	} else {
		index = plan_start_index(plan, start);
	}
	if (!index) {
		QARN_LOG(LOG_PLAYBACK_PLAN, log_severity::INFO)
			.append_cstr("No current item and no valid next item, clearing future");
		return replace_future(future, ts.next_play_pos, {}, decorator);
	}
	return replace_future(future, ts.next_play_pos, create_entries(plan, *index, start, started), decorator);
}

ret_t populate_future_from_item(const fetched_playback_plan *fetched, qarn_timeline_entries &timeline,
				qarn_timeline_entries &future, const started_id_set &started,
				const playback_item &item, time_point_ns now,
				const qarn_timeline_entry_decorator *decorator)
{
	const timeline_state ts = get_timeline_state(timeline);
	std::vector<qarn_timeline_entry> entries;
	// The item is added without the check for started ids, so one that has already played, such as
	// the previous item, can play again. The items that follow it do go through that check.
	entries.push_back(timeline_entry_from_item(item, now));
	entries.front().set_flags(timeline_flag::Immediate);
	// The following items start where the immediate one ends, so nothing
	// overlaps on the timeline.
	const time_point_ns end = entries.front().get_end_time();
	// Without a plan, or without a valid next option at the end of the item, the future holds the
	// immediate item alone.
	if (fetched != nullptr)
		if (const std::optional<int32_t> next = find_valid_next_index(item.next_index_options, end)) {
			std::vector<qarn_timeline_entry> following = create_entries(fetched->plan, *next, end, started);
			for (qarn_timeline_entry &entry : following)
				entries.push_back(std::move(entry));
		}
	return replace_future(future, ts.next_play_pos, std::move(entries), decorator);
}

std::optional<playback_item> find_previous_item(const playback_plan &plan, qarn_timeline_entries &timeline)
{
	const timeline_state ts = get_timeline_state(timeline);
	if (!ts.has_entry || ts.stopped || !ts.item_id)
		return std::nullopt;
	const playback_item *item = find_item(plan, *ts.item_id);
	// previous_index comes with the plan and is checked before use; an index out of range is
	// logged and treated as no previous item.
	if (item == nullptr || !item->previous_index || !check_index(plan, *item->previous_index))
		return std::nullopt;
	return plan.items[static_cast<size_t>(*item->previous_index)];
}

} // namespace qarn
