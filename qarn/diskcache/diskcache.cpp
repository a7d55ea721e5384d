/*
 * Runs the disk cache module: it settles the cache directory, creates its tree, derives size
 * limits from the configuration and plans four periodic tasks. qarn_init() does this in order, and
 * later a CONFIG_CHANGED event for a watched key runs update_from_config() again. That function
 * switches the cache on or off and, when the outcome differs, tells the metrics task and the
 * prefetch module. mutex_ guards the directory names and settings_, while enabled_ and
 * estimated_size_ are read and exchanged without it.
 */
#include "qarn/diskcache/diskcache.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/diskcache/cache_directory.h"
#include "qarn/diskcache/diskcache_name.h"
#include "qarn/diskcache/resource.h"
#include "qarn/event.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/metric_collector_interface.h"
#include "qarn/log/log.h"
#include "qarn/prefetch/prefetch_interface.h"
#include "qarn/track_db/track_db_interface.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qarn {
namespace {

ret_t make_diskcache(qarn_application *app, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_diskcache>(app);
	return {};
}

// Settings whose change re-derives the size values.
constexpr std::array<std::string_view, 6> DISKCACHE_WATCHED_KEYS{
	"bitrate", "diskcache_max_mb", "diskcache_max_mb_hard", "diskcache_remain_mb", "diskcache_buffer_mb",
	"diskcache.enabled",
};

// One row of the task table: its timing and the device error that is given to the task definition.
struct diskcache_task_plan {
	const char *name;
	duration_ns period;
	int32_t device_error;
	// The first run after start-up.
	duration_ns first_run;
};

// The order must match the bodies in the constructor, since both are paired by index. The first
// runs are staggered: metrics after 2 seconds, structure after 10, availability after 20 and size
// after 25, so missing directories are created before the size check first runs.
constexpr std::array<diskcache_task_plan, 4> DISKCACHE_TASKS{{
	{"diskcache::sample_metrics", 30 * NS_PER_SEC, DEVICE_ERROR_NO_ERROR, 2 * NS_PER_SEC},
	{"diskcache::check_diskcache_availability", 60 * NS_PER_SEC, DEVICE_ERROR_NO_ERROR, 20 * NS_PER_SEC},
	{"diskcache::check_diskcache_size", 60 * NS_PER_SEC, DEVICE_ERROR_DISKCACHE_FULL, 25 * NS_PER_SEC},
	{"diskcache::check_diskcache_structure", 60 * NS_PER_SEC, DEVICE_ERROR_DISKCACHE_REPAIR_DIRECTORY_STRUCTURE,
	 10 * NS_PER_SEC},
}};

} // namespace

const qarn_module_descriptor diskcache_module_descriptor{"diskcache", MODULE_DISKCACHE, make_diskcache};

qarn_diskcache::qarn_diskcache(qarn_application *app)
	: qarn_diskcache_interface(MODULE_DISKCACHE, "diskcache"), app_(app), disk_info_source_(get_disk_info)
{
	// bodies[i] belongs to DISKCACHE_TASKS[i]; a body inserted at another position would run under
	// the wrong name and error code. The lambdas hold this, so they must not run once the module
	// is gone.
	const std::array<qarn_task_fn, 4> bodies{
		[this](qarn_task_interface *, qarn_promise *, time_point_ns) { return sample_metrics(); },
		[this](qarn_task_interface *, qarn_promise *, time_point_ns) { return check_availability(); },
		[this](qarn_task_interface *, qarn_promise *, time_point_ns) {
			// With the cache switched off this task and the next succeed without doing anything,
			// while the first two call their functions regardless.
			return is_enabled() ? check_ok_to_write(0) : ret_t{};
		},
		[this](qarn_task_interface *, qarn_promise *, time_point_ns) {
			return is_enabled() ? create_cache_directories() : ret_t{};
		},
	};
	for (size_t i = 0; i < DISKCACHE_TASKS.size(); ++i) {
		const diskcache_task_plan &plan = DISKCACHE_TASKS[i];
		tasks_[i] = make_task_def(plan.name, plan.period, plan.period, bodies[i], plan.device_error, 0, nullptr, 0);
	}
}

