#include "qarn/channel_db/schedule_slot.h"

#include "proto-util/utf8_clean.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/channel_db/channel_json.h"
#include "qarn/channel_db/channel_peers.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/timeline/timezone_module.h"
#include "util/json.h"
#include "util/string.h"

#include <fmt/printf.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

namespace qarn {

namespace {

bool has_tracks_to_play(const qarn_collection &c)
{
	return c.has_valid_header() && c.is_tracks_loaded() && c.get_num_tracks() > 0;
}

} // namespace

qarn_slot::qarn_slot(const channel_peers &p, std::string slot_id) : peers(&p), id(std::move(slot_id)) {}

qarn_slot::~qarn_slot() = default;

const qarn_timezone_interface &qarn_slot::zone() const
{
	// Without the module the rules read in UTC, as the module does at start.
	static const qarn_timezone utc;
	return peers->timezone != nullptr ? *peers->timezone : utc;
}

ret_t qarn_slot::parse_rrule(json_object *slot)
{
	const char *rule = json_get_cstr(slot, "rrule");
	const char *start = json_get_cstr(slot, "start");
	// Milliseconds, of which the rule holds whole seconds in 32 bits.
	const int64_t whole_seconds = json_get_int64(slot, "duration", 0) / 1000;
	if (rule == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "Bad slot - no rrule");
	if (start == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "Bad slot - no start");
	if (whole_seconds == 0)
		return QARN_RET(FAIL_BAD_DATA, "Bad slot - no duration");
	if (whole_seconds < std::numeric_limits<int32_t>::min() || whole_seconds > std::numeric_limits<int32_t>::max())
		return QARN_RET(FAIL_BAD_DATA, "Bad slot - duration of %lld s is out of range",
				static_cast<long long>(whole_seconds));
	const auto seconds = static_cast<int32_t>(whole_seconds);
	const int parsed = rrule.parse(rule, start, seconds);
	if (parsed != qarn_rrule::PARSE_OK)
		return QARN_RET(FAIL_BAD_DATA, "Failed to parse rrule, code %d. rrule: '%s' start: '%s' duration: '%i'",
				parsed, truncate_for_log(rule), truncate_for_log(start), seconds);
	return {};
}

ret_t qarn_slot::load_json(json_object *slot)
{
	const double updated = json_get_time_seconds(slot, "updatedAt", 0.0);
	// A refused rule leaves the one the slot held.
	const qarn_rrule held = rrule;
	if (ret_t r = parse_rrule(slot)) {
		rrule = held;
		return r;
	}
	if (updated_at > updated) {
		ret_t old = QARN_RET(FAIL, "Old data loading slot %0.1fs %s", updated_at - updated, rrule.to_string());
		rrule = held;
		return old;
	}
	QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
		.append_string(fmt::format("Slot loaded, age: {}s schedule_type: {}", updated_at - updated,
					   rrule.to_string()));
	std::vector<std::string> ids;
	if (json_object *list = json_get_object(slot, "collections"); json_is_array(list)) {
		for (size_t i = 0; i < json_object_array_length(list); ++i) {
			json_object *item = json_object_array_get_idx(list, i);
			// A null element names no collection.
			if (item != nullptr) {
				ids.push_back(json_object_get_type(item) == json_type_string
						      ? json_object_get_string(item)
						      : json_object_to_json_string(item));
				// Kept as the session file can store it.
				utf8_clean(ids.back());
			}
		}
	}
	if (ids != collection_ids) {
		// Each context follows its collection's id: a collection that moves
		// in the list keeps its place in its pass and its seed, and a new
		// one starts afresh instead of taking over another's.
		// A repeated id takes its old places in order.
		std::unordered_map<std::string, std::deque<size_t>> old_places;
		for (size_t old = 0; old < collection_ids.size(); ++old)
			old_places[collection_ids[old]].push_back(old);
		std::vector<qarn_play_context> contexts;
		contexts.reserve(ids.size());
		for (const std::string &c : ids) {
			const auto found = old_places.find(c);
			if (found != old_places.end() && !found->second.empty() &&
			    found->second.front() < play_contexts.size()) {
				contexts.push_back(play_contexts[found->second.front()]);
				found->second.pop_front();
			} else {
				contexts.emplace_back();
			}
		}
		play_contexts = std::move(contexts);
		usable_collections.clear();
		for (size_t i = 0; i < ids.size(); ++i)
			usable_collections.push_back(static_cast<int32_t>(i));
		collection_ids = std::move(ids);
		hash_index_valid = false;
		playable_hint = -1;
		if (peers->collection_db != nullptr)
			for (const std::string &c : collection_ids)
				peers->collection_db->get_or_create(c);
	}
	updated_at = updated;
	return {};
}

void qarn_slot::pack_data(schedule_channel_data_slot_data &out) const
{
	out.set_id(id);
	out.set_slot_updated_at(updated_at);
	rrule.pack(*out.mutable_rrule());
	for (const std::string &c : collection_ids)
		out.add_collection_ids(c);
	for (int32_t u : usable_collections)
		out.add_usable_collection_ids(u);
	for (const qarn_play_context &ctx : play_contexts)
		ctx.pack(*out.add_play_contexts());
}

ret_t qarn_slot::unpack_data(const schedule_channel_data_slot_data &in)
{
	if (ret_t refused = qarn_rrule::unpack(in.rrule(), rrule))
		return ret_chain(refused, QARN_RET(FAIL_BAD_DATA, "Stored slot '%s' has no usable rule", in.id()));
	id = in.id();
	updated_at = in.slot_updated_at();
	if (!seconds_to_ns(updated_at)) {
		// Read as never updated: the next fetch's slot replaces it.
		QARN_LOG(LOG_CHANNEL, log_severity::WARN)
			.append_string(fmt::sprintf("Stored slot '%s' was updated at %g s, read as never", id, updated_at));
		updated_at = 0;
	}
	collection_ids.assign(in.collection_ids().begin(), in.collection_ids().end());
	usable_collections.assign(in.usable_collection_ids().begin(), in.usable_collection_ids().end());
	play_contexts.clear();
	for (const auto &ctx : in.play_contexts())
		play_contexts.push_back(qarn_play_context::unpack(ctx));
	// One context per collection, whatever the stored data held.
	play_contexts.resize(collection_ids.size());
	hash_index_valid = false;
	playable_hint = -1;
	return {};
}

bool qarn_slot::has_collection(const std::string &collection_id) const
{
	return std::find(collection_ids.begin(), collection_ids.end(), collection_id) != collection_ids.end();
}

bool qarn_slot::try_get_collection(int32_t index, std::shared_ptr<qarn_collection> &out) const
{
	out.reset();
	if (index < 0 || index >= num_collections() || peers->collection_db == nullptr)
		return false;
	++collection_lookups;
	out = peers->collection_db->get_or_create(collection_ids[index]);
	return out != nullptr;
}

std::shared_ptr<qarn_collection> qarn_slot::get_collection(int32_t index) const
{
	std::shared_ptr<qarn_collection> out;
	try_get_collection(index, out);
	return out;
}

qarn_play_context *qarn_slot::get_play_ctx(int32_t index)
{
	if (index >= 0 && index < static_cast<int32_t>(play_contexts.size()))
		return &play_contexts[index];
	QARN_LOG(LOG_CORVO, log_severity::WARN)
		.append_string(fmt::format("tried to get non-existant scheduler play_context: {}/{}", index,
					   play_contexts.size()));
	return nullptr;
}

uint32_t qarn_slot::get_hash(const std::string &channel_id) const
{
	uint32_t h = fnv1a_32_cstr(channel_id.c_str());
	h = rrule.hash(h);
	return fnv1a_32_string(h, id);
}

uint32_t qarn_slot::get_collection_hash(uint32_t seed, int32_t index) const
{
	uint32_t h = seed;
	if (index >= 0 && index < num_collections())
		h = fnv1a_32_string(h, collection_ids[index]);
	return fnv1a_32_string(h, std::to_string(index));
}

channel_state qarn_slot::get_channel_state() const
{
	// Each collection that loads asks again: a walk from the top each time
	// would cost the zone its size squared.
	if (playable_hint >= 0) {
		std::shared_ptr<qarn_collection> c;
		if (try_get_collection(playable_hint, c)) {
			QARN_LOG_FAILURE(c->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
			if (c->has_valid_header() && c->is_tracks_loaded() && c->get_num_tracks() != 0)
				return channel_state::active_slot;
		}
		playable_hint = -1;
	}
	channel_state result = channel_state::active_slot_has_no_playable_content;
	for (int32_t i = 0; i < num_collections(); ++i) {
		std::shared_ptr<qarn_collection> c;
		if (!try_get_collection(i, c))
			continue;
		QARN_LOG_FAILURE(c->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
		if (c->has_valid_header() && c->is_tracks_loaded()) {
			if (c->get_num_tracks() != 0) {
				playable_hint = i;
				return channel_state::active_slot;
			}
			result = channel_state::collection_empty;
			QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
				.append_string("Slot collection '" + c->get_id() + "' is empty. (RRULE: '" +
					       rrule.to_string() + "')");
		} else {
			result = channel_state::collection_not_loaded;
			QARN_LOG(LOG_SCHEDULER, log_severity::DEBUG)
				.append_string("Slot collection '" + c->get_id() + "' is not loaded. (RRULE: '" +
					       rrule.to_string() + "')");
		}
	}
	return result;
}

rrule_window qarn_slot::get_window(time_point_ns t) const
{
	return rrule.get_window(zone(), t);
}

bool qarn_slot::window_contains(time_point_ns t) const
{
	return rrule.contains(zone(), t);
}

bool qarn_slot::is_active_at(time_point_ns t) const
{
	return window_contains(t) && get_channel_state() == channel_state::active_slot;
}

void qarn_slot::update_usable_collections()
{
	usable_collections.clear();
	for (int32_t i = 0; i < num_collections(); ++i) {
		std::shared_ptr<qarn_collection> c;
		if (try_get_collection(i, c) && has_tracks_to_play(*c))
			usable_collections.push_back(i);
	}
}

std::vector<qarn_collection_pick_context> qarn_slot::get_usable_collections(const std::string &channel_id)
{
	update_usable_collections();
	std::vector<qarn_collection_pick_context> out;
	for (int32_t n : usable_collections)
		out.push_back(make_pick(channel_id, n, get_collection(n)));
	return out;
}

std::shared_ptr<qarn_collection> qarn_slot::get_usable_collection(int32_t index)
{
	std::shared_ptr<qarn_collection> c;
	if (!try_get_collection(index, c))
		return nullptr;
	QARN_LOG_FAILURE(c->load_data(true, QARN_FFL), LOG_CORVO, log_severity::ERROR);
	return has_tracks_to_play(*c) ? c : nullptr;
}

qarn_collection_pick_context qarn_slot::make_pick(const std::string &channel_id, int32_t index,
						  std::shared_ptr<qarn_collection> collection)
{
	const uint32_t slot_hash = get_hash(channel_id);
	qarn_play_context *ctx = get_play_ctx(index);
	return {std::move(collection), ctx, get_collection_hash(slot_hash, index), slot_hash,
		ctx != nullptr ? ctx->change_id : -1, 0};
}

const std::vector<int32_t> &qarn_slot::find_collection_hash(const std::string &channel_id, uint32_t collection_hash)
{
	static const std::vector<int32_t> none;
	// The hashes follow from the slot hash and the list alone.
	const uint32_t seed = get_hash(channel_id);
	if (!hash_index_valid || hash_index_seed != seed) {
		hash_index.clear();
		for (int32_t i = 0; i < num_collections(); ++i)
			hash_index[get_collection_hash(seed, i)].push_back(i);
		hash_index_seed = seed;
		hash_index_valid = true;
	}
	const auto found = hash_index.find(collection_hash);
	return found != hash_index.end() ? found->second : none;
}

qarn_play_context *qarn_slot::find_play_ctx(const std::string &channel_id, uint32_t collection_hash)
{
	const std::vector<int32_t> &indices = find_collection_hash(channel_id, collection_hash);
	return indices.empty() ? nullptr : get_play_ctx(indices.front());
}

void qarn_slot::reinit_play_contexts()
{
	for (qarn_play_context &ctx : play_contexts)
		ctx.reinit();
}

void qarn_slot::clear_ondemand()
{
	for (qarn_play_context &ctx : play_contexts)
		ctx.set_ondemand(ONDEMAND_NONE);
}

void qarn_slot::set_update_tokens(bool release)
{
	if (release) {
		update_tokens.clear();
		return;
	}
	std::vector<std::shared_ptr<collection_update_token>> taken;
	for (int32_t i = 0; i < num_collections(); ++i)
		if (auto c = get_collection(i))
			taken.push_back(c->acquire_update_token());
	// The new tokens are taken before the old go, so no collection sees a
	// moment without one.
	update_tokens.swap(taken);
}

json_ptr qarn_slot::get_json() const
{
	json_ptr out = json_make_object();
	json_add_string(out.get(), "slot_id", id);
	json_add_int(out.get(), "slot_id_hash", static_cast<int32_t>(fnv1a_32_cstr(id.c_str())));
	json_put(out.get(), "rrule", rrule.get_json());
	const time_point_ns now = qarn_now();
	json_add_bool(out.get(), "contains_now", window_contains(now));
	json_add_cstr(out.get(), "slot_channel_state", channel_state_name(get_channel_state()));
	json_add_int(out.get(), "num_collections", num_collections());
	json_add_int(out.get(), "prefetch_collection_index", static_cast<int32_t>(prefetch_collection_index));
	json_ptr play(json_object_new_array());
	for (const qarn_play_context &ctx : play_contexts)
		json_object_array_add(play.get(), ctx.get_json().release());
	json_put(out.get(), "play", std::move(play));
	json_ptr list(json_object_new_array());
	for (int32_t i = 0; i < num_collections(); ++i) {
		json_ptr item = json_make_object();
		json_add_string(item.get(), "id", collection_ids[i]);
		if (auto c = get_collection(i))
			json_add_string(item.get(), "title", c->get_title());
		json_object_array_add(list.get(), item.release());
	}
	json_put(out.get(), "collections", std::move(list));
	const rrule_window window = get_window(now);
	json_put(out.get(), "time_start", json_new_time_in_zone(zone(), window.start));
	json_put(out.get(), "time_stop", json_new_time_in_zone(zone(), window.end));
	json_put(out.get(), "slot_updated_at", json_new_time_utc(seconds_to_ns(updated_at).value_or(0)));
	return out;
}

} // namespace qarn
