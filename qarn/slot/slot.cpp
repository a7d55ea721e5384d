/*
 * Keeps one slot's rule, its collection ids and a play context for each id, and works out whether
 * the slot can play and with which collections. State arrives through load_json or unpack_data.
 * The id and context lists run in parallel, so an index means the same collection in both.
 * get_channel_state does the loading, while get_usable_collections lists what is already loaded,
 * so the first normally runs before the second. The hashes handed out with that list lead back to
 * a context through find_play_ctx while the rule and the collection positions stay the same.
 */
#include "qarn/slot/slot.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/log/log.h"
#include "qarn/timeline/timezone_module.h"
#include "util/json.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/format.h>

#include <json-c/json.h>

#include <algorithm>
#include <cstring>

namespace qarn {

// A null application leaves both pointers null: lookups then yield no collection and is_active_at
// returns false.
qarn_slot::qarn_slot(qarn_application *app, std::string id)
	: qarn_slot(app ? app->find<qarn_collection_db_interface>() : nullptr, app ? app->find<qarn_timezone>() : nullptr,
		    std::move(id))
{
}

// Both pointers are borrowed, not owned, and have to outlive the slot.
qarn_slot::qarn_slot(qarn_collection_db_interface *collections, const qarn_timezone_interface *zone, std::string id)
	: collections_(collections), zone_(zone), id_(std::move(id))
{
}

// Parses straight into rrule_, so a caller that may still reject the data has to save the old rule
// first, as load_json does.
ret_t qarn_slot::parse_rrule(json_object *slot)
{
	const char *rule = json_get_cstr(slot, "rrule");
	const char *start = json_get_cstr(slot, "start");
	const int64_t millis = json_get_int64(slot, "duration", 0);
	// The low 32 bits of the milliseconds are divided down to whole seconds: 5400000 gives 5400,
	// while 999 gives 0 and is refused below.
	const int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(millis)) / 1000;
	if (!rule)
		return QARN_RET(FAIL_BAD_DATA, "Bad slot - no rrule");
	if (!start)
		return QARN_RET(FAIL_BAD_DATA, "Bad slot - no start");
	if (seconds == 0)
		return QARN_RET(FAIL_BAD_DATA, "Bad slot - no duration");
	const qarn_rrule::parse_result parsed = rrule_.parse(rule, start, seconds);
	if (parsed != qarn_rrule::PARSE_OK)
		return QARN_RET(FAIL_BAD_DATA, "Failed to parse rrule, code %d. rrule: '%s' start: '%s' duration: '%i'",
				static_cast<int>(parsed), rule, start, seconds);
	return {};
}

