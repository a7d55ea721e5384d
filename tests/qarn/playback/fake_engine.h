#pragma once

// An engine whose answers the test scripts: it records every call, hands
// the playback module a block of a stereo tone on each pump while it plays,
// and reports through the callbacks it was started with. The script
// outlives the engine, so a test reads it after a reset.

#include "qarn/engine_core/engine_interface.h"
#include "qarn/engine/fixed_buf.h"
#include "qarn/timeline/timeline_entry.h"
#include "support/tone.h"
#include "util/json.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

struct engine_script {
	ret_code_t init_code = T_OK;
	// A fresh failure of this code on every pump: the module must still
	// report it once.
	ret_code_t pump_code = T_OK;
	// Frames of tone handed over per pump while playing (0: none).
	size_t frames_per_pump = 0;
	double tone_hz = 1000;
	int32_t rate = 44100;
	double position_s = 0;
	duration_ns track_duration = 10 * NS_PER_SEC;
	int32_t engines_made = 0;
	int32_t pumps = 0;
	std::vector<std::string> calls;
	std::vector<int32_t> queued;
	std::vector<std::string> queued_ids;
	// The timeline index and track of the track the engine plays, -1 none.
	int32_t current = -1;
	std::string current_id;
	bool playing = true;
	bool start_pending = false;
	size_t frames_sent = 0;
	std::unique_ptr<engine_callbacks> callbacks;
	// What request_prefetch was given, and the code it refuses with.
	std::vector<engine_queue_entry> prefetch_requests;
	ret_code_t prefetch_code = T_OK;
	// The relative queue index whose metadata the engine cannot give, -1 none.
	int32_t refuse_metadata_at = -1;
	// Tracks the engine refuses to queue.
	std::vector<std::string> refused_ids;
};

class fake_engine final : public qarn_engine_interface {
public:
	explicit fake_engine(std::shared_ptr<engine_script> script) : s_(std::move(script)) { ++s_->engines_made; }
	~fake_engine() override { s_->callbacks.reset(); }

