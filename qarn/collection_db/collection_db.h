#pragma once

#include "qarn/collection_db/collection.h"
#include "qarn/collection_db/collection_fetch_queue.h"
#include "qarn/collection_db/loaded_collections.h"
#include "qarn/collection_db/queue_collection.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qarn {

class qarn_clean_interface;
class qarn_cmd_interface;
class qarn_session_interface;
class qarn_track_db_interface;

// The collection registry (module "collection_db", id 13): every catalogue
// collection of the player, its persistence in the session file, the events
// collections react to, and the tasks that unload idle track lists and purge
// collections nothing uses.
class qarn_collection_db_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_COLLECTION_DB;
	using qarn_module_instance::qarn_module_instance;

	// Forgets every collection after unregistering its tasks.
	virtual void clear() = 0;
	virtual int32_t get_num_collections() const = 0;
	virtual int32_t get_num_valid_collections() const = 0;
	virtual bool has_collection(const std::string &id) const = 0;
	// Never creates; empty when not registered.
	virtual std::shared_ptr<qarn_collection> get_collection(const std::string &id) const = 0;
	// Empty for an empty id.
	virtual std::shared_ptr<qarn_collection> get_or_create(const std::string &id) = 0;
	[[nodiscard]] virtual ret_t add_collection(std::shared_ptr<qarn_collection> collection) = 0;
	virtual void mark_delete(const std::string &id) = 0;
	virtual bool is_marked_delete(const std::string &id) const = 0;
	// Flags the collection's tracks for removal from the cache.
	[[nodiscard]] virtual ret_t remove_download(const std::string &id) = 0;
	virtual void request_purge_collection() = 0;
	virtual std::vector<std::shared_ptr<qarn_collection>> get_collections() const = 0;
	virtual bool is_any_collection_loading() const = 0;
	virtual uint64_t get_memory_usage() const = 0;
	// The one queue collection of the run; never empty.
	virtual std::shared_ptr<qarn_queue_collection> get_queue_collection() const = 0;
};

// The collections some channel refers to, as the channel store lists them;
// the purge keeps them.
using referenced_collections_fn =
	std::function<std::vector<std::shared_ptr<qarn_collection_interface>>(time_point_ns now)>;

class qarn_collection_db final : public qarn_collection_db_interface {
public:
	// The collections restored before initialisation are made over app
	// and get the other modules in qarn_init.
	explicit qarn_collection_db(qarn_application *app);
	~qarn_collection_db() override;

	ret_t qarn_init(qarn_application *app) override;
	ret_t qarn_shutdown(qarn_application *app) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	ret_t qarn_reset(qarn_application *app) override;
	ret_t pack_data(google::protobuf::Any *any) override;
	ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	void clear() override;
	int32_t get_num_collections() const override { return static_cast<int32_t>(collections.size()); }
	int32_t get_num_valid_collections() const override;
	bool has_collection(const std::string &id) const override { return get_collection(id) != nullptr; }
	std::shared_ptr<qarn_collection> get_collection(const std::string &id) const override;
	std::shared_ptr<qarn_collection> get_or_create(const std::string &id) override;
	ret_t add_collection(std::shared_ptr<qarn_collection> collection) override;
	void mark_delete(const std::string &id) override { marked_for_delete.insert(id); }
	bool is_marked_delete(const std::string &id) const override { return marked_for_delete.contains(id); }
	ret_t remove_download(const std::string &id) override;
	void request_purge_collection() override;
	// In the order of their id hashes, highest first.
	std::vector<std::shared_ptr<qarn_collection>> get_collections() const override;
	bool is_any_collection_loading() const override;
	uint64_t get_memory_usage() const override;
	std::shared_ptr<qarn_queue_collection> get_queue_collection() const override { return queue_collection; }

	// The task bodies.
	[[nodiscard]] ret_t unload_unused(time_point_ns now);
	[[nodiscard]] ret_t purge_unused(time_point_ns now);
	// Deletes the collection track files in the cache directory that no
	// registered collection owns; nothing else there.
	[[nodiscard]] ret_t delete_unreferenced_collections_from_disk();

	const collection_fetch_queue &get_fetch_queue() const { return *fetch_queue; }
	const loaded_collections &get_loaded() const { return *loaded; }
	// The collection handlers the registry's events have reached: what its
	// fan-out cost.
	uint64_t get_events_handed() const noexcept { return events_handed; }

	// The channel store hands in how it lists its channels' collections.
	void set_referenced_collections(referenced_collections_fn fn) { referenced_collections = std::move(fn); }

private:
	// An unreferenced collection stays while it loads or was used within
	// the limit; a marked one that loads asks for the purge again.
	bool keeps_collection(const qarn_collection &collection, bool marked, int64_t limit, time_point_ns now,
			      bool &reschedule) const;
	void finish_purge(int32_t purged, int32_t examined, bool reschedule, bool marked_purged);
	std::shared_ptr<qarn_collection> make_collection(const std::string &id);
	// Null: the application has no command table.
	void register_commands(qarn_cmd_interface *cmds);
	void forget_all();
	// Into both indexes; false for an id held already.
	bool insert_collection(const std::shared_ptr<qarn_collection> &collection);
	// An event that names its collection goes to that one alone.
	[[nodiscard]] ret_t hand_to_named(qarn_application *app, const qarn_event &event);
	// An event that names a track goes to the collections whose lists are in
	// memory: only they can hold it.
	[[nodiscard]] ret_t hand_to_loaded(qarn_application *app, const qarn_event &event);
	void join(qarn_collection &collection) { collection.join_registry(fetch_queue, loaded); }
	// Out of the registry: its list no longer counts as the registry's.
	void leave(qarn_collection &collection);

	qarn_application *app = nullptr;
	qarn_session_interface *session = nullptr;
	qarn_track_db_interface *track_db = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_clean_interface *cleaner = nullptr;
	// What every collection and the queue work with.
	collection_peers peers;
	referenced_collections_fn referenced_collections;
	// By id hash, highest first, and among equal hashes in the order added;
	// by_id holds the same collections for every look-up by id.
	std::multimap<uint32_t, std::shared_ptr<qarn_collection>, std::greater<>> collections;
	std::unordered_map<std::string, std::shared_ptr<qarn_collection>> by_id;
	std::shared_ptr<qarn_queue_collection> queue_collection = std::make_shared<qarn_queue_collection>();
	std::unordered_set<std::string> marked_for_delete;
	std::shared_ptr<collection_fetch_queue> fetch_queue = std::make_shared<collection_fetch_queue>();
	std::shared_ptr<loaded_collections> loaded = std::make_shared<loaded_collections>();
	uint64_t events_handed = 0;
	qarn_task_def purge_task;
	qarn_task_def unload_task;
};

extern const qarn_module_descriptor collection_db_module_descriptor;

} // namespace qarn
