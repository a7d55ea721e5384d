/*
 * Holds the registry of collections, indexed by id for lookups and by id hash for walks over all
 * of them, beside a separate queue collection. The constructor only prepares the tasks; qarn_init
 * gathers the other modules, hands them to collections restored earlier by unpack_data, and only
 * then registers them. Application events come in at one handler, which passes them to one
 * collection, to the loaded ones or to all. Collections share the registry's fetch queue and its
 * index of loaded lists, and have to be detached from both when the registry drops them.
 */
#include "qarn/collection_db/collection_db.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/collection_db/fetch_collection_qarn.h"
#include "qarn/collection_db/fetch_track.h"
#include "qarn/event.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/clean_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/json_log.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/timeline/scheduler_interface.h"
#include "qarn/track_db/track_db_interface.h"
#include "util/json.h"

#include <algorithm>

namespace qarn {

namespace {

ret_t make_collection_db(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_collection_db>(app);
	return {};
}

// Events that go on to collections. Of these, qarn_event_handler sends NEW_COLLECTION_ADDED to one
// collection and TRACK_CACHE_STATUS_UPDATED to the loaded ones; a type added here without a route
// of its own reaches every collection.
bool is_forwarded(t_event type)
{
	switch (type) {
	case NEW_COLLECTION_ADDED:
	case APP_ONLINE_STATE_CHANGED:
	case CONFIG_CHANGED:
	case PAIRING_COMPLETE:
	case PLAYBACK_SOURCE_CHANGED:
	case WEBSOCKET_FORCE_POLL:
	case CONTENT_PROVIDER_CHANGED:
	case TRACK_CACHE_STATUS_UPDATED:
	case QARN_ACCESS_TOKEN_UPDATED:
	case LOCATION_UPDATED:
	case BLOCKED_TRACKS_UPDATED:
		return true;
	default:
		return false;
	}
}

} // namespace

const qarn_module_descriptor collection_db_module_descriptor{"collection_db", MODULE_COLLECTION_DB,
							     make_collection_db};

qarn_collection_db::qarn_collection_db(qarn_application *app)
	: qarn_collection_db_interface(MODULE_COLLECTION_DB, "collection_db"), app(app)
{
	// Set already here because unpack_data may build collections before qarn_init; until then the
	// app is the only peer they get.
	peers.app = app;
	queue_collection->set_fetcher_factory(make_track_fetcher_factory());
	// Both task bodies capture a bare this, so the database has to outlive their registration with
	// the task manager. They are defined here and registered in qarn_init.
	purge_task = make_task_def(
		"collection_db::purge", 3600 * NS_PER_SEC, 3600 * NS_PER_SEC,
		[this](qarn_task_interface *, qarn_promise *, time_point_ns now) { return purge_unused(now); },
		DEVICE_ERROR_COLLECTION_PURGE, 0, nullptr, 0);
	unload_task = make_task_def(
		"collection_db::unload", 120 * NS_PER_SEC, 120 * NS_PER_SEC,
		[this](qarn_task_interface *, qarn_promise *, time_point_ns now) { return unload_unused(now); }, 0, 0,
		nullptr, 0);
}

qarn_collection_db::~qarn_collection_db() = default;

ret_t qarn_collection_db::qarn_init(qarn_application *a)
{
	app = a;
	session = a->get_session();
	track_db = a->find<qarn_track_db_interface>();
	task_manager = a->find<qarn_task_manager_interface>();
	cleaner = a->find<qarn_clean_interface>();
	// The values are positional and have to follow the field order of collection_peers. The inner
	// braces fill its last member.
	peers = {a,
		 session,
		 a->find<qarn_auth_interface>(),
		 track_db,
		 a->find<qarn_soundzone_interface>(),
		 task_manager,
		 a->find<qarn_scheduler_interface>(),
		 {a->find<qarn_request_manager_interface>(), a->find<qarn_metric_collector_interface>(), session}};
	if (task_manager != nullptr) {
		task_manager->register_task(purge_task);
		// The first purge is asked for after 180 seconds, not the hour in the task's definition. A
		// failure to schedule is logged and the start goes on.
		QARN_LOG_FAILURE(task_manager->run_in_if_not_failed(purge_task.name, 180 * NS_PER_SEC, QARN_FFL), LOG_CORVO,
			     log_severity::ERROR);
		task_manager->register_task(unload_task);
		QARN_LOG_FAILURE(task_manager->run_in_if_not_failed(unload_task.name, 120 * NS_PER_SEC, QARN_FFL), LOG_CORVO,
			     log_severity::ERROR);
	}
	// Collections restored before this point hold peers without these modules. They take the full
	// set first, so that registration and whoever hears the event find them complete.
	for (const auto &[hash, collection] : collections) {
		collection->take_peers(peers);
		collection->doregister();
		QARN_LOG_FAILURE(a->fire_event(make_event<L_COLLECTION_HEADER_LOADED>(
					 qarn_now(), QARN_FFL, {collection->get_id()})),
			     LOG_CORVO, log_severity::ERROR);
	}
	QARN_LOG_FAILURE(queue_collection->init(peers), LOG_CORVO, log_severity::ERROR);
	register_commands(a->find<qarn_cmd_interface>());
	return {};
}

// Each handler calls done once on every path, which is why the early exits return done(...). They
// run on the application thread because collections belong to the application loop.
void qarn_collection_db::register_commands(qarn_cmd_interface *cmds)
{
	if (cmds == nullptr)
		return;
	const qarn_cmd_arg collection_id{CMD_ARG_STRING, "collection_id"};
	cmds->register_command(
		"collection_db::mark_delete",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string id;
			if (ret_t r = cmd_get_arg(args, 0, "collection_id", id))
				return done(r);
			mark_delete(id);
			done({});
		},
		CMD_ON_APP_THREAD, collection_id);
	// The commands that act on one held collection, named by their argument.
	const auto on_collection = [this](auto act) {
		// act is copied into the handler, since on_collection is gone by the time a command runs.
		// A collection that isn't held is answered with FAIL_NOT_FOUND and not created.
		return [this, act](qarn_cmd_args args, qarn_cmd_done done) {
			std::string id;
			if (ret_t r = cmd_get_arg(args, 0, "collection_id", id))
				return done(r);
			auto collection = get_collection(id);
			if (!collection)
				return done(QARN_RET(FAIL_NOT_FOUND, "No collection %s", id));
			done(act(*collection));
		};
	};
	cmds->register_command("collection_db::mark_bad", on_collection([](auto &collection) {
				       collection.mark_bad();
				       return ret_t{};
			       }),
			       CMD_ON_APP_THREAD, collection_id);
	cmds->register_command("collection_db::unload",
			       on_collection([](auto &collection) { return collection.unload_data(QARN_FFL); }),
			       CMD_ON_APP_THREAD, collection_id);
	cmds->register_command(
		"collection_db::clear",
		[this](qarn_cmd_args, qarn_cmd_done done) {
			clear();
			done({});
		},
		CMD_ON_APP_THREAD);
	cmds->register_command(
		"preload_collection",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string id;
			if (ret_t r = cmd_get_arg(args, 0, "id", id))
				return done(r);
			// Unlike the commands above, this one creates an unknown collection, which also
			// registers it and announces it. The check below then answers success when its list is
			// loaded or already on its way.
			auto collection = get_or_create(id);
			if (!collection)
				return done(QARN_RET(FAIL, "unable to get_or_create collection: %s", id));
			if (collection->is_tracks_loaded() || collection->is_fetching())
				return done({});
			done(collection->load_data(true, QARN_FFL));
		},
		CMD_ON_APP_THREAD, qarn_cmd_arg{CMD_ARG_STRING, "id"});
}