ret_t qarn_slot::load_json(json_object *slot)
{
	// Without "updatedAt" the stamp is 0, which passes the age check only while the slot holds no
	// positive stamp.
	const double updated = json_get_time_seconds(slot, "updatedAt", 0.0);
	// Copied before parsing, because both the parse and the age check can still turn the data
	// down.
	const qarn_rrule held = rrule_;
	if (ret_t ret = parse_rrule(slot)) {
		// A refused rule leaves the slot on the one it had.
		rrule_ = held;
		return ret;
	}
	// An equal stamp is accepted. With 100.0 held, 100.0 loads again and 99.5 is refused as 0.5s
	// old.
	if (updated_at_ > updated) {
		// The text is taken before the restore, so the message shows the refused rule and not the
		// held one.
		const std::string refused = rrule_.to_string();
		rrule_ = held;
		return QARN_RET(FAIL, "Old data loading slot %0.1fs %s", updated_at_ - updated, refused);
	}
	QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
		.append_cstr("Slot loaded, age: ")
		.append_kv({"duration", updated_at_ - updated})
		.append_cstr("s schedule_type: ")
		.append_kv({"rrule", rrule_.to_string()});

	// A missing "collections", or one that is not an array, leaves this list empty and so clears
	// the collections held so far.
	std::vector<std::string> ids;
	if (json_object *list = json_get_object(slot, "collections"); list && json_object_is_type(list, json_type_array)) {
		for (size_t i = 0; i < json_object_array_length(list); ++i) {
			json_object *element = json_object_array_get_idx(list, i);
			// A null names no collection.
			if (!element)
				continue;
			// An element that is not a string goes in as its JSON text, so the number 42 becomes
			// the id "42".
			ids.emplace_back(json_object_is_type(element, json_type_string) ? json_object_get_string(element)
											   : json_object_to_json_string(element));
		}
	}
	// The comparison includes order. An identical list skips the whole block, which keeps the
	// contexts in place and pointers to them valid.
	if (ids != collection_ids_) {
		// Each context follows its collection's id: a collection that moves
		// in the list keeps its place in its pass and its seed, and a new
		// one starts afresh instead of taking over another's.
		std::vector<bool> taken(collection_ids_.size(), false);
		std::vector<qarn_play_context> contexts;
		contexts.reserve(ids.size());
		for (const std::string &id : ids) {
			size_t old = 0;
			// Takes the first untaken old entry with the same id, so duplicates pair up one to
			// one. Going from A, B, A to A, A, C, the first A gets context 0, the second gets
			// context 2 and C gets a new one.
			while (old < collection_ids_.size() && (taken[old] || collection_ids_[old] != id))
				++old;
			if (old < collection_ids_.size()) {
				taken[old] = true;
				contexts.push_back(play_contexts_[old]);
			} else {
				contexts.emplace_back();
			}
		}
		play_contexts_ = std::move(contexts);
		// Until update_usable_collections next runs, each index counts as usable. This has to be
		// filled before ids is moved away below.
		usable_collections_.resize(ids.size());
		for (size_t i = 0; i < ids.size(); ++i)
			usable_collections_[i] = static_cast<int32_t>(i);
		collection_ids_ = std::move(ids);
		// Asks the database for each collection now, so that entries exist before anything is
		// played. The results are dropped because later lookups go by id again.
		if (collections_)
			for (const std::string &id : collection_ids_)
				(void)collections_->get_or_create(id);
	}
	// Set last, so data refused above never advances the stamp that later loads are compared with.
	updated_at_ = updated;
	return {};
}

void qarn_slot::pack_data(schedule_channel_data_slot_data &out) const
{
	out.set_id(id_);
	out.set_slot_updated_at(updated_at_);
	rrule_.pack(*out.mutable_rrule());
	for (const std::string &id : collection_ids_)
		out.add_collection_ids(id);
	for (const int32_t index : usable_collections_)
		out.add_usable_collection_ids(index);
	// Contexts are written in list order without their ids; unpack_data matches them to
	// collections by position alone.
	for (const qarn_play_context &context : play_contexts_)
		context.pack(*out.add_play_contexts());
}

void qarn_slot::unpack_data(const schedule_channel_data_slot_data &in)
{
	id_ = in.id();
	updated_at_ = in.slot_updated_at();
	rrule_ = in.has_rrule() ? qarn_rrule::unpack(in.rrule()) : qarn_rrule{0, 0, 0, 0, 0, 0, 0};
	collection_ids_.assign(in.collection_ids().begin(), in.collection_ids().end());
	// Taken over as stored; get_usable_collections recomputes the list before reading it.
	usable_collections_.assign(in.usable_collection_ids().begin(), in.usable_collection_ids().end());
	play_contexts_.clear();
	for (const play_context_data &context : in.play_contexts())
		play_contexts_.push_back(qarn_play_context::unpack(context));
	// One context per collection, whatever the stored data held.
	play_contexts_.resize(collection_ids_.size());
}

bool qarn_slot::has_collection(const std::string &collection_id) const
{
	return std::find(collection_ids_.begin(), collection_ids_.end(), collection_id) != collection_ids_.end();
}

bool qarn_slot::try_get_collection(int32_t index, std::shared_ptr<qarn_collection_interface> &out) const
{
	// Cleared first, so out is null on each false return; get_collection relies on this and
	// ignores the result.
	out.reset();
	if (index < 0 || index >= static_cast<int32_t>(collection_ids_.size()) || !collections_)
		return false;
	out = collections_->get_or_create(collection_ids_[static_cast<size_t>(index)]);
	return out != nullptr;
}

