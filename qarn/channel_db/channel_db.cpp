/*
 * Owns the channels by id and the list of recently played ones, and links them to the zone, the
 * collection registry and the task manager. Channels come in through get_or_create or from stored
 * data, and leave by command, by idle purge or when the store is emptied. Zone and source events
 * select the current channel, which alone holds update tokens, and some events are then passed on
 * to the channels. Changes set a flag, and a delayed task announces them together in one event.
 * Stored data is expected before qarn_init, which hands the modules to restored channels and
 * registers them.
 */
#include "qarn/channel_db/channel_db.h"

#include "proto-util/pack.h"
#include "proto-util/time_convert.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/timeline/timezone_module.h"
#include "qarn/track_db/track_db_interface.h"
#include "qarn/channel_db/channel_json.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/thread_role.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace qarn {

namespace {

// Changes within this delay of the first one share a single announcement.
constexpr duration_ns PENDING_CHANGES_DELAY = 10 * NS_PER_SEC;

ret_t make_channel_db(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_channel_db>(app);
	return {};
}

// L_UPDATE_CHANNEL is left out: channels fire it themselves after a header load, and the store
// handles it alone.
bool is_forwarded(t_event type)
{
	switch (type) {
	case UPDATE_SOUNDZONE:
	case APP_ONLINE_STATE_CHANGED:
	case CONFIG_CHANGED:
	case L_COLLECTION_HEADER_LOADED:
	case PAIRING_COMPLETE:
	case PLAYBACK_SOURCE_CHANGED:
	case AUTHENTICATION_DONE:
		return true;
	default:
		return false;
	}
}

// Each collection object once, in the order first seen; seen holds those of
// into, so a zone's thousands cost one look-up each.
void merge_unique(std::vector<std::shared_ptr<qarn_collection_interface>> &into,
		  std::unordered_set<const qarn_collection_interface *> &seen,
		  std::vector<std::shared_ptr<qarn_collection_interface>> from)
{
	// Lists {A, B} and then {B, C} give A, B, C; nulls are dropped. Identity is the object's
	// address, not its id.
	for (auto &c : from)
		if (c && seen.insert(c.get()).second)
			into.push_back(std::move(c));
}

} // namespace

const qarn_module_descriptor channel_db_module_descriptor{"channel_db", MODULE_CHANNEL_DB, make_channel_db};

// Only defines the tasks and the factory. Nothing runs until qarn_init registers the tasks, and
// both lambdas capture this, so the store must outlive them.
qarn_channel_db::qarn_channel_db(qarn_application *a)
	: qarn_channel_db_interface(MODULE_CHANNEL_DB, "channel_db"), app(a),
	  queue_source(std::make_shared<qarn_schedulable_source_queue_collection>(a))
{
	// Handed over as pointer and length; static storage keeps the array valid after the
	// constructor returns.
	static constexpr ret_code_t ignored[] = {FAIL_UNAVAILABLE, FAIL_SHUTTING_DOWN};
	garbage_collect_task = make_task_def(
		"channel_db::garbage_collect", 600 * NS_PER_SEC, 600 * NS_PER_SEC,
		[this](qarn_task_interface *, qarn_promise *, time_point_ns now) {
			garbage_collect(now);
			return ret_t{};
		},
		DEVICE_ERROR_CHANNEL_DB_GARBAGE_COLLECT, 0, ignored, std::size(ignored));
	// The daily period is a backstop. The usual run is the one mark_changed asks for, ten seconds
	// after a change.
	offline_states_task = make_task_def(
		"channel_db::offline_states", 86400 * NS_PER_SEC, 86400 * NS_PER_SEC,
		[this](qarn_task_interface *, qarn_promise *, time_point_ns) {
			process_pending_changes();
			return ret_t{};
		},
		0, 0, ignored, std::size(ignored));
	// Used by get_or_create; unpack_data calls qarn_channel_new directly.
	factory = [this](const std::string &id, qarn_channel_type type) { return qarn_channel_new(*this, id, type); };
	// Channels restored from the session file are made before the modules
	// are taken; they get them at qarn_init.
	peers.source.app = a;
}

qarn_channel_db::~qarn_channel_db() = default;