ret_t qarn_collection_db::qarn_shutdown(qarn_application *)
{
	// Only logged, so that the collections are cleared even when the queue collection fails to
	// shut down.
	QARN_LOG_FAILURE(queue_collection->shutdown(), LOG_CORVO, log_severity::ERROR);
	clear();
	return {};
}

ret_t qarn_collection_db::qarn_event_handler(qarn_application *a, const qarn_event &event)
{
	// The quit waits for every task's run: those waiting their turn end.
	if (event.type == SHUTDOWN_INITIALIZED)
		fetch_queue->cancel_waiting(QARN_RET(FAIL_SHUTTING_DOWN, "The player quits"));
	// Handled for the fetch queue alone: the type isn't in is_forwarded, so the event ends at the
	// next check, as SHUTDOWN_INITIALIZED does.
	if (event.type == REQUEST_QUEUE_RELEASE)
		fetch_queue->room_freed();
	if (!is_forwarded(event.type))
		return {};
	if (event.type == NEW_COLLECTION_ADDED)
		return hand_to_named(a, event);
	if (event.type == TRACK_CACHE_STATUS_UPDATED)
		return hand_to_loaded(a, event);
	// A change of the zone, the network or the catalogue: every collection's.
	for (const auto &[hash, collection] : collections) {
		++events_handed;
		// The first failure ends the walk. If the second of three collections fails, the third
		// doesn't get the event, and events_handed has grown by 2.
		if (ret_t ret = collection->qarn_event_handler(a, event))
			return ret;
	}
	return {};
}