std::shared_ptr<qarn_collection_interface> qarn_slot::get_collection(int32_t index) const
{
	std::shared_ptr<qarn_collection_interface> out;
	try_get_collection(index, out);
	return out;
}

qarn_play_context *qarn_slot::get_play_ctx(int32_t index)
{
	if (index >= 0 && index < static_cast<int32_t>(play_contexts_.size()))
		return &play_contexts_[static_cast<size_t>(index)];
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_string(fmt::format("tried to get non-existant scheduler play_context: {}/{}", index,
					   play_contexts_.size()));
	return nullptr;
}

// Chains channel id, rule and slot id, each step seeding the next. A changed rule therefore
// changes the hash, and collection hashes made from the earlier one no longer match in
// find_play_ctx.
uint32_t qarn_slot::get_hash(const std::string &channel_id) const noexcept
{
	uint32_t h = fnv1a_32_cstr(channel_id.c_str());
	h = rrule_.hash(h);
	return fnv1a_32_string(h, id_);
}

uint32_t qarn_slot::get_collection_hash(uint32_t seed, int32_t index) const
{
	uint32_t h = seed;
	if (index >= 0 && index < static_cast<int32_t>(collection_ids_.size()))
		h = fnv1a_32_string(h, collection_ids_[static_cast<size_t>(index)]);
	// The index is mixed in as decimal text, so one id listed at 0 and at 2 gets two different
	// hashes. An index out of range contributes just this part.
	return fnv1a_32_string(h, std::to_string(index));
}