ret_t qarn_channel_db::qarn_init(qarn_application *a)
{
	QARN_ASSERT_APPLICATION_THREAD();
	app = a;
	task_manager = a->find<qarn_task_manager_interface>();
	collection_db = a->find<qarn_collection_db>();
	soundzone = a->find<qarn_soundzone_interface>();
	// Assigned in place, since channels made earlier hold a pointer to this object. It has to be
	// complete before the doregister calls below, which look up the zone and the registry through
	// it.
	peers = {{a, a->find<qarn_track_db_interface>(), a->find<qarn_scheduler_interface>()},
		 a->get_session(),
		 a->find<qarn_auth_interface>(),
		 soundzone,
		 task_manager,
		 collection_db,
		 a->find<qarn_timezone>(),
		 {a->find<qarn_request_manager_interface>(), a->find<qarn_metric_collector_interface>(), a->get_session()}};
	register_commands(a->find<qarn_cmd_interface>());
	if (task_manager != nullptr) {
		task_manager->register_task(garbage_collect_task);
		task_manager->register_task(offline_states_task);
		// The first purge check comes after 60 s instead of a full 600 s period.
		QARN_LOG_FAILURE(task_manager->run_in_if_not_failed(garbage_collect_task.name, 60 * NS_PER_SEC, QARN_FFL),
			     LOG_CORVO, log_severity::ERROR);
		QARN_LOG_FAILURE(task_manager->run_in(offline_states_task.name, PENDING_CHANGES_DELAY, QARN_FFL), LOG_CORVO,
			     log_severity::ERROR);
	}
	// The registry keeps whatever some stored channel refers to.
	if (collection_db != nullptr)
		collection_db->set_referenced_collections(
			[this](time_point_ns now) { return get_collections(now, ALL_CHANNELS); });
	for (const auto &[id, channel] : channels) {
		// A cast across to the other base class. That part of a channel holds source peers of its
		// own, so restored channels need them handed over explicitly.
		if (auto *source = dynamic_cast<qarn_schedulable_source *>(channel.get()))
			source->take_peers(peers.source);
		channel->doregister();
	}
	QARN_LOG_FAILURE(queue_source->init(peers.source, collection_db), LOG_CORVO, log_severity::ERROR);
	return {};
}

void qarn_channel_db::register_commands(qarn_cmd_interface *cmds)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (cmds == nullptr)
		return;
	// Wraps an action on an id as a command handler. If the argument cannot be read, done gets
	// that failure and the action is not run; otherwise done gets the action's result, so it is
	// called once on either path.
	const auto on_id = [this](auto act) {
		return [this, act](qarn_cmd_args args, qarn_cmd_done done) {
			std::string id;
			if (ret_t r = cmd_get_arg(args, 0, "id", id))
				return done(r);
			done(act(id));
		};
	};
	const qarn_cmd_arg id_arg{CMD_ARG_STRING, "id"};
	cmds->register_command("remove_channel", on_id([this](const std::string &id) { return remove_channel(id); }),
			       CMD_ON_APP_THREAD, id_arg);
	cmds->register_command("download_channel",
			       on_id([this](const std::string &id) { return download_channel(id); }), CMD_ON_APP_THREAD,
			       id_arg);
}

ret_t qarn_channel_db::qarn_shutdown(qarn_application *)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// The registry outlives this module's shutdown: it must not call back.
	if (collection_db != nullptr)
		collection_db->set_referenced_collections({});
	// Done while the registry is still there, because unregister gives the collection ids back to
	// it.
	clear_channels();
	QARN_LOG_FAILURE(queue_source->shutdown(), LOG_CORVO, log_severity::ERROR);
	return {};
}

// Unlike shutdown, this also forgets the recently played channels, which pack_data would otherwise
// store again.
ret_t qarn_channel_db::qarn_reset(qarn_application *)
{
	QARN_ASSERT_APPLICATION_THREAD();
	recent.clear();
	clear_channels();
	return {};
}

// Makes the zone's channel if it is not stored yet. With no zone module or an empty channel id, it
// returns early and the tokens stay as they are.
void qarn_channel_db::select_current_channel()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (soundzone == nullptr)
		return;
	auto current = get_or_create(soundzone->get_channel_id(),
				     static_cast<qarn_channel_type>(soundzone->get_channel_type()));
	if (!current)
		return;
	// Only the current channel keeps its collections fetched.
	current->set_update_tokens(false);
	// The others release only after the current channel has taken its tokens, so a collection used
	// by both keeps at least one throughout.
	for (const auto &[id, channel] : channels)
		if (id != current->get_id())
			channel->set_update_tokens(true);
}

ret_t qarn_channel_db::qarn_event_handler(qarn_application *a, const qarn_event &event)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// Selection comes before forwarding, so the channels handle a zone or source event with the
	// current channel already stored and holding its tokens.
	if (event.type == UPDATE_SOUNDZONE || event.type == L_UPDATE_CHANNEL || event.type == PLAYBACK_SOURCE_CHANGED)
		select_current_channel();
	// A finished prefetch changes what can be played offline, so it is announced like a change of
	// channels.
	if (event.type == L_PREFETCH_DID_COMPLETE)
		mark_changed();
	if (!is_forwarded(event.type))
		return {};
	// A copy: a channel's handler may reach back into the store.
	const auto held = channels;
	for (const auto &[id, channel] : held)
		if (ret_t r = channel->qarn_event_handler(*a, event))
			return r;
	return {};
}

