// The playback service in a real application that plays tones from the
// loopback back end: what it reports, and that its changes take effect.

#include "corvo-state/playback_service.h"
#include "qarn/config.h"
#include "tests/corvo-state/recording_context.h"
#include "tests/qarn/playback/real_engine_fixture.h"

using namespace qarn;
using namespace qarn::test;
using namespace corvo_state;
using namespace corvo_state::test;

namespace {

class playback_service_test : public real_engine_fixture {
protected:
	void TearDown() override
	{
		subscription.reset();
		service.reset();
		real_engine_fixture::TearDown();
	}
	// The service is made before the application plays, as start-up makes it.
	// One service of a kind per application: the listener is named by the
	// service's kind, so the old one goes first.
	void make_service()
	{
		service.reset();
		service = std::make_unique<playback_service>(app.get(), playback_service_peers::find_in(*app));
	}
	template <class Request, class Response>
	recorded<Response> call(asyncapi2::lifetime (PlaybackServiceBase::*op)(Request &&,
									       asyncapi2::response_context<Response>),
				Request request = {})
	{
		recorded<Response> r;
		(void)(service.get()->*op)(std::move(request), r.context);
		EXPECT_TRUE(r.channel->rejections.empty()) << r.channel->rejections.front();
		return r;
	}
	void follow_all()
	{
		SubscribePlaybackRequest request;
		request.add_subs(PLAYBACK_STATE_ALL);
		subscription = service->SubscribePlayback(std::move(request), stream.context);
	}
	// The last value of a state the stream reported, by its field.
	const SubscribePlaybackResponse *last_with(bool (SubscribePlaybackResponse::*has)() const)
	{
		for (auto it = stream.channel->responses.rbegin(); it != stream.channel->responses.rend(); ++it) {
			const auto &r = dynamic_cast<const SubscribePlaybackResponse &>(**it);
			if ((r.*has)())
				return &r;
		}
		return nullptr;
	}
	size_t count_with(bool (SubscribePlaybackResponse::*has)() const)
	{
		size_t n = 0;
		for (const auto &m : stream.channel->responses)
			n += (dynamic_cast<const SubscribePlaybackResponse &>(*m).*has)() ? 1 : 0;
		return n;
	}

	std::unique_ptr<playback_service> service;
	recorded<SubscribePlaybackResponse> stream;
	asyncapi2::lifetime subscription;
};

} // namespace

TEST_F(playback_service_test, ReportsWhatPlaysAndFollowsItsChanges)
{
	start_playing(0, {track_of(440.0), track_of(660.0), track_of(990.0)});
	make_service();
	follow_all();
	ASSERT_EQ(stream.channel->responses.size(), 1u);
	const auto &first = stream.channel->last<SubscribePlaybackResponse>();
	EXPECT_TRUE(first.has_audio_allowed() && first.has_playing() && first.has_volume() &&
		    first.has_audio_output() && first.has_available_playback_orders());
	EXPECT_FALSE(first.has_play_silence());

	ASSERT_TRUE(hold_at(TRACK_RATE / 2, FIRST_POS));
	const auto playing = call(&PlaybackServiceBase::GetPlaying);
	const auto &p = playing.channel->last<PlayingResponse>();
	EXPECT_TRUE(p.playing());
	EXPECT_EQ(p.timeline_id(), std::to_string(FIRST_POS));
	EXPECT_TRUE(p.has_time());
	EXPECT_TRUE(call(&PlaybackServiceBase::GetOutputtingMusic).channel->last<OutputtingMusicResponse>()
			    .outputting_music());

	SetVolumeRequest volume;
	volume.set_volume(150);
	(void)call(&PlaybackServiceBase::SetVolume, volume);
	step();
	EXPECT_EQ(playback->get_volume(), 100);
	ASSERT_NE(last_with(&SubscribePlaybackResponse::has_volume), nullptr);
	EXPECT_EQ(last_with(&SubscribePlaybackResponse::has_volume)->volume().volume(), 100);
	EXPECT_EQ(call(&PlaybackServiceBase::GetVolume).channel->last<VolumeResponse>().volume(), 100);

	const size_t volume_reports = count_with(&SubscribePlaybackResponse::has_volume);
	(void)call(&PlaybackServiceBase::SetVolume, volume);
	step();
	EXPECT_EQ(count_with(&SubscribePlaybackResponse::has_volume), volume_reports) << "no change, no report";

	SkipTrackRequest skip;
	(void)call(&PlaybackServiceBase::SkipTrack, skip);
	ASSERT_TRUE(step_until([&] { return entry(FIRST_POS).has_flags(timeline_flag::SkippedByUser); }));
	ASSERT_TRUE(step_until([&] {
		const auto *r = last_with(&SubscribePlaybackResponse::has_playing);
		return r && r->playing().timeline_id() == std::to_string(FIRST_POS + 1);
	}));

	SetPlayingRequest pause;
	pause.set_playing(false);
	(void)call(&PlaybackServiceBase::SetPlaying, pause);
	step();
	EXPECT_FALSE(playback->is_playing());
	ASSERT_NE(last_with(&SubscribePlaybackResponse::has_playing), nullptr);
	EXPECT_FALSE(last_with(&SubscribePlaybackResponse::has_playing)->playing().playing());

	subscription.reset();
	const size_t reports = stream.channel->responses.size();
	pause.set_playing(true);
	(void)call(&PlaybackServiceBase::SetPlaying, pause);
	step();
	EXPECT_TRUE(playback->is_playing());
	EXPECT_EQ(stream.channel->responses.size(), reports) << "a released token ends the stream";
}