	ret_t init(const engine_start_params &params, std::unique_ptr<engine_callbacks> callbacks, time_point_ns) override
	{
		s_->calls.push_back("init " + std::to_string(params.content_provider));
		s_->callbacks = std::move(callbacks);
		if (s_->init_code != T_OK)
			return QARN_RET(s_->init_code, "scripted init failure");
		return {};
	}
	ret_t pump(time_point_ns now) override
	{
		++s_->pumps;
		if (s_->start_pending && s_->callbacks) {
			s_->start_pending = false;
			if (s_->current < 0 && !s_->queued.empty())
				start_next();
			(void)s_->callbacks->playback_on_notify(kPlaybackNotifyPlay, now, QARN_FFL);
		}
		if (s_->playing && s_->frames_per_pump > 0 && s_->callbacks) {
			const std::vector<int16_t> pcm =
				stereo_tone(s_->tone_hz, s_->tone_hz, s_->rate, s_->frames_per_pump, 0.5, s_->frames_sent);
			fixed_buf<int16_t> block(pcm.data(), pcm.size(), s_->frames_sent == 0);
			qarn_sample_format format;
			format.channels = 2;
			format.sample_rate = s_->rate;
			format.gain = 1.0f;
			format.track_id = "kv:track:tone";
			double buffered_ms = 0;
			size_t consumed = 0;
			(void)s_->callbacks->playback_on_audio_data(now, block, &format, &buffered_ms, &consumed);
			s_->frames_sent += consumed / 2;
		}
		if (s_->pump_code != T_OK)
			return QARN_RET(s_->pump_code, "scripted pump failure");
		return {};
	}
	// The first queued track starts with the next pump, as an engine
	// reports what it does from its pump.
	ret_t play() override
	{
		s_->start_pending = true;
		return call("play");
	}
	ret_t pause() override { return call("pause"); }
	ret_t stop() override { return call("stop"); }
	ret_t skip(bool crossfade) override
	{
		stop_current();
		s_->start_pending = true;
		return call(crossfade ? "skip crossfade" : "skip");
	}
	ret_t seek_ms(int64_t position_ms) override { return call("seek " + std::to_string(position_ms)); }
	double position_s() const override { return s_->position_s; }
	ret_t get_metadata(engine_metadata &out, int32_t relative_index) const override
	{
		if (relative_index == s_->refuse_metadata_at)
			return QARN_RET(FAIL_NOT_FOUND, "scripted metadata refusal");
		if (relative_index == 0 && s_->current >= 0) {
			std::snprintf(out.track_id, sizeof out.track_id, "%s", s_->current_id.c_str());
			out.timeline_index = s_->current;
			out.duration = s_->track_duration;
			return {};
		}
		const int32_t i = relative_index - (s_->current >= 0 ? 1 : 0);
		if (i < 0 || i >= static_cast<int32_t>(s_->queued.size()))
			return QARN_RET(FAIL_NOT_FOUND, "no entry");
		std::snprintf(out.track_id, sizeof out.track_id, "%s", s_->queued_ids[static_cast<size_t>(i)].c_str());
		out.timeline_index = s_->queued[static_cast<size_t>(i)];
		return {};
	}
	ret_t queue_entry(const qarn_timeline_entry &entry, int32_t timeline_position) override
	{
		if (std::ranges::find(s_->refused_ids, entry.track_id.c_str()) != s_->refused_ids.end())
			return QARN_RET(FAIL_IS_NOT_PLAYABLE, "scripted refusal of %s", entry.track_id.c_str());
		s_->queued.push_back(timeline_position);
		s_->queued_ids.emplace_back(entry.track_id.c_str());
		return call("queue " + std::to_string(timeline_position));
	}
	ret_t queue_size(int32_t &out) const override
	{
		out = static_cast<int32_t>(s_->queued.size());
		return {};
	}
	ret_t queue_clear() override
	{
		s_->queued.clear();
		s_->queued_ids.clear();
		return call("queue_clear");
	}
	ret_t request_offline_token(const char *) override { return call("offline_token"); }
	ret_t request_prefetch(const engine_queue_entry &entry) override
	{
		ret_t r = call("prefetch");
		s_->prefetch_requests.push_back(entry);
		if (s_->prefetch_code != T_OK)
			return QARN_RET(s_->prefetch_code, "scripted prefetch refusal");
		return r;
	}
	void fault(engine_fault) override {}
	json_ptr to_json() const override { return json_make_object(); }
	content_provider_id get_content_provider_id() const override { return content_provider_id::KELVANE; }
	void shutdown() override { s_->calls.emplace_back("shutdown"); }

	// The engine's reports of a track change.
	void stop_current()
	{
		if (s_->current < 0 || !s_->callbacks)
			return;
		(void)s_->callbacks->local_playback_on_track_notify(engine_callbacks::kLocalPlaybackNotifyStopTrack, {},
								     qarn_track_id(s_->current_id), s_->current,
								     static_cast<int32_t>(s_->position_s * 1000), qarn_now());
		s_->current = -1;
	}
	void start_next()
	{
		if (s_->queued.empty() || !s_->callbacks)
			return;
		s_->current = s_->queued.front();
		s_->current_id = s_->queued_ids.front();
		s_->queued.erase(s_->queued.begin());
		s_->queued_ids.erase(s_->queued_ids.begin());
		for (const auto what : {engine_callbacks::kLocalPlaybackNotifyStartTrack,
					engine_callbacks::kLocalPlaybackNotifyDidStartTrack})
			(void)s_->callbacks->local_playback_on_track_notify(what, {}, qarn_track_id(s_->current_id),
									     s_->current, 0, qarn_now());
	}

private:
	ret_t call(std::string what)
	{
		s_->calls.push_back(std::move(what));
		return {};
	}

	std::shared_ptr<engine_script> s_;
};

} // namespace qarn::test
