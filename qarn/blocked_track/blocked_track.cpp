#include "qarn/blocked_track/blocked_track.h"

#include "proto-util/pack.h"
#include "protos/module-data/module_data.pb.h"
#include "qarn/app.h"
#include "qarn/cmd.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/request/request_manager.h"
#include "qarn/util/promise.h"
#include "util/json.h"

#include <array>

namespace qarn {
namespace {

// The network's, the server's or the pairing's state, not a fault of the
// sync: no device error for these.
constexpr std::array<ret_code_t, 14> SYNC_TOLERATED{
	FAIL_CONNECT,	     FAIL_NOT_CONNECTED,  DNS_DOES_NOT_EXIST,  DNS_ERROR,	  FAIL_TIMEOUT,
	FAIL_SOCKET_ERROR,   FAIL_END_OF_FILE,	  FAIL_REQUEST_QUEUE_FULL, FAIL_CANCEL, FAIL_SHUTTING_DOWN,
	T_FAIL_SERVER_ERROR, T_FAIL_TOO_MANY_REQUESTS, FAIL_AUTH,	  FAIL_UNAVAILABLE,
};

ret_t make_blocked_track(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_blocked_track>();
	return {};
}

qarn_task_def make_sync_task(const char *name, duration_ns period, qarn_task_fn fn)
{
	return make_task_def(name, period, 15 * NS_PER_SEC, std::move(fn), DEVICE_ERROR_BLOCKED_TRACK, 0,
			     SYNC_TOLERATED.data(), SYNC_TOLERATED.size());
}

} // namespace

const qarn_module_descriptor blocked_track_module_descriptor{"blocked_track", MODULE_BLOCKED_TRACK,
							     make_blocked_track};

qarn_blocked_track::qarn_blocked_track() : qarn_blocked_track_interface(MODULE_BLOCKED_TRACK, "blocked_track")
{
	task_report_pending_blocked_tracks =
		make_sync_task(REPORT_TASK, 900 * NS_PER_SEC, [this](qarn_task_interface *, qarn_promise *promise,
								     time_point_ns) {
			return report_pending_blocked_tracks(promise);
		});
	task_fetch_blocked_tracks =
		make_sync_task(FETCH_TASK, 86400 * NS_PER_SEC, [this](qarn_task_interface *, qarn_promise *promise,
								      time_point_ns) {
			return fetch_blocked_tracks(promise, 1, {});
		});
}

qarn_blocked_track::~qarn_blocked_track() = default;

ret_t qarn_blocked_track::qarn_init(qarn_application *a)
{
	app = a;
	session = a->get_session();
	auth = a->find<qarn_auth_interface>();
	task_manager = a->find<qarn_task_manager_interface>();
	soundzone = a->find<qarn_soundzone_interface>();
	request_manager = a->find<qarn_request_manager_interface>();
	register_commands(a->find<qarn_cmd_interface>());
	if (task_manager != nullptr) {
		task_manager->register_task(task_report_pending_blocked_tracks);
		QARN_LOG_FAILURE(task_manager->run_in_if_not_failed(REPORT_TASK, 10 * NS_PER_SEC, QARN_FFL), LOG_CORVO,
			     log_severity::ERROR);
		task_manager->register_task(task_fetch_blocked_tracks);
		QARN_LOG_FAILURE(task_manager->run_in_if_not_failed(FETCH_TASK, 5 * NS_PER_SEC, QARN_FFL), LOG_CORVO,
			     log_severity::ERROR);
	}
	return {};
}

void qarn_blocked_track::register_commands(qarn_cmd_interface *cmds)
{
	if (cmds == nullptr)
		return;
	constexpr int32_t flags = CMD_ON_APP_THREAD | CMD_FROM_PUSHER;
	const std::array<qarn_cmd_arg, 2> block_args{qarn_cmd_arg{CMD_ARG_STRING, "track_id"},
						     qarn_cmd_arg{CMD_ARG_STRING, "reasons"}};
	cmds->register_command(
		"block_track",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string id;
			std::string reasons;
			if (ret_t r = cmd_get_arg(args, 0, "track_id", id))
				return done(r);
			if (ret_t r = cmd_get_arg(args, 1, "reasons", reasons))
				return done(r);
			if (id.empty())
				return done(QARN_RET(FAIL_PARAM, "Need a track_id in order to block track"));
			const std::string channel = soundzone != nullptr ? soundzone->get_channel_id() : std::string();
			done(block_track(qarn_track_id(id), split_reasons(reasons), channel));
		},
		flags, block_args.data(), block_args.size());
	cmds->register_command(
		"unblock_track",
		[this](qarn_cmd_args args, qarn_cmd_done done) {
			std::string id;
			if (ret_t r = cmd_get_arg(args, 0, "track_id", id))
				return done(r);
			if (id.empty())
				return done(QARN_RET(FAIL_PARAM, "Need a track_id in order to unblock track"));
			const std::string channel = soundzone != nullptr ? soundzone->get_channel_id() : std::string();
			done(unblock_track(qarn_track_id(id), channel));
		},
		flags, qarn_cmd_arg{CMD_ARG_STRING, "track_id"});
}