// A resource that a pending job still holds outlives the module until that
// job and its completion have run.
qarn_diskcache::~qarn_diskcache() = default;

// Looks up the other modules first, because the steps below use them. task_manager_ and prefetch_
// may be null; the tasks or the prefetch update are then left out.
ret_t qarn_diskcache::qarn_init(qarn_application *app)
{
	app_ = app;
	error_set_ = app->find<qarn_error_set_interface>();
	track_db_ = app->find<qarn_track_db_interface>();
	prefetch_ = app->find<qarn_prefetch_interface>();
	metric_collector_ = app->find<qarn_metric_collector_interface>();
	task_manager_ = app->find<qarn_task_manager_interface>();

	const std::string directory = configured_cache_directory(app->get_config());
	{
		// The block ends the lock before create_cache_directories(), which takes mutex_ itself
		// through get_diskcache_dir().
		const std::lock_guard lock(mutex_);
		diskcache_dir_ = directory;
		full_diskcache_dir_ = absolute_cache_directory(directory);
	}
	// A directory that cannot be made now does not stop the player: it runs
	// without a usable cache, and the structure check keeps trying.
	if (ret_t created = create_cache_directories())
		QARN_LOG_FAILURE(created, LOG_DISKCACHE, log_severity::ERROR);
	const ret_t first = update_from_config();
	if (task_manager_ != nullptr) {
		for (size_t i = 0; i < tasks_.size(); ++i) {
			task_manager_->register_task(tasks_[i]);
			// A task that cannot be planned is logged, and the loop goes on with the others.
			if (ret_t planned = task_manager_->run_in_if_not_failed(tasks_[i].name, DISKCACHE_TASKS[i].first_run,
									       QARN_FFL))
				QARN_LOG_FAILURE(planned, LOG_CORVO, log_severity::ERROR);
		}
	}
	// A failure of this second run is returned in preference to one of the first; if the second
	// succeeds, the result of the first still counts.
	if (ret_t second = update_from_config())
		return second;
	return first;
}

ret_t qarn_diskcache::qarn_shutdown(qarn_application *)
{
	enabled_ = false;
	// Goes through every slot even if one fails; failures are logged, and the shutdown itself
	// reports success.
	for (int32_t id = 0; id < RESOURCE_SLOT_COUNT; ++id)
		QARN_LOG_FAILURE(unregister_resource(id), LOG_DISKCACHE, log_severity::WARN);
	return {};
}

ret_t qarn_diskcache::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	if (event.type != CONFIG_CHANGED)
		return {};
	// The payload is read as a config key only after the type check above, as its type depends on
	// the event.
	const std::string &key = event.get_data<qarn_event_config_key>().key_path;
	// The whole dotted path must match, so "diskcache.enabled" passes. "diskcache_dir" and
	// "profile" are not in the list: changing them does not move the cache through this handler.
	if (std::ranges::find(DISKCACHE_WATCHED_KEYS, key) == DISKCACHE_WATCHED_KEYS.end())
		return {};
	QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
		.append_cstr("Detected config change '")
		.append_kv({"setting", key})
		.append_cstr("', running update_from_config");
	return update_from_config();
}

// Sets only the estimate to zero; no file is removed here.
ret_t qarn_diskcache::qarn_reset(qarn_application *)
{
	estimated_size_.exchange(0);
	return {};
}

ret_t qarn_diskcache::pack_data(google::protobuf::Any *any)
{
	diskcache_module_data data;
	data.set_estimated_size(estimated_size_.load());
	return qarn_pack_from(*any, data);
}

