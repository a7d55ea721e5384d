#include "corvo-state/sequencing_service.h"

#include "corvo-state/answer.h"
#include "corvo-state/module_missing.h"

#include "proto-util/time_convert.h"
#include "qarn/album_image/fetch_album_image_interface.h"
#include "qarn/app.h"
#include "qarn/channel/channel_interface.h"
#include "qarn/channel/channel_store_interface.h"
#include "qarn/collection_db/collection_db.h"
#include "qarn/collection_db/queue_collection.h"
#include "qarn/collection_db/queue_track.h"
#include "qarn/diskcache/diskcache_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/playback_interface.h"
#include "qarn/socket/deadline_timer.h"
#include "qarn/soundzone/soundzone.h"
#include "qarn/timeline/timeline_entries.h"
#include "qarn/timeline/timeline_interface.h"
#include "qarn/track_db/track_db_interface.h"

#include <google/protobuf/util/message_differencer.h>

using namespace qarn;

namespace corvo_state {

sequencing_service_peers sequencing_service_peers::find_in(qarn_application &app)
{
	sequencing_service_peers peers;
	if (auto *timeline = app.find<qarn_timeline_interface>())
		peers.timeline = &timeline->get_entries();
	if (auto *playback = app.find<qarn_playback_interface>())
		peers.playing_pos = [playback] { return playback->get_current_play_pos(); };
	peers.track_db = app.find<qarn_track_db_interface>();
	if (auto *collections = app.find<qarn_collection_db_interface>()) {
		peers.queue_collection_id = [collections] {
			auto queue = collections->get_queue_collection();
			return queue ? queue->get_id() : std::string();
		};
	}
	peers.queue_track = app.find<qarn_queue_track_interface>();
	peers.soundzone = app.find<qarn_soundzone_interface>();
	if (auto *zone = dynamic_cast<qarn_soundzone *>(peers.soundzone)) {
		peers.play_from = [zone](const std::string &id, qarn_channel_type type,
					 const qarn_playback_request &request, time_point_ns now) {
			return zone->set_play_from(id, type, request, now);
		};
	}
	peers.session = app.find<qarn_session_interface>();
	peers.channels = app.find<qarn_channel_store_interface>();
	peers.album_images = app.find<qarn_fetch_album_image_interface>();
	if (auto *diskcache = app.find<qarn_diskcache_interface>())
		peers.cache_dir = [diskcache] { return diskcache->get_diskcache_dir(); };
	return peers;
}

sequencing_service::sequencing_service(qarn_application *app, sequencing_service_peers peers)
	: service_base(STATE_TYPE_QUEUE, app), peers_(std::move(peers))
{
	if (app_)
		pushback_timer_ = make_deadline_timer(app_->get_loop(), "timeline_pushback", QARN_FFL);
}

sequencing_service::~sequencing_service()
{
	// A push still waiting must not run once the service is gone.
	if (pushback_timer_)
		pushback_timer_->cancel();
	alive_.reset();
}

asyncapi2::lifetime sequencing_service::SubscribeSequencing(
	SubscribeSequencingRequest &&request, asyncapi2::response_context<SubscribeSequencingResponse> context)
{
	return subscribe(request, context);
}

asyncapi2::lifetime sequencing_service::GetTimeline(GetTimelineRequest &&,
						     asyncapi2::response_context<TimelineResponse> context)
{
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	TimelineResponse response;
	fill_timeline_response(response);
	context.resolve(std::move(response));
	return {};
}

namespace {

template <class Request>
std::vector<std::string> track_ids_of(const Request &request)
{
	std::vector<std::string> ids;
	ids.reserve(static_cast<size_t>(request.tracks_size()));
	for (const Track &track : request.tracks())
		ids.push_back(track.id());
	return ids;
}

} // namespace

asyncapi2::lifetime sequencing_service::AddToQueue(AddToQueueRequest &&request,
						    asyncapi2::response_context<QueueResponse> context)
{
	return answer(queue_tracks(track_ids_of(request), request.immediate(), false), context);
}

asyncapi2::lifetime sequencing_service::SetQueue(SetQueueRequest &&request,
						  asyncapi2::response_context<QueueResponse> context)
{
	return answer(queue_tracks(track_ids_of(request), request.immediate(), true), context);
}

asyncapi2::lifetime sequencing_service::AssignSource(AssignSourceRequest &&request,
						      asyncapi2::response_context<AssignSourceResponse> context)
{
	if (request.source_id().empty()) {
		context.reject("playback source id not set");
		return {};
	}
	if (request.source_type() != PLAYBACK_SOURCE_TYPE_SCHEDULE &&
	    request.source_type() != PLAYBACK_SOURCE_TYPE_PLAYLIST) {
		context.reject("playback source type unknown");
		return {};
	}
	const int32_t index = request.has_source_track_index() ? request.source_track_index() : -1;
	return answer(play_source(request.source_id(), request.source_type(), request.immediate(), index,
				  request.track_id(), request.source_snapshot()),
		      context);
}

asyncapi2::lifetime sequencing_service::GetNumUpcoming(GetNumUpcomingRequest &&,
							asyncapi2::response_context<NumUpcomingResponse> context)
{
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	NumUpcomingResponse response;
	response.set_num_upcoming(num_upcoming_);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime sequencing_service::SetNumUpcoming(SetNumUpcomingRequest &&request,
							asyncapi2::response_context<SetNumUpcomingResponse> context)
{
	if (request.num_upcoming() <= 0) {
		context.reject(ret_to_string(
			qarn_make_ret(FAIL_PARAM, QARN_FFL, "num_upcoming cannot be less than 1")));
		return {};
	}
	return answer(set_count(num_upcoming_, request.num_upcoming(), SEQUENCING_STATE_NUM_UPCOMING), context);
}

asyncapi2::lifetime sequencing_service::GetNumRecent(GetNumRecentRequest &&,
						      asyncapi2::response_context<NumRecentResponse> context)
{
	if (!initialised_or_reject(ensure_initialised(), context))
		return {};
	NumRecentResponse response;
	response.set_num_recent(num_recent_);
	context.resolve(std::move(response));
	return {};
}

asyncapi2::lifetime sequencing_service::SetNumRecent(SetNumRecentRequest &&request,
						      asyncapi2::response_context<SetNumRecentResponse> context)
{
	return answer(set_count(num_recent_, request.num_recent(), SEQUENCING_STATE_NUM_RECENT), context);
}

ret_t sequencing_service::queue_tracks(const std::vector<std::string> &ids, bool immediate, bool replace)
{
	if (!peers_.queue_track)
		return module_missing("unable to get queue_track module", QARN_FFL);
	return replace ? peers_.queue_track->set_queue(ids, immediate) : peers_.queue_track->add_to_queue(ids, immediate);
}

ret_t sequencing_service::play_source(const std::string &id, int32_t type, bool immediate, int32_t track_index,
				      const std::string &track_id, const std::string &snapshot)
{
	if (!peers_.play_from)
		return module_missing("unable to get soundzone module", QARN_FFL);
	qarn_playback_request request;
	request.immediate = immediate;
	if (track_index >= 0)
		request.track = qarn_playback_request::track_ref{track_index, track_id};
	if (!snapshot.empty())
		request.snapshot = snapshot;
	const qarn_channel_type channel_type =
		type == PLAYBACK_SOURCE_TYPE_SCHEDULE ? qarn_channel_type::SCHEDULE : qarn_channel_type::COLLECTION;
	return peers_.play_from(id, channel_type, request, qarn_now());
}

// Both counts are bounded: the window is converted whole at every change,
// and the window's edges are play positions moved by the counts, which must
// not overflow.
ret_t sequencing_service::set_count(int32_t &count, int32_t n, int32_t state)
{
	if (n > MAX_COUNT)
		return qarn_make_ret_fmt(FAIL_PARAM, QARN_FFL, "count cannot be more than %d", MAX_COUNT);
	if (n < -MAX_COUNT)
		return qarn_make_ret_fmt(FAIL_PARAM, QARN_FFL, "count cannot be less than %d", -MAX_COUNT);
	if (n == count)
		return {};
	count = n;
	sequencing_result record;
	if (state == SEQUENCING_STATE_NUM_UPCOMING)
		record.response().mutable_num_upcoming()->set_num_upcoming(n);
	else
		record.response().mutable_num_recent()->set_num_recent(n);
	record.add(state);
	if (ret_t failed = get_timeline())
		return failed;
	notifications().notify(record);
	return {};
}

ret_t sequencing_service::get_channel(sequencing_result &record)
{
	if (!peers_.soundzone)
		return module_missing("unable to get sound zone module", QARN_FFL);
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	if (!peers_.channels)
		return module_missing("unable to get channel db module", QARN_FFL);
	const auto channel = peers_.channels->get_or_create(
		peers_.soundzone->get_channel_id(), static_cast<qarn_channel_type>(peers_.soundzone->get_channel_type()));
	const time_point_ns now = qarn_now();
	Schedule s;
	if (channel && channel->get_type() == qarn_channel_type::SCHEDULE) {
		s.set_active(true);
		channel_start_end next;
		if (!channel->get_next_start_end_time(now, &next) && now < next.start) {
			Slot &slot = *s.mutable_slot();
			if (next.end < next.start) {
				slot.set_active(true);
			} else {
				slot.set_active(false);
				to_timestamp(next.start, *slot.mutable_beginning());
			}
			to_timestamp(next.end, *slot.mutable_end());
		}
	}
	if (google::protobuf::util::MessageDifferencer::Equals(s, schedule_))
		return {};
	schedule_ = s;
	*record.response().mutable_schedule() = s;
	record.add(SEQUENCING_STATE_SCHEDULE);
	return {};
}

ret_t sequencing_service::on_event(const qarn_event &event)
{
	sequencing_result record;
	ret_t result;
	switch (event.type) {
	case TRACK_STARTED:
	case TRACK_STOPPED:
	case UPDATE_SOUNDZONE:
	case PLAYBACK_QUEUE_CHANGE:
	case L_SESSION_LOADED:
	case L_UPDATE_CHANNEL:
	case SCHEDULER_COMPLETE:
		result = get_timeline();
		result = ret_chain(result, get_channel(record));
		break;
	case SHUTDOWN_INITIALIZED:
		result = clear_album_image_files();
		break;
	case ALBUM_IMAGE_FETCHED: {
		const qarn_event_track *fetched = event.payload_of<ALBUM_IMAGE_FETCHED>();
		if (!fetched)
			break;
		const std::string &id = fetched->track_id;
		const bool in_window = std::any_of(timeline_.begin(), timeline_.end(), [&id](const TimelineEntry &e) {
			return e.has_track() && e.track().id() == id;
		});
		if (in_window)
			result = get_album_image(qarn_track_id(id));
		break;
	}
	default:
		break;
	}
	if (!result && !record.empty())
		notifications().notify(record);
	return result;
}

ret_t sequencing_service::init()
{
	(void)clear_album_image_files();
	ret_t result = get_timeline();
	// The first window is no change to anyone: whoever asked is answered
	// from it at once, and a push of it would reach a new subscriber twice.
	if (pushback_timer_)
		pushback_timer_->cancel();
	sequencing_result unsent;
	return ret_chain(result, get_channel(unsent));
}

std::unique_ptr<state_result> sequencing_service::build_state(const std::set<int32_t> &states)
{
	auto record = std::make_unique<sequencing_result>();
	const bool all = states.count(SEQUENCING_STATE_ALL) > 0;
	auto wanted = [&](int32_t state) { return all || states.count(state) > 0; };
	SubscribeSequencingResponse &response = record->response();
	if (wanted(SEQUENCING_STATE_NUM_RECENT)) {
		response.mutable_num_recent()->set_num_recent(num_recent_);
		record->add(SEQUENCING_STATE_NUM_RECENT);
	}
	if (wanted(SEQUENCING_STATE_NUM_UPCOMING)) {
		response.mutable_num_upcoming()->set_num_upcoming(num_upcoming_);
		record->add(SEQUENCING_STATE_NUM_UPCOMING);
	}
	if (wanted(SEQUENCING_STATE_TIMELINE)) {
		fill_timeline_response(*response.mutable_timeline());
		record->add(SEQUENCING_STATE_TIMELINE);
	}
	if (wanted(SEQUENCING_STATE_SCHEDULE)) {
		*response.mutable_schedule() = schedule_;
		record->add(SEQUENCING_STATE_SCHEDULE);
	}
	return record;
}

} // namespace corvo_state