ret_t qarn_blocked_track::qarn_event_handler(qarn_application *, const qarn_event &event)
{
	if (event.type != APP_ONLINE_STATE_CHANGED)
		return {};
	const bool *online = std::get_if<bool>(&event.data);
	if (online == nullptr)
		return QARN_RET(FAIL_BAD_DATA, "No online state in %s", event.to_string());
	if (!*online || task_manager == nullptr)
		return {};
	ret_t report = task_manager->run_now_if_failed(REPORT_TASK, QARN_FFL);
	return ret_chain(report, task_manager->run_now(FETCH_TASK, QARN_FFL));
}

blocked_entry *qarn_blocked_track::find_indexed_entry(const qarn_track_id &track)
{
	const auto found = index.find(track.get_hash());
	if (found == index.end())
		return nullptr;
	if (entries[found->second].track_id == track)
		return &entries[found->second];
	// Another track with the same hash: the texts decide.
	for (blocked_entry &entry : entries)
		if (entry.track_id == track)
			return &entry;
	return nullptr;
}

void qarn_blocked_track::rebuild_index()
{
	index.clear();
	index_filter = {};
	for (size_t i = 0; i < entries.size(); ++i)
		add_to_index(entries[i].track_id, i);
}

void qarn_blocked_track::add_to_index(const qarn_track_id &track, size_t position)
{
	index_filter.add(track.get_hash());
	index.try_emplace(track.get_hash(), position);
}

blocked_entry &qarn_blocked_track::upsert_entry(blocked_entry entry)
{
	// A replaced entry names the same track, so its place in the index holds.
	if (blocked_entry *stored = find_entry(entry.track_id)) {
		*stored = std::move(entry);
		return *stored;
	}
	add_to_index(entry.track_id, entries.size());
	return entries.emplace_back(std::move(entry));
}

blocked_entry &qarn_blocked_track::set_entry(const qarn_track_id &track, uint64_t flags,
					     std::vector<std::string> reasons, std::string play_from)
{
	return upsert_entry(blocked_entry{track, flags, std::move(reasons), std::move(play_from)});
}

ret_t qarn_blocked_track::mark_pending(blocked_entry &entry)
{
	// A change made while a report is under way is newer than what that
	// report carries: its echo must not confirm it.
	entry.flags = (entry.flags & ~uint64_t{ENTRY_REPORT_IN_FLIGHT}) | ENTRY_PENDING_REPORT;
	if (task_manager == nullptr)
		return {};
	return task_manager->run_now_if_not_failed(REPORT_TASK, QARN_FFL);
}

ret_t qarn_blocked_track::fire_changed(t_event type, const qarn_track_id &track)
{
	ret_t fired = app->fire_event_with_string(type, qarn_now(), QARN_FFL, track.c_str());
	return ret_chain(fired, app->fire_event_no_data(BLOCKED_TRACKS_UPDATED, qarn_now(), QARN_FFL));
}

ret_t qarn_blocked_track::do_block(const qarn_track_id &track, std::vector<std::string> reasons,
				   std::string play_from, side from)
{
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_cstr("Got new request to block track ")
		.append_kv({"track_id", std::string(track.view())})
		.append_cstr(" with reasons ")
		.append_kv({"reason", reasons_text(reasons)})
		.append_cstr(from == side::device ? "blocked_from_client_side" : "blocked_from_backend");
	if (track.empty())
		return QARN_RET(FAIL_PARAM, "Can't block a track without a track_id");
	blocked_entry &entry = set_entry(track, ENTRY_BLOCKED, std::move(reasons), std::move(play_from));
	ret_t result = from == side::device ? mark_pending(entry) : ret_t{};
	return ret_chain(result, fire_changed(TRACK_BLOCKED, track));
}