std::shared_ptr<qarn_channel_interface> qarn_channel_db::get_channel(const std::string &id)
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto it = channels.find(id);
	return it == channels.end() ? nullptr : it->second;
}

// Returns a stored channel even when its type differs from the one asked for; the mismatch is only
// logged, so callers should not rely on the type they passed.
std::shared_ptr<qarn_channel_interface> qarn_channel_db::get_or_create(const std::string &id, qarn_channel_type type)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (id.empty())
		return nullptr;
	if (auto stored = get_channel(id)) {
		if (stored->get_type() != type)
			QARN_LOG(LOG_CHANNEL, log_severity::ERROR)
				.append_string(fmt::format("Found channel not of same type as requested ({} != {})",
							   static_cast<int>(stored->get_type()), static_cast<int>(type)));
		return stored;
	}
	std::shared_ptr<qarn_channel_interface> made = factory ? factory(id, type) : nullptr;
	if (made) {
		// Stored before doregister, so a look-up made from there finds this channel instead of
		// making a second one.
		channels[id] = made;
		made->doregister();
		// A new channel's access time starts at 0; without this, the next garbage_collect would
		// see it as idle for decades and purge it once it is no longer current.
		made->touch();
	}
	mark_changed();
	return made;
}

// Looks up without creating, so it is null until select_current_channel has made the zone's
// channel.
std::shared_ptr<qarn_channel_interface> qarn_channel_db::get_current_channel()
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (soundzone == nullptr)
		return nullptr;
	const std::string id = soundzone->get_channel_id();
	return id.empty() ? nullptr : get_channel(id);
}

std::vector<std::string> qarn_channel_db::get_recent_channel_ids()
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::vector<std::string> ids;
	for (const auto &r : recent.records())
		ids.push_back(r.channel_id);
	return ids;
}

// Walks the live map, not a copy, so unregister and clear_content must not add or remove channels.
// The recent list is left alone.
void qarn_channel_db::clear_channels()
{
	QARN_ASSERT_APPLICATION_THREAD();
	for (const auto &[id, channel] : channels) {
		channel->unregister();
		channel->clear_content();
	}
	channels.clear();
	mark_changed();
}

void qarn_channel_db::set_recent_channel(const std::string &id, qarn_channel_type type)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// RECENT_CHANNEL_UPDATED is fired only when this result tests false.
	if (recent.update_recent_channel(id, type, qarn_now()))
		return;
	if (app != nullptr)
		QARN_LOG_FAILURE(app->fire_event_no_data(RECENT_CHANNEL_UPDATED, qarn_now(), QARN_FFL), LOG_CORVO,
			     log_severity::ERROR);
}

ret_t qarn_channel_db::remove_channel(const std::string &id)
{
	QARN_ASSERT_APPLICATION_THREAD();
	QARN_LOG(LOG_CHANNEL, log_severity::INFO).append_string("request remove channel " + id);
	// The playing channel is refused before anything is touched, since removing it would take the
	// source away from playback.
	if (auto current = get_current_channel(); current && current->get_id() == id)
		return QARN_RET(FAIL_UNSUPPORTED, "unable to remove the current playing channel:%s", id);
	auto it = channels.find(id);
	if (it == channels.end())
		return QARN_RET(FAIL, "nonexistent channel id:%s", id);
	// Holds a reference of its own, so erasing the map entry does not destroy the channel while
	// this method is still running.
	const auto channel = it->second;
	// A failure here does not stop the removal; it is returned at the end, so the caller can get a
	// failure although the channel is gone. The downloads go first, before unregister marks the
	// collections for deletion.
	ret_t ret = channel->remove_downloads();
	channel->unregister();
	channels.erase(it);
	mark_changed();
	// Announces now instead of after ten seconds. The task already asked for still runs, finds
	// nothing changed and returns.
	process_pending_changes();
	// Asked for after the erase, because the registry keeps what the store's channels refer to and
	// would otherwise still count this one.
	if (collection_db != nullptr)
		collection_db->request_purge_collection();
	return ret;
}

ret_t qarn_channel_db::download_channel(const std::string &id)
{
	QARN_ASSERT_APPLICATION_THREAD();
	QARN_LOG(LOG_CHANNEL, log_severity::INFO).append_string("request download channel " + id);
	return {};
}

