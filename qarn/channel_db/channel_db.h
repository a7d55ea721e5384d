#pragma once

// The channel store (module "channel_db", id 16): every channel the zone has
// played, keyed by id; which of them is current (the sound zone's); the
// recently played list; their persistence in the session file; the purge of
// channels unused for a long time; and one LOCAL_PLAYLISTS_CHANGED per burst
// of changes. Application thread only.

#include "qarn/channel/channel_interface.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/channel_db/channel_peers.h"
#include "qarn/channel_db/recent_channels.h"
#include "qarn/collection_db/schedulable_source_queue_collection.h"
#include "qarn/module.h"
#include "qarn/qarn_task_manager.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class qarn_cmd_interface;
class qarn_collection_db;
class qarn_soundzone_interface;
class qarn_channel_db;

// Makes a channel that is not stored yet; null for a type it cannot make.
using channel_factory =
	std::function<std::shared_ptr<qarn_channel_interface>(const std::string &id, qarn_channel_type type)>;

// A schedule channel (1) or a collection channel (2) over the store's
// application; null and an ERROR record for any other type.
std::shared_ptr<qarn_channel_interface> qarn_channel_new(qarn_channel_db &store, const std::string &id,
							 qarn_channel_type type);

class qarn_channel_db_interface : public qarn_module_instance, public qarn_channel_store_interface {
public:
	using qarn_module_instance::qarn_module_instance;

	// get_collections / get_channels: every stored channel, not just the
	// current one.
	static constexpr int32_t ALL_CHANNELS = 8;

	virtual void set_channel_factory(channel_factory factory) = 0;
	virtual bool has_channel(const std::string &id) const = 0;
	// Unregisters and empties every channel.
	virtual void clear_channels() = 0;
	// Fires RECENT_CHANNEL_UPDATED when recorded; an empty id or no type
	// changes nothing.
	virtual void set_recent_channel(const std::string &id, qarn_channel_type type) = 0;
	virtual const qarn_recent_channels &get_recent_channels() const = 0;
	virtual std::shared_ptr<qarn_channel_interface> get_current_channel() = 0;
	[[nodiscard]] virtual ret_t remove_channel(const std::string &id) = 0;
	[[nodiscard]] virtual ret_t download_channel(const std::string &id) = 0;
	// Each collection once, from the current channel or, with ALL_CHANNELS,
	// every stored one.
	virtual std::vector<std::shared_ptr<qarn_collection_interface>> get_collections(time_point_ns at,
											   int32_t flags) = 0;
	virtual std::vector<std::shared_ptr<qarn_channel_interface>> get_channels(time_point_ns at, int32_t flags) = 0;
	virtual std::vector<std::shared_ptr<qarn_channel_interface>>
	get_channels_using_collection(const qarn_collection_interface &collection) = 0;

	virtual json_ptr get_channel_json(const std::string &id) = 0;
	virtual json_ptr get_channels_json() = 0;
	virtual json_ptr get_channels_summary_json() = 0;
	virtual json_ptr get_recently_played_channels_json() = 0;
	virtual std::string get_current_channel_html() = 0;
};

class qarn_channel_db final : public qarn_channel_db_interface {
public:
	static constexpr int64_t DEFAULT_PURGE_TIMEOUT_SECS = 3456000;

	explicit qarn_channel_db(qarn_application *app);
	~qarn_channel_db() override;

	ret_t qarn_init(qarn_application *app) override;
	ret_t qarn_shutdown(qarn_application *app) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	ret_t qarn_reset(qarn_application *app) override;
	ret_t pack_data(google::protobuf::Any *any) override;
	ret_t unpack_data(const google::protobuf::Any &any) override;
	json_ptr get_json() override;

	// The scheduler's view.
	std::shared_ptr<qarn_channel_interface> get_or_create(const std::string &id, qarn_channel_type type) override;
	std::shared_ptr<qarn_channel_interface> get_channel(const std::string &id) override;
	qarn_queue_source_interface *get_queue_source() override { return queue_source.get(); }
	std::vector<std::string> get_recent_channel_ids() override;

	void set_channel_factory(channel_factory f) override { factory = std::move(f); }
	bool has_channel(const std::string &id) const override { return channels.contains(id); }
	void clear_channels() override;
	void set_recent_channel(const std::string &id, qarn_channel_type type) override;
	const qarn_recent_channels &get_recent_channels() const override { return recent; }
	std::shared_ptr<qarn_channel_interface> get_current_channel() override;
	ret_t remove_channel(const std::string &id) override;
	ret_t download_channel(const std::string &id) override;
	std::vector<std::shared_ptr<qarn_collection_interface>> get_collections(time_point_ns at,
										   int32_t flags) override;
	std::vector<std::shared_ptr<qarn_channel_interface>> get_channels(time_point_ns at, int32_t flags) override;
	std::vector<std::shared_ptr<qarn_channel_interface>>
	get_channels_using_collection(const qarn_collection_interface &collection) override;

	json_ptr get_channel_json(const std::string &id) override;
	json_ptr get_channels_json() override;
	json_ptr get_channels_summary_json() override;
	json_ptr get_recently_played_channels_json() override;
	std::string get_current_channel_html() override;

	// The task bodies.
	void garbage_collect(time_point_ns now);
	void process_pending_changes();

	qarn_application *get_application() const noexcept { return app; }
	// What the store's channels work with; filled by qarn_init.
	const channel_peers &get_peers() const noexcept { return peers; }

private:
	void mark_changed();
	void select_current_channel();
	void register_commands(qarn_cmd_interface *cmds);

	qarn_application *app = nullptr;
	qarn_task_manager_interface *task_manager = nullptr;
	qarn_collection_db *collection_db = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	channel_peers peers;

	qarn_recent_channels recent;
	// Ascending byte order of the id; never a null entry.
	std::map<std::string, std::shared_ptr<qarn_channel_interface>> channels;
	// The play queue's source, for the store's whole life.
	std::shared_ptr<qarn_schedulable_source_queue_collection> queue_source;
	qarn_task_def garbage_collect_task;
	qarn_task_def offline_states_task;
	channel_factory factory;

	// A burst of changes gives one LOCAL_PLAYLISTS_CHANGED, 10 s after the first.
	bool changed = false;
	bool processing_scheduled = false;
};

extern const qarn_module_descriptor channel_db_module_descriptor;

} // namespace qarn
