#include "qarn/registry/track_db_neighbours.h"

#include "qarn/app.h"
#include "qarn/blocked_track_interface.h"
#include "qarn/channel_db/channel_db.h"
#include "qarn/collection_db/collection_interface.h"

#include <algorithm>

namespace qarn {
namespace {

template <class T> T *running(const qarn_application *app)
{
	T *module = app->find<T>();
	return module != nullptr && module->get_state() == MODULE_INITIALISED ? module : nullptr;
}

ret_t make_wired_track_db(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	auto db = std::make_unique<qarn_track_db>(app);
	db->set_neighbours(make_track_db_neighbours(app));
	module = std::move(db);
	return {};
}

} // namespace

const qarn_module_descriptor wired_track_db_module_descriptor{"track_db", MODULE_TRACK_DB, make_wired_track_db};

track_db_neighbours make_track_db_neighbours(qarn_application *app)
{
	track_db_neighbours out;
	out.channel_collections = [app](time_point_ns now) {
		auto *store = running<qarn_channel_db_interface>(app);
		return store != nullptr ? store->get_collections(now, qarn_channel_db_interface::ALL_CHANNELS)
					: std::vector<std::shared_ptr<qarn_collection_interface>>{};
	};
	out.current_channel_uses = [app](const std::string &collection_id) {
		auto *store = running<qarn_channel_db_interface>(app);
		if (store == nullptr)
			return false;
		const auto used = store->get_collections(qarn_now(), 0);
		return std::any_of(used.begin(), used.end(),
				   [&](const auto &c) { return c != nullptr && c->get_id() == collection_id; });
	};
	out.clear_channels = [app] {
		if (auto *store = running<qarn_channel_db_interface>(app))
			store->clear_channels();
	};
	out.is_blocked = [app](const qarn_track_id &id) {
		auto *blocked = running<qarn_blocked_track_interface>(app);
		return blocked != nullptr && blocked->is_blocked(id);
	};
	return out;
}

} // namespace qarn