// The host's first change is compared with the module's value, not with a
// cache that was never filled: a first pause, volume 0 or suspension is
// carried out, not dropped while reported done.
// The playback module asks for the audio focus and the service goes before
// the loop runs the job it posted: the job finds no service and does nothing.
TEST_F(playback_service_test, AFocusJobAfterTheServiceHasGoneDoesNothing)
{
	start_playing(0, {track_of(440.0)});
	make_service();
	follow_all();
	EXPECT_FALSE(service->audio_session_callback(true));
	subscription.reset();
	service.reset();
	drain();
	EXPECT_FALSE(stream.channel->responses.empty());
}

TEST_F(playback_service_test, AFirstChangeIsNeverTakenForTheCachedDefault)
{
	start_playing(0, {track_of(440.0), track_of(660.0)});
	ASSERT_TRUE(hold_at(TRACK_RATE / 4, FIRST_POS));
	ASSERT_NE(playback->get_volume(), 0);
	make_service();
	SetVolumeRequest volume;
	volume.set_volume(0);
	(void)call(&PlaybackServiceBase::SetVolume, volume);
	step();
	EXPECT_EQ(playback->get_volume(), 0);

	make_service();
	SetPlayingRequest pause;
	pause.set_playing(false);
	(void)call(&PlaybackServiceBase::SetPlaying, pause);
	step();
	EXPECT_FALSE(playback->is_playing());

	make_service();
	SetAudioAllowedRequest allowed;
	allowed.set_audio_allowed(false);
	(void)call(&PlaybackServiceBase::SetAudioAllowed, allowed);
	step();
	const auto reported = call(&PlaybackServiceBase::GetAudioAllowed);
	EXPECT_FALSE(reported.channel->last<AudioAllowedResponse>().audio_allowed());
}

TEST_F(playback_service_test, PlaySilenceAndFailuresReachTheStream)
{
	start_playing(0, {track_of(440.0)});
	make_service();
	follow_all();
	SetPlaySilenceRequest silence;
	silence.set_play_silence(true);
	(void)call(&PlaybackServiceBase::SetPlaySilence, silence);
	drain();
	ASSERT_NE(last_with(&SubscribePlaybackResponse::has_play_silence), nullptr);
	EXPECT_TRUE(last_with(&SubscribePlaybackResponse::has_play_silence)->play_silence().play_silence());

	qarn_event failed{PLAYBACK_FAILED_TRACK, qarn_now(), QARN_FFL,
			  qarn_event_failed_track{"BadTrack", "t1", "One", 1}};
	ASSERT_EQ(service->on_event(failed), nullptr);
	const auto *error = last_with(&SubscribePlaybackResponse::has_playback_error);
	ASSERT_NE(error, nullptr);
	EXPECT_EQ(error->playback_error().error(), "BadTrack");
	EXPECT_EQ(error->playback_error().played_from(), PLAYED_FROM_SOURCE_TRACK);
	EXPECT_FALSE(error->playback_error().ffl().empty());

	// A payload of another kind is reported, not a crash.
	qarn_event bad{TRACK_STARTED, qarn_now(), QARN_FFL, true};
	EXPECT_EQ(ret_code(service->on_event(bad)), FAIL_BAD_DATA);
}

TEST(PlaybackServiceValues, OrdersAndPlayedFromMapAsMessagesCarryThem)
{
	EXPECT_EQ(to_playback_order(7), qarn::PLAYBACK_ORDER_AUTO);
	EXPECT_EQ(to_playback_order(3), qarn::PLAYBACK_ORDER_SMART_SHUFFLE);
	EXPECT_EQ(to_playback_order(-1), qarn::PLAYBACK_ORDER_AUTO);
	EXPECT_EQ(to_played_from(1), PLAYED_FROM_SOURCE_TRACK);
	EXPECT_EQ(to_played_from(2), PLAYED_FROM_SOURCE);
	EXPECT_EQ(to_played_from(3), PLAYED_FROM_QUEUE);
	EXPECT_EQ(to_played_from(5), PLAYED_FROM_UNSPECIFIED);
}

// A skip from the service is heard: the next track's tone takes over from
// the one that played. The volume is the host output's own, so a volume
// from the service is heard once the output is told it.
TEST_F(playback_service_test, ASkipFromTheServiceIsHeardAndItsVolumeReachesTheOutput)
{
	start_playing(0, {long_track_of(440.0), long_track_of(660.0)});
	make_service();
	constexpr size_t WINDOW = 4096;
	auto level_at_end = [&](double freq) {
		const std::vector<int32_t> out = rec->taken_samples();
		const size_t frames = out.size() / 2;
		return frames < WINDOW ? 0.0 : tone_level(out, 2, 0, frames - WINDOW, WINDOW, freq, TRACK_RATE);
	};
	ASSERT_TRUE(hold_at(TRACK_RATE / 2, FIRST_POS));
	ASSERT_GT(level_at_end(440.0), 4 * level_at_end(660.0));

	SetVolumeRequest volume;
	volume.set_volume(37);
	(void)call(&PlaybackServiceBase::SetVolume, volume);
	ASSERT_TRUE(step_until([&] {
		const std::vector<std::string> events = rec->events_copy();
		return std::find(events.begin(), events.end(), "volume 37") != events.end();
	}));

	(void)call(&PlaybackServiceBase::SkipTrack);
	ASSERT_TRUE(step_until([&] { return entry(FIRST_POS + 1).has_flags(timeline_flag::Playing); }));
	ASSERT_TRUE(hold_at(frames_out() + TRACK_RATE / 2, FIRST_POS + 1));
	EXPECT_GT(level_at_end(660.0), 4 * level_at_end(440.0));
}
