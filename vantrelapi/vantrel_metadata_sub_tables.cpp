// The metadata sub-tables of the version-3 to -5 tables: the playing track
// as the state services describe it, copied into C records the host owns
// until it hands them back to the same table's free entries. Each question
// goes through the context's metadata manager, which waits, bounded, for
// the application thread.

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "util/clock.h"
#include "vantrelapi/managers/vantrel_metadata_manager.h"
#include "vantrelapi/sub_tables.h"
#include "vantrelapi/track_records.h"
#include "vantrelapi/vantrel_context.h"

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <type_traits>

namespace {

using qarn::is_valid_vantrel_context;
using qarn::log_severity;

// Answers the host's questions about the playing track by asking the metadata manager and copying
// the answer into a new record. One template serves both record versions: it fetches the track,
// turns away a missing track or an empty title, then asks for the position and lets a make_record
// overload build the record. Version 1 brings the album image inside the record, while version 2
// leaves it to a separate entry. The config entry does not use the manager; it posts a task to the
// application.
constexpr qarn::duration_ns LOG_INTERVAL = 10 * qarn::NS_PER_SEC;
constexpr const char *NO_TRACK = "No track currently playing";

// True at most once in any LOG_INTERVAL for one site's clock.
bool may_log(std::atomic<qarn::time_point_ns> &last)
{
	const qarn::time_point_ns now = qarn::steady_now();
	qarn::time_point_ns seen = last.load();
	// Zero means nothing was logged yet. With a last log at 5 s, a call at 14 s is refused (9 s)
	// and one at 16 s passes (11 s). A failed exchange reloads seen, so when another thread has
	// just logged, the condition is tested against its time and ends the loop.
	while (seen == 0 || now - seen > LOG_INTERVAL) {
		if (last.compare_exchange_weak(seen, now))
			return true;
	}
	return false;
}

// The manager's answer, or empty once the engine has dropped it.
template <class Fn>
auto with_metadata(vantrel *context, Fn fn)
	-> std::optional<decltype(fn(std::declval<qarn::vantrel_metadata_manager &>()))>
{
	// The shared lock is held through the manager's whole wait, so the engine thread cannot drop
	// the manager until fn has returned.
	const qarn::context_entry entry(context);
	const std::shared_lock lock(context->services_mutex);
	if (context->metadata_manager == nullptr)
		return std::nullopt;
	return fn(*context->metadata_manager);
}

qarn::duration_ns play_position(vantrel *context)
{
	return with_metadata(context, [](qarn::vantrel_metadata_manager &m) { return m.get_track_play_pos(); })
		.value_or(0);
}

// Returns 1 once the task is posted and 0 when it is not, the reverse of entries that return LT's
// result. The setting changes later, when the task runs.
int32_t update_metadata_config(vantrel *context, bool download_images)
{
	if (!is_valid_vantrel_context(context))
		return 0;
	// Keeps the engine thread from dropping the application between the null check and the post.
	const std::lock_guard lock(context->app_mutex);
	qarn::qarn_application *app = context->application.get();
	if (app == nullptr)
		return 0;
	qarn::ret_t posted = app->post(
		[app, download_images]() -> qarn::ret_t {
			qarn::qarn_session_interface *session = app->get_session();
			if (session == nullptr)
				return {};
			// Chosen when the task runs, not when it is posted, so a start that completes in
			// between already gets RUNTIME.
			const qarn::config_level level =
				app->is_initialized() ? qarn::config_level::RUNTIME : qarn::config_level::ARGUMENT;
			session->get_config().set_bool(level, download_images, "download_images", nullptr);
			return {};
		},
		QARN_FFL);
	if (posted) {
		QARN_LOG_RET(posted, qarn::LOG_CORVO, log_severity::WARN);
		return 0;
	}
	return 1;
}

int64_t get_track_play_pos(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return 0;
	// The position is in nanoseconds and the division drops the fraction: 2.9 s gives 2.
	return play_position(context) / qarn::NS_PER_SEC;
}

// Version 1 carries the image, when there are bytes to carry.
vantrel_track_metadata_v1 *make_record(vantrel *context, const corvo_state::Track &track,
				       qarn::duration_ns position, vantrel_track_metadata_v1 *)
{
	vantrel_track_metadata_v1 *record = qarn::make_track_metadata_v1(track, position);
	qarn::vantrel_album_image_data image;
	const std::optional<qarn::ret_t> read = with_metadata(context, [&](qarn::vantrel_metadata_manager &m) {
		return m.get_album_image_for_track_on_demand(track, image);
	});
	// The image is optional: if the manager is gone, the read fails or there are no bytes, the
	// record goes out without this step and the host still gets the track.
	if (read && !*read && !image.bytes.empty())
		record->album_image = qarn::make_album_image(image);
	return record;
}

// The unnamed last parameter is a tag whose type selects the overload; its value is not used.
vantrel_track_metadata_v2 *make_record(vantrel *, const corvo_state::Track &track, qarn::duration_ns position,
				       vantrel_track_metadata_v2 *)
{
	return qarn::make_track_metadata_v2(track, position);
}

template <class Metadata>
Metadata *get_metadata_for_current_track(vantrel *context)
{
	// Statics of a template: each record version has its own pair of clocks, shared by all
	// contexts in the process.
	static std::atomic<qarn::time_point_ns> last_no_track{0};
	static std::atomic<qarn::time_point_ns> last_no_metadata{0};
	constexpr bool version_2 = std::is_same_v<Metadata, vantrel_track_metadata_v2>;
	if (!is_valid_vantrel_context(context))
		return nullptr;
	std::pair<corvo_state::Track, qarn::ret_t> current =
		with_metadata(context, [](qarn::vantrel_metadata_manager &m) { return m.get_current_track(); })
			.value_or(std::pair<corvo_state::Track, qarn::ret_t>{
				{}, qarn::qarn_make_ret(qarn::FAIL_SHUTTING_DOWN, QARN_FFL, "The player has exited")});
	const corvo_state::Track &track = current.first;
	if (qarn::ret_code(current.second) == qarn::FAIL_NO_TRACK_FOUND) {
		// Version 1 logs on every call, as the short circuit skips may_log; version 2 is held to
		// the interval.
		if (!version_2 || may_log(last_no_track))
			QARN_LOG(qarn::LOG_CORVO, log_severity::NOTICE).append_cstr(NO_TRACK);
		return nullptr;
	}
	// Not a reason to stop: a track that came with a failure is still used if it has a title. The
	// shutdown fallback carries an empty track, so it ends at the title check below.
	if (current.second)
		QARN_LOG_RET(current.second, qarn::LOG_CORVO, log_severity::WARN);
	if (track.title().empty()) {
		if (may_log(last_no_metadata))
			QARN_LOG(qarn::LOG_CORVO, log_severity::ERROR)
				.append_cstr("Failed to fetch metadata for current track");
		return nullptr;
	}
	// The position is a separate manager call made after the track was read, and is 0 if the
	// manager was dropped in between.
	return make_record(context, track, play_position(context), static_cast<Metadata *>(nullptr));
}

vantrel_album_image *get_current_track_album_image(vantrel *context)
{
	if (!is_valid_vantrel_context(context))
		return nullptr;
	qarn::vantrel_album_image_data image;
	const qarn::ret_t read =
		with_metadata(context,
			      [&image](qarn::vantrel_metadata_manager &m) { return m.get_current_track_album_image(image); })
			.value_or(qarn::qarn_make_ret(qarn::FAIL_SHUTTING_DOWN, QARN_FFL, "The player has exited"));
	// A ret_t tests false on success, so this is the good path.
	if (!read)
		return qarn::make_album_image(image);
	if (qarn::ret_code(read) == qarn::FAIL_NO_TRACK_FOUND)
		QARN_LOG(qarn::LOG_CORVO, log_severity::NOTICE).append_cstr(NO_TRACK);
	else
		QARN_LOG_RET(read, qarn::LOG_CORVO, log_severity::ERROR);
	return nullptr;
}

} // namespace

namespace qarn {

// A record must go back to the free entry of its own version, as the two record types differ.
const vantrel_metadata_api_v1 METADATA_API_V1 = {
	1,
	update_metadata_config,
	get_metadata_for_current_track<vantrel_track_metadata_v1>,
	get_track_play_pos,
	free_track_metadata_v1,
};
const vantrel_metadata_api_v2 METADATA_API_V2 = {
	2,
	update_metadata_config,
	get_metadata_for_current_track<vantrel_track_metadata_v2>,
	get_track_play_pos,
	get_current_track_album_image,
	free_track_metadata_v2,
	free_album_image,
};

} // namespace qarn