// The collection's id travels in the track_id field of the event's data. An id that isn't held is
// no error; an event with another kind of data is.
ret_t qarn_collection_db::hand_to_named(qarn_application *a, const qarn_event &event)
{
	const auto *named = std::get_if<qarn_event_track>(&event.data);
	if (named == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "No collection id in %s", event.to_string());
	const auto found = by_id.find(named->track_id);
	if (found == by_id.end())
		return {};
	++events_handed;
	return found->second->qarn_event_handler(a, event);
}

ret_t qarn_collection_db::hand_to_loaded(qarn_application *a, const qarn_event &event)
{
	for (const std::string &id : loaded->ids()) {
		const auto found = by_id.find(id);
		// An id in the loaded index without a collection in by_id is passed over, not treated as a
		// failure.
		if (found == by_id.end())
			continue;
		++events_handed;
		if (ret_t ret = found->second->qarn_event_handler(a, event))
			return ret;
	}
	return {};
}

// Detaching matters because others may still hold the collection: with no index to update, it
// can't enter the registry's list of loaded ids again.
void qarn_collection_db::leave(qarn_collection &collection)
{
	loaded->set(collection.get_id(), false);
	collection.join_registry(nullptr, nullptr);
}

void qarn_collection_db::forget_all()
{
	// A registered fetch task holds its collection: it has to leave the task
	// manager before the collection can go, and a run that waits its turn
	// ends first, so that none is running as its task goes.
	fetch_queue->cancel_waiting(QARN_RET(FAIL_CANCEL, "The collections are cleared"));
	for (const auto &[hash, collection] : collections) {
		collection->unregister_tasks();
		leave(*collection);
	}
	// Only the registry's references go here. A collection held elsewhere lives on, without its
	// tasks or its link to the registry.
	collections.clear();
	by_id.clear();
}

// by_id decides whether an id is new. For a duplicate the function returns before touching the
// hash index, so the first collection stays in both and the second enters neither.
bool qarn_collection_db::insert_collection(const std::shared_ptr<qarn_collection> &collection)
{
	if (!by_id.emplace(collection->get_id(), collection).second)
		return false;
	collections.emplace(collection->get_id_hash(), collection);
	return true;
}

// The result shares ownership, so a caller can walk it while the registry itself changes.
std::vector<std::shared_ptr<qarn_collection>> qarn_collection_db::get_collections() const
{
	std::vector<std::shared_ptr<qarn_collection>> out;
	out.reserve(collections.size());
	for (const auto &[hash, collection] : collections)
		out.push_back(collection);
	return out;
}

ret_t qarn_collection_db::qarn_reset(qarn_application *)
{
	forget_all();
	return {};
}

void qarn_collection_db::clear()
{
	QARN_LOG(LOG_COLLECTION, log_severity::DEBUG).append_cstr("CollectionDb is cleared on request");
	forget_all();
}

