#pragma once

// A host audio output for tests: records what the DSP chain's output node
// writes and the control calls it makes, and takes all, part or none of each
// write as the test scripts it. Every interface the factory makes shares one
// recording, so it spans rebuilds of the chain.

#include "qarn/app.h"
#include "qarn/audio_interface.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::test {

struct audio_recording {
	struct write_call {
		uint32_t offered = 0;
		int32_t taken = 0;
		bool format_changed = false;
		int32_t channels = 0;
		int32_t sample_rate = 0;
	};

	// Samples the host takes from now on; writes beyond it take part or none.
	void allow(size_t samples)
	{
		std::lock_guard lock(mutex);
		budget += samples;
	}
	void allow_all()
	{
		std::lock_guard lock(mutex);
		budget = std::numeric_limits<size_t>::max();
	}
	// The next writes take at most these counts, in order, before the budget
	// applies again.
	void script(std::vector<int32_t> limits)
	{
		std::lock_guard lock(mutex);
		scripted.insert(scripted.end(), limits.begin(), limits.end());
	}

	std::vector<int32_t> taken_samples()
	{
		std::lock_guard lock(mutex);
		return samples;
	}
	std::vector<std::string> events_copy()
	{
		std::lock_guard lock(mutex);
		return events;
	}
	std::vector<write_call> writes_copy()
	{
		std::lock_guard lock(mutex);
		return writes;
	}

	std::mutex mutex;
	size_t budget = 0;
	std::deque<int32_t> scripted;
	std::vector<int32_t> samples;
	std::vector<write_call> writes;
	// "init", "configure", "flush", "pause 1", "volume 25", "shutdown",
	// "output <id>", "destroyed".
	std::vector<std::string> events;
	int32_t host_buffered = 0;
	int32_t interfaces_made = 0;
};

class recording_audio final : public qarn_audio_interface {
public:
	explicit recording_audio(std::shared_ptr<audio_recording> rec) : rec_(std::move(rec)) {}
	~recording_audio() override { event("destroyed"); }

	ret_t flush() override
	{
		event("flush");
		return {};
	}

	int32_t write(const int16_t *samples, uint32_t count, const qarn_sample_format *format, int32_t *buffered,
		      bool format_changed) override
	{
		std::lock_guard lock(rec_->mutex);
		size_t limit = std::min<size_t>(count, rec_->budget);
		if (!rec_->scripted.empty()) {
			limit = std::min<size_t>(count, static_cast<size_t>(std::max(rec_->scripted.front(), 0)));
			rec_->scripted.pop_front();
		} else if (rec_->budget != std::numeric_limits<size_t>::max()) {
			rec_->budget -= limit;
		}
		rec_->samples.insert(rec_->samples.end(), samples, samples + limit);
		rec_->writes.push_back({count, static_cast<int32_t>(limit), format_changed,
					format != nullptr ? format->channels : 0, format != nullptr ? format->sample_rate : 0});
		*buffered = rec_->host_buffered;
		return static_cast<int32_t>(limit);
	}

	void pause(bool paused) override { event(std::string("pause ") + (paused ? "1" : "0")); }
	void set_volume(int32_t volume) override { event("volume " + std::to_string(volume)); }

	std::vector<audio_output_description> get_available_audio_outputs() override
	{
		return {{"hdmi", "HDMI", "the screen"}, {"jack", "Jack", "line out"}};
	}
	audio_output_description get_audio_output() override { return {"jack", "Jack", "line out"}; }
	ret_t set_audio_output(const std::string &id) override
	{
		event("output " + id);
		if (id != "hdmi" && id != "jack")
			return QARN_RET(FAIL_NOT_FOUND, "no output %s", id);
		return {};
	}
	ret_t init_output(qarn_application *) override
	{
		event("init");
		return {};
	}
	ret_t qarn_shutdown() override
	{
		event("shutdown");
		return {};
	}
	json_ptr status_json() override { return {}; }
	int32_t configure(const volume_change_fn &) override
	{
		event("configure");
		return 0;
	}

private:
	void event(std::string text)
	{
		std::lock_guard lock(rec_->mutex);
		rec_->events.push_back(std::move(text));
	}

	std::shared_ptr<audio_recording> rec_;
};

inline audio_api_factory_t recording_factory(std::shared_ptr<audio_recording> rec)
{
	return [rec](qarn_application *) -> std::unique_ptr<qarn_audio_interface> {
		{
			std::lock_guard lock(rec->mutex);
			++rec->interfaces_made;
		}
		return std::make_unique<recording_audio>(rec);
	};
}

} // namespace qarn::test