// A message that cannot be unpacked leaves the current estimate as it was.
ret_t qarn_diskcache::unpack_data(const google::protobuf::Any &any)
{
	diskcache_module_data data;
	if (ret_t unpacked = qarn_unpack_to(any, data))
		return unpacked;
	set_estimated_size(data.estimated_size());
	return {};
}

ret_t qarn_diskcache::update_from_config()
{
	// exchange() stores the new switch and yields the old one in a single step, so the comparison
	// below sees a flip in either direction.
	const bool was_enabled = enabled_.exchange(app_->get_config().get_bool("diskcache", "enabled", nullptr));
	bool changed = was_enabled != enabled_.load();
	ret_t result;
	// A disabled cache skips the size work, so its old limits stay in settings_ and changed can
	// then only come from the switch.
	if (enabled_)
		result = update_data_values_from_config(changed);
	if (!changed || task_manager_ == nullptr)
		return result;
	QARN_LOG_FAILURE(task_manager_->run_in_if_not_failed("soundzone::post_device_metrics", NS_PER_SEC, QARN_FFL),
		     LOG_DISKCACHE, log_severity::DEBUG);
	if (prefetch_ != nullptr) {
		qarn_prefetch_interface *prefetch = prefetch_;
		// The prefetch update is posted to the application instead of being called from here, and
		// it captures the module pointer rather than this. A failed post is only logged and does
		// not alter the result.
		const ret_t posted = app_->post(
			[prefetch] {
				prefetch->update_cache_rotation_allotment();
				return ret_t{};
			},
			QARN_FFL);
		QARN_LOG_FAILURE(posted, LOG_CORVO, log_severity::WARN);
	}
	return result;
}

// changed is both input and output: a true value from the caller stays true, and a false one
// becomes true if the maximum, remaining or buffer size differs from the stored one.
ret_t qarn_diskcache::update_data_values_from_config(bool &changed)
{
	int32_t file_count = 0;
	int64_t total_bytes = 0;
	ret_t result = compute_size(&file_count, &total_bytes);
	set_estimated_size(total_bytes);
	// The disk information is updated even if compute_size() failed, and before get_disk_sample()
	// is used to derive the limits.
	result = ret_chain(result, update_disk_info(true));

	const size_settings settings = size_settings_from_config(app_->get_config(), get_disk_sample());
	// Taken only for the comparison and the store, so this function does not hold mutex_ while it
	// counts files and queries the disk.
	const std::lock_guard lock(mutex_);
	changed = changed || settings.max_bytes != settings_.max_bytes ||
		  settings.remain_bytes != settings_.remain_bytes || settings.buffer_bytes != settings_.buffer_bytes;
	settings_ = settings;
	return result;
}

// Returns a copy made under the lock, so the caller's text stays valid if the member is set again.
std::string qarn_diskcache::get_diskcache_dir()
{
	const std::lock_guard lock(mutex_);
	return diskcache_dir_;
}

std::string qarn_diskcache::get_full_diskcache_dir()
{
	const std::lock_guard lock(mutex_);
	return full_diskcache_dir_;
}

// Can be repeated at will: directories that exist count as success, so the structure task uses it
// to restore missing ones. The first real failure ends it.
ret_t qarn_diskcache::create_cache_directories()
{
	const std::string directory = get_diskcache_dir();
	const auto create = [](const std::string &path) -> ret_t {
		ret_t created = create_dir(path);
		if (ret_code(created) == FAIL_ALREADY_EXISTS)
			return {};
		if (!created)
			QARN_LOG(LOG_DISKCACHE, log_severity::INFO)
				.append_cstr("Created directory: ")
				.append_kv({"path", path});
		return created;
	};
	// The parent comes first, since the subdirectories cannot be made without it. For a letter 'a'
	// and the directory "cache" the loop below creates "cache/a".
	if (ret_t created = create(directory))
		return created;
	for (const char letter : DISKCACHE_SUBDIRECTORIES)
		if (ret_t created = create(directory + "/" + letter))
			return created;
	return {};
}

} // namespace qarn