// Stops at the first collection that has tracks, so later ones are not loaded here. If none has
// any, the last one examined decides: an empty one followed by an unloaded one gives
// collection_not_loaded.
channel_state qarn_slot::get_channel_state()
{
	channel_state result = channel_state::active_slot_has_no_playable_content;
	for (int32_t i = 0; i < static_cast<int32_t>(collection_ids_.size()); ++i) {
		std::shared_ptr<qarn_collection_interface> collection;
		if (!try_get_collection(i, collection))
			continue;
		// A failed load is logged and not returned; the checks below go by what the collection
		// holds afterwards.
		QARN_LOG_RET(collection->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
		const char *verdict = nullptr;
		if (collection->has_valid_header() && collection->is_tracks_loaded()) {
			if (collection->get_num_tracks() != 0)
				return channel_state::active_slot;
			result = channel_state::collection_empty;
			verdict = "' is empty. (RRULE: '";
		} else {
			result = channel_state::collection_not_loaded;
			verdict = "' is not loaded. (RRULE: '";
		}
		QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
			.append_cstr("Slot collection '")
			.append_kv({"collection_id", collection->get_id()})
			.append_cstr(verdict)
			.append_kv({"rrule", rrule_.to_string()})
			.append_cstr("')");
	}
	return result;
}

bool qarn_slot::is_active_at(time_point_ns t)
{
	// The rule is tested first, so no collection is loaded for a time outside the slot.
	if (!zone_ || !rrule_.contains(*zone_, t))
		return false;
	return get_channel_state() == channel_state::active_slot;
}

// Loads nothing itself: a collection without a valid header or loaded tracks is left out until a
// later call finds it ready.
void qarn_slot::update_usable_collections()
{
	std::vector<int32_t> usable;
	for (int32_t i = 0; i < static_cast<int32_t>(collection_ids_.size()); ++i) {
		std::shared_ptr<qarn_collection_interface> collection;
		if (try_get_collection(i, collection) && collection->has_valid_header() && collection->is_tracks_loaded() &&
		    collection->get_num_tracks() > 0)
			usable.push_back(i);
	}
	usable_collections_ = std::move(usable);
}

std::vector<usable_collection> qarn_slot::get_usable_collections(const std::string &channel_id)
{
	update_usable_collections();
	const uint32_t slot_hash = get_hash(channel_id);
	std::vector<usable_collection> out;
	out.reserve(usable_collections_.size());
	for (const int32_t n : usable_collections_) {
		usable_collection element;
		// The pointer goes into play_contexts_, so a later load_json with a different list leaves
		// it dangling.
		element.collection = get_collection(n);
		element.play_context = get_play_ctx(n);
		// The slot hash serves as the seed for the collection hash and is also stored beside it. A
		// change id of -1 stands for no context.
		element.rewind = {get_collection_hash(slot_hash, n), slot_hash,
				  element.play_context ? element.play_context->change_id : -1, 0};
		out.push_back(std::move(element));
	}
	return out;
}

// Recomputes the hash at each index and compares. A collection that moved from index 0 to 1 is no
// longer found by its old hash, and the result is then null.
qarn_play_context *qarn_slot::find_play_ctx(const std::string &channel_id, uint32_t collection_hash)
{
	const uint32_t slot_hash = get_hash(channel_id);
	for (int32_t i = 0; i < static_cast<int32_t>(collection_ids_.size()); ++i)
		if (get_collection_hash(slot_hash, i) == collection_hash)
			return get_play_ctx(i);
	return nullptr;
}

void qarn_slot::reinit_play_contexts()
{
	for (qarn_play_context &context : play_contexts_)
		context.reinit();
}

void qarn_slot::clear_ondemand()
{
	for (qarn_play_context &context : play_contexts_)
		context.set_ondemand(ONDEMAND_NONE);
}

// Tokens match the collection list as it is during the call. load_json does not touch them, so a
// changed list is covered after the next call with release false.
void qarn_slot::set_update_tokens(bool release)
{
	if (release) {
		update_tokens_.clear();
		return;
	}
	std::vector<std::shared_ptr<collection_update_token>> tokens;
	for (int32_t i = 0; i < static_cast<int32_t>(collection_ids_.size()); ++i)
		if (std::shared_ptr<qarn_collection_interface> collection = get_collection(i))
			tokens.push_back(collection->acquire_update_token());
	// The old tokens go only now, so no collection sees a moment without one.
	update_tokens_ = std::move(tokens);
}

// Not a pure read, since asking for the channel state can load collections. Each release() passes
// ownership of a child to its JSON parent.
json_ptr qarn_slot::get_json()
{
	json_ptr view = json_make_object();
	json_add_string(view.get(), "slot_id", id_);
	// Stored as signed, so a hash above 2147483647 appears negative.
	json_add_int(view.get(), "slot_id_hash", static_cast<int32_t>(fnv1a_32_cstr(id_.c_str())));
	json_object_object_add(view.get(), "rrule", rrule_.get_json().release());
	// Read once, so contains_now and the window below refer to the same instant.
	const time_point_ns now = qarn_now();
	json_add_bool(view.get(), "contains_now", zone_ && rrule_.contains(*zone_, now));
	// This state ignores the rule, so it can say active_slot while contains_now is false.
	json_add_cstr(view.get(), "slot_channel_state", channel_state_name(get_channel_state()));
	json_add_int(view.get(), "num_collections", static_cast<int32_t>(collection_ids_.size()));
	json_add_int(view.get(), "prefetch_collection_index", prefetch_collection_index);
	json_ptr play(json_object_new_array());
	for (const qarn_play_context &context : play_contexts_)
		json_object_array_add(play.get(), context.get_json().release());
	json_object_object_add(view.get(), "play", play.release());
	json_ptr collections(json_object_new_array());
	for (int32_t i = 0; i < static_cast<int32_t>(collection_ids_.size()); ++i) {
		json_ptr element = json_make_object();
		json_add_string(element.get(), "id", collection_ids_[static_cast<size_t>(i)]);
		if (std::shared_ptr<qarn_collection_interface> collection = get_collection(i))
			json_add_string(element.get(), "title", collection->get_title());
		json_object_array_add(collections.get(), element.release());
	}
	json_object_object_add(view.get(), "collections", collections.release());
	if (zone_) {
		const rrule_window window = rrule_.get_window(*zone_, now);
		json_object_object_add(view.get(), "time_start", json_new_time_in_zone(*zone_, window.start).release());
		json_object_object_add(view.get(), "time_stop", json_new_time_in_zone(*zone_, window.end).release());
	}
	// Seconds become nanoseconds: 1.5 gives 1500000000.
	json_object_object_add(view.get(), "slot_updated_at",
			       json_new_time_utc(static_cast<time_point_ns>(updated_at_ * 1e9)).release());
	return view;
}

} // namespace qarn
