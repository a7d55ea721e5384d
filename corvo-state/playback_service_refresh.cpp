/*
 * Keeps the cached playback state in step with the playback, session and DSP modules and turns it
 * into response messages. Each refresh reads one module, compares the value with the cache, and
 * only on a difference stores it and calls fill(), which writes the message from the cache and
 * marks the state as present. init() runs some of these refreshes to load the cache without
 * notifying anyone, and build_state() later fills a subscriber's first message from the cache
 * alone.
 */
#include "corvo-state/playback_service.h"

#include "corvo-state/module_missing.h"

#include "proto-util/time_convert.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/playback/playback.h"

using namespace qarn;

namespace corvo_state {

namespace {

// Searched in order; the pairs are the failed-track event's numbering.
const std::pair<int32_t, PlayedFrom> played_from_table[] = {
	{0, PLAYED_FROM_UNSPECIFIED},
	{2, PLAYED_FROM_SOURCE},
	{1, PLAYED_FROM_SOURCE_TRACK},
	{3, PLAYED_FROM_QUEUE},
};

} // namespace

qarn::PlaybackOrder to_playback_order(int32_t mode) noexcept
{
	// Both bounds are inclusive, and the test comes before the cast so that no value outside the
	// range becomes an enumerator. Modes 0 and 7 both end as AUTO.
	if (mode >= qarn::PLAYBACK_ORDER_LINEAR && mode <= qarn::PLAYBACK_ORDER_SMART_SHUFFLE)
		return static_cast<qarn::PlaybackOrder>(mode);
	return qarn::PLAYBACK_ORDER_AUTO;
}

// A lookup is needed because the numberings differ in meaning: 2 gives PLAYED_FROM_SOURCE and 1
// gives PLAYED_FROM_SOURCE_TRACK. An unlisted value such as 9 gives PLAYED_FROM_UNSPECIFIED.
PlayedFrom to_played_from(int32_t value) noexcept
{
	for (const auto &[from, to] : played_from_table)
		if (from == value)
			return to;
	return PLAYED_FROM_UNSPECIFIED;
}

PlayingResponse playback_service::playing_response() const
{
	PlayingResponse response;
	response.set_playing(playing_);
	// Integer division drops the part below a millisecond: 1,999,999 ns is sent as 1 ms.
	response.set_track_position_ms(static_cast<int32_t>(track_position_ / NS_PER_MS));
	to_timestamp(time_, *response.mutable_time());
	response.set_timeline_id(timeline_id_);
	// The offset is read when the message is built and is not cached, so a change of the offset
	// alone triggers no notification.
	response.set_server_time_offset_ms(static_cast<int32_t>(get_clock_offset() / NS_PER_MS));
	return response;
}

// Reads only the cache, so a refresh must store its new value before calling this. An unknown
// state returns early and is not marked in out.
void playback_service::fill(int32_t state, playback_result &out) const
{
	SubscribePlaybackResponse &r = out.response();
	switch (state) {
	case PLAYBACK_STATE_AUDIO_ALLOWED:
		r.mutable_audio_allowed()->set_audio_allowed(audio_allowed_);
		break;
	case PLAYBACK_STATE_PLAYING:
		*r.mutable_playing() = playing_response();
		break;
	case PLAYBACK_STATE_PLAYBACK_ORDER:
		// The cache holds the raw mode and it is converted only on the way out. A step from one
		// unlisted mode to another therefore counts as a change, though both are sent as AUTO.
		r.mutable_playback_order()->set_playback_order(to_playback_order(playback_order_));
		break;
	case PLAYBACK_STATE_VOLUME:
		r.mutable_volume()->set_volume(volume_);
		break;
	case PLAYBACK_STATE_PLAY_SILENCE:
		r.mutable_play_silence()->set_play_silence(play_silence_);
		break;
	case PLAYBACK_STATE_OUTPUTTING_MUSIC:
		r.mutable_outputting_music()->set_outputting_music(outputting_music_);
		break;
	case PLAYBACK_STATE_AUDIO_OUTPUT: {
		AudioOutput *output = r.mutable_audio_output()->mutable_audio_output();
		// Until the first successful read, a default-constructed description is sent instead.
		const audio_output_description known = audio_output_.value_or(audio_output_description{});
		output->set_id(known.id);
		output->set_name(known.name);
		output->set_description(known.description);
		break;
	}
	case PLAYBACK_STATE_AVAILABLE_PLAYBACK_ORDERS: {
		auto *orders = r.mutable_available_playback_orders();
		// Clearing first keeps the list free of repeats when the same result is filled twice.
		orders->clear_available_playback_orders();
		for (int32_t mode : available_playback_orders_)
			orders->add_available_playback_orders(to_playback_order(mode));
		break;
	}
	default:
		return;
	}
	out.add(state);
}

// Without a sample only the playing flag and the play position are compared, and the stored time
// and position survive. With one, a new timestamp alone is enough to report a change.
ret_t playback_service::get_playing(playback_result &out, const std::optional<position_sample> &sample)
{
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	const bool playing = peers_.playback->is_playing();
	const int32_t index = peers_.playback->get_current_play_pos();
	// Play position 4 becomes "4"; a negative one means there is no current entry and gives an
	// empty id.
	std::string text = index >= 0 ? std::to_string(index) : std::string();
	const bool changed = playing != playing_ || text != timeline_id_ ||
			     (sample && (sample->time != time_ || sample->position != track_position_));
	if (!changed)
		return {};
	playing_ = playing;
	timeline_id_ = std::move(text);
	if (sample) {
		time_ = sample->time;
		track_position_ = sample->position;
	}
	fill(PLAYBACK_STATE_PLAYING, out);
	return {};
}

ret_t playback_service::get_outputting_music(playback_result &out)
{
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	const bool value = peers_.playback->is_notified_playing();
	if (value != outputting_music_) {
		outputting_music_ = value;
		fill(PLAYBACK_STATE_OUTPUTTING_MUSIC, out);
	}
	return {};
}

ret_t playback_service::get_volume(playback_result &out)
{
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	const int32_t value = peers_.playback->get_volume();
	if (value != volume_) {
		volume_ = value;
		fill(PLAYBACK_STATE_VOLUME, out);
	}
	return {};
}

ret_t playback_service::get_playback_order(playback_result &out)
{
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	const int32_t value = peers_.session->get_play_mode();
	if (value != playback_order_) {
		playback_order_ = value;
		fill(PLAYBACK_STATE_PLAYBACK_ORDER, out);
	}
	return {};
}

ret_t playback_service::get_available_playback_orders(playback_result &out)
{
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	std::vector<int32_t> values;
	for (play_mode_setting mode : peers_.session->get_available_play_modes())
		values.push_back(static_cast<int32_t>(mode));
	// The comparison includes the order of the modes, so {1, 2} after {2, 1} is sent as a change.
	if (values != available_playback_orders_) {
		available_playback_orders_ = std::move(values);
		fill(PLAYBACK_STATE_AVAILABLE_PLAYBACK_ORDERS, out);
	}
	return {};
}

ret_t playback_service::get_play_silence(playback_result &out)
{
	if (!peers_.session)
		return module_missing("unable to get session module", QARN_FFL);
	// The setting lives in the session's configuration, which is why this refresh needs the
	// session module and not the playback one.
	const bool value = peers_.session->get_config().get_bool("play_silence", nullptr, false);
	if (value != play_silence_) {
		play_silence_ = value;
		fill(PLAYBACK_STATE_PLAY_SILENCE, out);
	}
	return {};
}

// The DSP chain lives on the playback thread; this thread waits for the
// read, at most for the playback module's wait limit.
ret_t playback_service::get_audio_output(playback_result &out)
{
	if (!peers_.playback)
		return module_missing("unable to get playback module", QARN_FFL);
	qarn_dsp_interface *dsp = peers_.dsp;
	audio_output_description read;
	if (ret_t failed = peers_.playback->post_job_and_wait([dsp, &read]() -> ret_t {
		    // Checked inside the job, so a missing DSP module comes back as the job's own result
		    // and the cache stays untouched.
		    if (!dsp)
			    return module_missing("unable to get dsp module", QARN_FFL);
		    read = dsp->get_audio_output();
		    return {};
	    }))
		return failed;
	// An empty optional differs from every description, so the first successful read is always
	// reported, even one with empty fields.
	if (audio_output_ != read) {
		audio_output_ = read;
		fill(PLAYBACK_STATE_AUDIO_OUTPUT, out);
	}
	return {};
}

ret_t playback_service::init()
{
	// Changes are collected here only to satisfy the refreshes and then dropped; the cache is what
	// remains.
	playback_result discarded;
	ret_t result = get_available_playback_orders(discarded);
	// Each refresh is evaluated as an argument before ret_chain is entered, so it runs even when
	// an earlier one failed. The audio output is not read here and stays unknown until a later
	// read.
	result = ret_chain(result, get_playback_order(discarded));
	result = ret_chain(result, get_playing(discarded, std::nullopt));
	result = ret_chain(result, get_outputting_music(discarded));
	return ret_chain(result, get_volume(discarded));
}

// Asks no module, so it cannot fail or wait. With none of the listed states requested the result
// is empty but not null, and the caller owns it.
std::unique_ptr<state_result> playback_service::build_state(const std::set<int32_t> &states)
{
	static constexpr int32_t initial[] = {
		PLAYBACK_STATE_AUDIO_ALLOWED, PLAYBACK_STATE_PLAYING, PLAYBACK_STATE_OUTPUTTING_MUSIC,
		PLAYBACK_STATE_PLAYBACK_ORDER, PLAYBACK_STATE_VOLUME, PLAYBACK_STATE_AUDIO_OUTPUT,
		PLAYBACK_STATE_AVAILABLE_PLAYBACK_ORDERS,
	};
	auto result = std::make_unique<playback_result>();
	const bool all = states.contains(PLAYBACK_STATE_ALL);
	for (int32_t state : initial)
		if (all || states.contains(state))
			fill(state, *result);
	return result;
}

} // namespace corvo_state