ret_t qarn_collection_db::pack_data(google::protobuf::Any *any)
{
	// Packing goes into a local message, and any is written only at the end: a collection that
	// fails to pack leaves it untouched.
	collection_db_module_data data;
	queue_collection->pack(*data.mutable_queue_collection());
	for (const auto &[hash, collection] : collections) {
		if (!collection || collection->get_id().empty())
			continue;
		if (ret_t ret = collection->pack_data(*data.add_collections()))
			return ret;
	}
	if (qarn_pack_from(*any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

ret_t qarn_collection_db::unpack_data(const google::protobuf::Any &any)
{
	collection_db_module_data data;
	// Decoding comes before forget_all, so data that can't be decoded leaves the present
	// collections in place. A failure further down returns with the records restored so far kept.
	if (qarn_unpack_to(any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	forget_all();
	queue_collection->unpack(data.queue_collection());
	for (const collection_data &stored : data.collections()) {
		if (stored.id().empty())
			continue;
		// get_or_create would register the collection and fire NEW_COLLECTION_ADDED at once. Here
		// it is only built and joined; qarn_init registers what has been restored.
		auto collection = make_collection(stored.id());
		if (!collection)
			continue;
		// The id is read before the record: the indexes keep their key. A
		// collection the registry does not take holds none of its state.
		if (ret_t ret = collection->unpack_data(stored)) {
			collection->join_registry(nullptr, nullptr);
			return ret;
		}
		if (!insert_collection(collection)) {
			// leave() would not do here: it also clears the id in the loaded index, and that id
			// belongs to the first collection, which stays.
			collection->join_registry(nullptr, nullptr);
			QARN_LOG_FAILURE(QARN_RET(FAIL_ALREADY_EXISTS, "Collection %s stored twice, the first kept",
						  truncate_for_log(stored.id())),
					 LOG_COLLECTION, log_severity::WARN);
		}
	}
	return {};
}

// The array and the outer object take over what is added to them, hence the release() calls; only
// out is left to free the whole tree.
json_ptr qarn_collection_db::get_json()
{
	json_ptr out = json_make_object();
	json_add_int(out.get(), "num_collections", get_num_collections());
	json_ptr array(json_object_new_array());
	for (const auto &[hash, collection] : collections)
		json_object_array_add(array.get(), collection->get_json(true).release());
	json_object_object_add(out.get(), "collections", array.release());
	return out;
}

int32_t qarn_collection_db::get_num_valid_collections() const
{
	return static_cast<int32_t>(std::count_if(collections.begin(), collections.end(),
						  [](const auto &entry) { return entry.second->has_valid_header(); }));
}

std::shared_ptr<qarn_collection> qarn_collection_db::get_collection(const std::string &id) const
{
	const auto found = by_id.find(id);
	return found != by_id.end() ? found->second : nullptr;
}

// Returns an empty pointer, with the reason logged, when creation is refused. The result is joined
// to the queue and the index but not yet held by the registry, so the caller has to insert it or
// detach it again.
std::shared_ptr<qarn_collection> qarn_collection_db::make_collection(const std::string &id)
{
	ret_t error;
	auto collection = qarn_collection::create(peers, id, make_collection_fetcher_factory(), &error);
	if (error)
		QARN_LOG_FAILURE(error, LOG_CORVO, log_severity::ERROR);
	if (collection)
		join(*collection);
	return collection;
}

std::shared_ptr<qarn_collection> qarn_collection_db::get_or_create(const std::string &id)
{
	if (id.empty())
		return {};
	if (auto found = get_collection(id))
		return found;
	auto collection = make_collection(id);
	// A refused creation arrives here as an empty pointer, is logged as FAIL_BAD_DATA and returned
	// empty. If only the announcement fails, the collection is already held and is still returned.
	if (ret_t ret = add_collection(collection))
		log_ret(ret, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	return collection;
}

ret_t qarn_collection_db::add_collection(std::shared_ptr<qarn_collection> collection)
{
	if (!collection)
		return QARN_RET(FAIL_BAD_DATA, "No collection");
	// Adding an id withdraws its pending deletion, even when the collection turns out to be held
	// already and is refused below.
	marked_for_delete.erase(collection->get_id());
	if (!insert_collection(collection))
		return QARN_RET(FAIL_ALREADY_EXISTS, "Collection %s already in database", collection->get_id());
	// A collection from make_collection is joined already; this covers one built by another
	// caller. It comes before doregister, so that a fetch run finds the queue, and the event goes
	// last, when by_id can resolve the id.
	join(*collection);
	collection->doregister();
	if (app == nullptr)
		return {};
	// Named: the collection added hears it, not every other one.
	return app->fire_event_with_string(NEW_COLLECTION_ADDED, qarn_now(), QARN_FFL, collection->get_id());
}

bool qarn_collection_db::is_any_collection_loading() const
{
	return std::any_of(collections.begin(), collections.end(),
			   [](const auto &entry) { return entry.second->is_fetching(); });
}

// The sum covers the registered collections' own estimates, not the queue collection. Track
// capacities of 10 and 0 give 136 + 1400 and 136, so 1672 bytes.
uint64_t qarn_collection_db::get_memory_usage() const
{
	uint64_t sum = 0;
	for (const auto &[hash, collection] : collections)
		sum += collection->get_memory_usage();
	return sum;
}

} // namespace qarn