ret_t qarn_blocked_track::do_unblock(const qarn_track_id &track, std::string play_from, side from)
{
	QARN_LOG(LOG_BLOCKED_TRACK, log_severity::INFO)
		.append_cstr("Got new request to unblock track ")
		.append_kv({"track_id", std::string(track.view())})
		.append_cstr(from == side::device ? "blocked_from_client_side" : "blocked_from_backend");
	if (track.empty())
		return QARN_RET(FAIL_PARAM, "Can't unblock a track without a track_id");
	blocked_entry &entry = set_entry(track, 0, {}, std::move(play_from));
	ret_t result = from == side::device ? mark_pending(entry) : ret_t{};
	return ret_chain(result, fire_changed(TRACK_UNBLOCKED, track));
}

ret_t qarn_blocked_track::block_track(const qarn_track_id &track, std::vector<std::string> reasons,
				      std::string play_from)
{
	return do_block(track, std::move(reasons), std::move(play_from), side::device);
}

ret_t qarn_blocked_track::unblock_track(const qarn_track_id &track, std::string play_from)
{
	return do_unblock(track, std::move(play_from), side::device);
}

ret_t qarn_blocked_track::apply_json(json_object *change)
{
	blocked_entry entry;
	if (ret_t r = from_json(entry, change))
		return r;
	// The push handler hears of a change that could not be applied.
	if (entry.is_blocked())
		return do_block(entry.track_id, std::move(entry.reasons), std::move(entry.play_from), side::back_end);
	return do_unblock(entry.track_id, std::move(entry.play_from), side::back_end);
}

bool qarn_blocked_track::is_blocked(const qarn_track_id &track)
{
	const blocked_entry *entry = find_entry(track);
	return entry != nullptr && entry->is_blocked();
}

std::vector<blocked_entry_info> qarn_blocked_track::get_blocked_entries()
{
	std::vector<blocked_entry_info> out;
	for (const blocked_entry &entry : entries)
		if (!entry.track_id.empty())
			out.push_back({std::string(entry.track_id.view()), entry.is_blocked(), entry.reasons,
				       entry.play_from});
	return out;
}

json_ptr qarn_blocked_track::get_json()
{
	json_ptr out = json_make_object();
	json_object *list = json_object_new_array();
	for (const blocked_entry &entry : entries)
		json_object_array_add(list, to_json(entry).release());
	json_object_object_add(out.get(), "entries", list);
	return out;
}

ret_t qarn_blocked_track::pack_data(google::protobuf::Any *any)
{
	blocked_track_module_data data;
	for (const blocked_entry &entry : entries) {
		auto *stored = data.add_entries();
		stored->set_track_id(entry.track_id.c_str());
		stored->set_flags(entry.flags);
		stored->set_play_from(entry.play_from);
		for (const std::string &reason : entry.reasons)
			stored->add_reasons(reason);
	}
	if (qarn_pack_from(*any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to pack from data");
	return {};
}

ret_t qarn_blocked_track::unpack_data(const google::protobuf::Any &any)
{
	blocked_track_module_data data;
	if (qarn_unpack_to(any, data))
		return QARN_RET(FAIL_BAD_DATA, "failed to unpack data");
	entries.clear();
	index.clear();
	index_filter = {};
	// A restore adds thousands at once: growing as it goes would copy them
	// over and over.
	entries.reserve(static_cast<size_t>(data.entries_size()));
	index.reserve(static_cast<size_t>(data.entries_size()));
	for (const auto &stored : data.entries()) {
		blocked_entry entry{qarn_track_id(stored.track_id()), stored.flags(),
				    {stored.reasons().begin(), stored.reasons().end()}, stored.play_from()};
		if (entry.track_id.empty()) {
			QARN_LOG(LOG_BLOCKED_TRACK, log_severity::WARN)
				.append_string("Found invalid blocked track entry: '" + to_string(entry) + "'");
			continue;
		}
		// A file written by hand or by an older build may name a track
		// twice; the later entry wins, as a later change would.
		upsert_entry(std::move(entry));
	}
	return {};
}

} // namespace qarn
