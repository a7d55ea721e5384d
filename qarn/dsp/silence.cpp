/*
 * Passes audio straight to the next node, or feeds it zeros while silence output is active.
 * audio_pause switches between the two, and process32 follows that state and remembers the format
 * of the audio it sees, so the zeros match it.
 */
#include "qarn/dsp/silence.h"

#include "qarn/engine/fixed_buf.h"
#include "qarn/log/log.h"
#include "qarn/util/nlohmann_get.h"
#include "util/clock.h"
#include "util/panic.h"

#include <atomic>

namespace qarn {
namespace {

// One record every ten seconds for the whole process.
std::atomic<time_point_ns> silence_record_time{0};

} // namespace

dsp_silence::dsp_silence(const nlohmann::json &params) : dsp_node("silence")
{
	silence_format_.channels = 2;
	silence_format_.sample_rate = 44100;
	update_params(params);
}

void dsp_silence::update_params(const nlohmann::json &params)
{
	// Read by the next audio_pause; silence that is already active runs on until then.
	on_ = nlohmann_get_with_default(params, false, "on");
}

ret_t dsp_silence::audio_init(qarn_application *app)
{
	if (next == nullptr)
		QARN_PANIC("Play silence requires next pointer to be non-nullptr");
	if (ret_t r = next->audio_init(app))
		return r;
	return next->audio_pause(false, 0);
}

ret_t dsp_silence::audio_pause(bool paused, int32_t flags)
{
	// The paused argument has no effect in this branch: the nodes behind are unpaused either way.
	if (on_ && (flags & FLAG_PLAY_SILENCE) != 0) {
		// A repeated request must not flush the running output again.
		if (active_)
			return {};
		QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("Activating silence output");
		if (ret_t r = next->audio_flush(false))
			return r;
		if (ret_t r = next->audio_pause(false, flags))
			return r;
		// Set only after both calls succeeded, so a failure leaves the node in its former state.
		active_ = true;
		silence_samples_ = 0;
		return {};
	}
	if (active_)
		QARN_LOG(LOG_AUDIO, log_severity::INFO).append_cstr("De-Activating silence output");
	active_ = false;
	silence_samples_ = 0;
	return next->audio_pause(paused, flags);
}

size_t dsp_silence::process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format)
{
	if (in_format != nullptr && in_format->channels > 0 && in_format->sample_rate > 0) {
		silence_format_.channels = in_format->channels;
		silence_format_.sample_rate = in_format->sample_rate;
	}
	if (!active_)
		return next->process32(in, in_format);
	// The last argument stays true until the first zeros have been taken, so a block the next node
	// refused is offered the same way again.
	fixed_buf<int32_t> view(zeros_.data(), zeros_.size(), silence_samples_ == 0);
	next->process32(view, &silence_format_);
	silence_samples_ += view.taken();
	const time_point_ns now = steady_now();
	time_point_ns last = silence_record_time.load();
	// The exchange succeeds for one caller only, so several instances do not log the same interval
	// twice.
	if (now - last > 10 * NS_PER_SEC && silence_record_time.compare_exchange_strong(last, now))
		QARN_LOG(LOG_AUDIO, log_severity::INFO)
			.append_cstr("Processed ")
			.append_kv({"silence_samples", silence_samples_})
			.append_cstr(" samples of zeros");
	// Nothing of the input is taken: the audio before this node waits.
	return 0;
}

nlohmann::json dsp_silence::to_json() const
{
	nlohmann::json out = dsp_node::to_json();
	out["is_enabled"] = on_;
	out["is_active"] = active_;
	out["silence_samples"] = silence_samples_;
	return out;
}

} // namespace qarn