// Removes channels left unused for longer than the timeout. Purged channels are unregistered, but
// unlike in remove_channel their downloads are not removed here directly.
void qarn_channel_db::garbage_collect(time_point_ns now)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// A missing or unusable setting must not purge every channel on every run.
	int64_t timeout_secs = app != nullptr ? app->get_config().get_int64("channel_db_purge_timeout_secs", nullptr,
									   DEFAULT_PURGE_TIMEOUT_SECS)
					      : DEFAULT_PURGE_TIMEOUT_SECS;
	if (timeout_secs <= 0)
		timeout_secs = DEFAULT_PURGE_TIMEOUT_SECS;
	// A timeout longer than nanoseconds can hold never purges.
	const duration_ns purge =
		seconds_to_ns(static_cast<double>(timeout_secs)).value_or(std::numeric_limits<duration_ns>::max());
	const auto current = get_current_channel();
	for (auto it = channels.begin(); it != channels.end();) {
		const auto &channel = it->second;
		// Any one of the three keeps a channel: being current, being idle for no longer than the
		// limit, or fetching. With a limit of 86400 s, exactly 86400 s idle still stays. Without a
		// current channel the pointer is null and matches no entry.
		if (channel == current || now - channel->get_last_accessed() <= purge || channel->is_fetching()) {
			++it;
			continue;
		}
		QARN_LOG(LOG_CHANNEL, log_severity::NOTICE).append_string("Channel '" + it->first + "' obsolete, removing");
		channel->unregister();
		// erase returns the next entry, which is why the loop header does not advance. The channel
		// reference is dead from here on.
		it = channels.erase(it);
		mark_changed();
	}
}

// Three changes within the delay give one run: the first schedules it, the other two find
// processing_scheduled set and return.
void qarn_channel_db::mark_changed()
{
	QARN_ASSERT_APPLICATION_THREAD();
	changed = true;
	if (processing_scheduled)
		return;
	processing_scheduled = true;
	// Before qarn_init there is no task manager to ask; the run that qarn_init schedules itself
	// picks the change up and clears the flag.
	if (task_manager == nullptr)
		return;
	// Emptying the store at shutdown comes through here, when a refusal to schedule is expected,
	// so that code is not logged as an error.
	ret_t r = ret_drop_code(task_manager->run_in(offline_states_task.name, PENDING_CHANGES_DELAY, QARN_FFL),
				FAIL_SHUTTING_DOWN);
	QARN_LOG_FAILURE(r, LOG_CORVO, log_severity::ERROR);
}

void qarn_channel_db::process_pending_changes()
{
	QARN_ASSERT_APPLICATION_THREAD();
	// True for the daily run on a quiet store, and for a task left over after remove_channel
	// announced at once.
	if (!changed)
		return;
	if (app != nullptr)
		QARN_LOG_FAILURE(app->fire_event_no_data(LOCAL_PLAYLISTS_CHANGED, qarn_now(), QARN_FFL), LOG_CORVO,
			     log_severity::ERROR);
	changed = false;
	processing_scheduled = false;
}

// Without ALL_CHANNELS the result holds the current channel or nothing. The time is not used.
std::vector<std::shared_ptr<qarn_channel_interface>> qarn_channel_db::get_channels(time_point_ns, int32_t flags)
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::vector<std::shared_ptr<qarn_channel_interface>> out;
	if ((flags & ALL_CHANNELS) == 0) {
		if (auto current = get_current_channel())
			out.push_back(std::move(current));
		return out;
	}
	for (const auto &[id, channel] : channels)
		out.push_back(channel);
	return out;
}

// One flags value serves two filters: ALL_CHANNELS chooses the channels, and the channels read
// COLLECTIONS_ACTIVE (2) and COLLECTIONS_INACTIVE (4) from it, so these bits must stay distinct.
std::vector<std::shared_ptr<qarn_collection_interface>> qarn_channel_db::get_collections(time_point_ns at,
												int32_t flags)
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::vector<std::shared_ptr<qarn_collection_interface>> out;
	std::unordered_set<const qarn_collection_interface *> seen;
	for (const auto &channel : get_channels(at, flags))
		merge_unique(out, seen, channel->get_collections(at, flags));
	return out;
}

std::vector<std::shared_ptr<qarn_channel_interface>>
qarn_channel_db::get_channels_using_collection(const qarn_collection_interface &collection)
{
	std::vector<std::shared_ptr<qarn_channel_interface>> out;
	for (const auto &[id, channel] : channels) {
		const auto held = channel->get_collections(0, 0);
		// Compares addresses, so the argument has to be the very object the channels get from the
		// registry; another object with the same id would match nothing.
		if (std::any_of(held.begin(), held.end(), [&](const auto &c) { return c.get() == &collection; }))
			out.push_back(channel);
	}
	return out;
}

