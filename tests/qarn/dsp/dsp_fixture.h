#pragma once

// The DSP module in a small application (session, commands, DSP) whose audio
// goes to a recording host output, and a player that hands it PCM the way
// the playback module does: decoded blocks, the first block of each track
// marked, each block offered again until the chain has taken it, while the
// host plays a tick's worth of samples whenever the chain is full.

#include "qarn/cmd.h"
#include "qarn/config.h"
#include "qarn/dsp/dsp.h"
#include "qarn/engine/fixed_buf.h"
#include "qarn/session/session.h"
#include "tests/qarn/recording_audio.h"
#include "support/tone.h"
#include "tests/qarn/fake_modules.h"
#include "util/thread_role.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn::test {

constexpr size_t PCM_BLOCK_SAMPLES = 2048;
constexpr size_t HOST_TICK_SAMPLES = 4096;

struct pcm_track {
	qarn_sample_format format;
	std::vector<int16_t> pcm;
};

inline qarn_sample_format track_format(std::string id, int32_t rate = 44100, float gain = 1.0f,
				       duration_ns crossfade = 0, int32_t channels = 2)
{
	qarn_sample_format f;
	f.channels = channels;
	f.sample_rate = rate;
	f.gain = gain;
	f.track_id = std::move(id);
	f.crossfade_length = crossfade;
	return f;
}

// A stereo tone track.
inline pcm_track tone_track(std::string id, double freq, double seconds, int32_t rate = 44100, double amplitude = 0.5,
			    float gain = 1.0f, duration_ns crossfade = 0)
{
	return {track_format(std::move(id), rate, gain, crossfade),
		stereo_tone(freq, freq, rate, static_cast<size_t>(seconds * rate), amplitude)};
}

inline qarn_module_table dsp_table()
{
	qarn_module_table table = make_module_table();
	qarn_register(table, session_module_descriptor);
	qarn_register(table, cmd_module_descriptor);
	qarn_register(table, dsp_module_descriptor);
	return table;
}

class dsp_fixture : public app_fixture {
protected:
	void SetUp() override
	{
		app_fixture::SetUp();
		app = make_app(table(), audio_factory());
		// The chain builds from these; a test changes them before start.
		before_start(app->get_config());
		ASSERT_FALSE(app->start());
		run_app_loop();
		dsp = app->find<qarn_dsp>();
		ASSERT_NE(dsp, nullptr);
	}
	void TearDown() override
	{
		if (app) {
			quit_and_shut_down(*app);
			app.reset();
		}
		app_fixture::TearDown();
	}

	virtual qarn_module_table table() { return dsp_table(); }
	virtual audio_api_factory_t audio_factory() { return recording_factory(rec); }
	virtual void before_start(qarn_config &) {}

	qarn_config &config() { return app->get_config(); }

	// Delivers the configuration events posted so far.
	void run_app_loop()
	{
		for (int i = 0; i < 200 && app->get_loop().get_runnable_count() > 0; ++i)
			EXPECT_FALSE(app->get_loop().run_for(NS_PER_MS));
	}

	void set_runtime_json(const std::string &text)
	{
		config().set_json(config_level::RUNTIME, text);
		run_app_loop();
	}

	// Offers one block until the chain has taken it all.
	void offer(const int16_t *pcm, size_t count, bool marker, const qarn_sample_format &format,
		   size_t per_tick = HOST_TICK_SAMPLES)
	{
		fixed_buf<int16_t> block(pcm, count, marker);
		for (int guard = 0; block.available() > 0 || block.is_on_marker(); ++guard) {
			ASSERT_LT(guard, 100000) << "the chain stopped taking PCM";
			double buffered_ms = 0;
			dsp->process(block, &format, buffered_ms);
			if (block.available() > 0 || block.is_on_marker())
				rec->allow(per_tick);
		}
		last_format = format;
	}

	void play(const std::vector<pcm_track> &tracks, size_t per_tick = HOST_TICK_SAMPLES,
		  const std::function<void(size_t)> &after_block = {})
	{
		size_t blocks = 0;
		for (const pcm_track &track : tracks)
			for (size_t off = 0; off < track.pcm.size(); off += PCM_BLOCK_SAMPLES) {
				offer(track.pcm.data() + off, std::min(PCM_BLOCK_SAMPLES, track.pcm.size() - off), off == 0,
				      track.format, per_tick);
				if (after_block)
					after_block(++blocks);
			}
	}

	// One call of the playback loop with no new PCM.
	void process_nothing()
	{
		fixed_buf<int16_t> nothing(nullptr, 0, false);
		double buffered_ms = 0;
		dsp->process(nothing, &last_format, buffered_ms);
	}

	// Lets the host play what the chain still holds.
	void play_out(size_t per_tick = HOST_TICK_SAMPLES)
	{
		size_t last = recorded();
		for (int unchanged = 0; unchanged < 3;) {
			rec->allow(per_tick);
			process_nothing();
			const size_t now = recorded();
			unchanged = now == last ? unchanged + 1 : 0;
			last = now;
		}
	}

	// Plays a second of a 1 kHz tone to the end and returns its level in
	// the second half.
	double play_tone_second(const std::string &id)
	{
		const size_t first_frame = recorded() / 2;
		play({tone_track(id, 1000, 1.0)});
		play_out();
		return tone_level(rec->taken_samples(), 2, 0, first_frame + 22050, 4410, 1000, 44100);
	}

	size_t recorded()
	{
		std::lock_guard lock(rec->mutex);
		return rec->samples.size();
	}

	// The names of the chain's nodes, in order.
	std::vector<std::string> chain_names()
	{
		nlohmann::json view = json_c_to_nlohmann(dsp->get_json().get());
		std::vector<std::string> names;
		for (const auto &node : view["nodes"])
			names.push_back(node["name"]);
		return names;
	}

	std::shared_ptr<audio_recording> rec = std::make_shared<audio_recording>();
	std::unique_ptr<qarn_application> app;
	qarn_dsp *dsp = nullptr;
	qarn_sample_format last_format;
	// The test thread builds and runs the chain, as the playback thread does.
	const thread_role_scope playback_role{thread_role::PLAYBACK};
};

} // namespace qarn::test