// Writes the recent list in its own order, and unpack_data restores it in that same order.
ret_t qarn_channel_db::pack_data(google::protobuf::Any *any)
{
	channel_db_module_data data;
	for (const auto &r : recent.records()) {
		auto *entry = data.add_recently_played_channels();
		entry->set_id(r.channel_id);
		entry->set_type(channel_type_to_data(r.type));
		to_timestamp(r.last_played, *entry->mutable_last_played());
	}
	for (const auto &[id, channel] : channels) {
		auto *entry = data.add_channels();
		entry->set_id(id);
		entry->set_type(channel_type_to_data(channel->get_type()));
		// A channel that cannot pack itself still keeps its place.
		QARN_LOG_FAILURE(channel->pack_data(entry->mutable_data()), LOG_CHANNEL, log_severity::ERROR);
	}
	if (qarn_pack_from(*any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

// Restored channels are stored without doregister or touch: qarn_init registers them, and their
// access time comes from the stored data, so idle time goes on counting across a restart.
ret_t qarn_channel_db::unpack_data(const google::protobuf::Any &any)
{
	channel_db_module_data data;
	if (qarn_unpack_to(any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	// Cleared only after the message has been read, so unreadable data leaves the recent list as
	// it was.
	recent.clear();
	for (const auto &entry : data.recently_played_channels())
		recent.restore(entry.id(), channel_type_from_data(entry.type()), from_timestamp(entry.last_played()));
	for (const auto &entry : data.channels()) {
		const qarn_channel_type type = channel_type_from_data(entry.type());
		// A kind this code does not know is skipped, and the channels after it are still restored.
		if (type == qarn_channel_type::NONE)
			continue;
		auto channel = qarn_channel_new(*this, entry.id(), type);
		if (!channel)
			continue;
		// Ends the restore at the first channel that refuses its data; those already read stay
		// stored.
		if (ret_t r = channel->unpack_data(entry.data()))
			return r;
		channels[entry.id()] = std::move(channel);
	}
	return {};
}

// Null for an id the store does not hold; nothing is created for a query.
json_ptr qarn_channel_db::get_channel_json(const std::string &id)
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto channel = get_channel(id);
	return channel ? channel->get_json() : nullptr;
}

// Returns the bare array, which get_json nests under its own key; the summary and recent views
// wrap theirs in an object.
json_ptr qarn_channel_db::get_channels_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	json_ptr array(json_object_new_array());
	for (const auto &[id, channel] : channels)
		json_object_array_add(array.get(), channel->get_json().release());
	return array;
}

json_ptr qarn_channel_db::get_channels_summary_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	json_ptr array(json_object_new_array());
	for (const auto &[id, channel] : channels)
		json_object_array_add(array.get(), channel->get_summary_json().release());
	json_ptr out = json_make_object();
	json_put(out.get(), "channels", std::move(array));
	return out;
}

json_ptr qarn_channel_db::get_recently_played_channels_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	json_ptr array(json_object_new_array());
	for (const auto &r : recent.records()) {
		json_ptr item = json_make_object();
		json_add_string(item.get(), "id", r.channel_id);
		json_add_cstr(item.get(), "type", channel_type_name(r.type));
		// Seconds with a fraction: 1,500,000,000 ns becomes 1.5.
		json_add_double(item.get(), "last_played_s", static_cast<double>(r.last_played) / NS_PER_SEC);
		json_object_array_add(array.get(), item.release());
	}
	json_ptr out = json_make_object();
	json_put(out.get(), "channels", std::move(array));
	return out;
}

std::string qarn_channel_db::get_current_channel_html()
{
	QARN_ASSERT_APPLICATION_THREAD();
	auto current = get_current_channel();
	return current ? current->get_html(qarn_now()) : "NO CHANNEL";
}

json_ptr qarn_channel_db::get_json()
{
	QARN_ASSERT_APPLICATION_THREAD();
	json_ptr out = json_make_object();
	json_add_int(out.get(), "num_channels", static_cast<int32_t>(channels.size()));
	auto current = get_current_channel();
	// Without a current channel this value is a string, not an object, so readers must expect
	// either.
	json_put(out.get(), "current_channel",
		 current ? current->get_json() : json_ptr(json_object_new_string("No current channel")));
	json_put(out.get(), "channels", get_channels_json());
	return out;
}

} // namespace qarn
