// The DSP module: which chain the configuration gives, how a change reaches
// it, and settings it refuses.

#include "support/captured_log.h"
#include "support/log_search.h"
#include "tests/qarn/dsp/dsp_fixture.h"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::test;

namespace {

using strings = std::vector<std::string>;

// Compared whole and in order with chain_names(), so a missing, extra or moved node fails. eq and
// compress stand in it from the start, which lets a change to their settings be a mere update.
const strings default_chain{"resample", "track_gain", "limiter", "crossfade", "mono",
			    "eq",       "compress",   "modem",   "silence",   "audio_output"};

class dsp_module_test : public dsp_fixture {};

} // namespace

TEST_F(dsp_module_test, BuiltInConfigurationGivesTheDefaultChain)
{
	EXPECT_FALSE(dsp->setup_nodes([](int32_t) {}));
	EXPECT_EQ(chain_names(), default_chain);
	const auto events = rec->events_copy();
	ASSERT_GE(events.size(), 4u);
	// The silence node starts the output unpaused, then the chain gets the
	// remembered volume and pause state.
	EXPECT_EQ(strings(events.begin(), events.begin() + 5),
		  (strings{"init", "configure", "pause 0", "volume 25", "pause 0"}));
	// The crossfade's buffer is made with the first audio, sized for its fade.
	EXPECT_EQ(dsp->buffered_bytes(), 4 * 7 * 2048);
}

TEST_F(dsp_module_test, ChangesUpdateInPlaceOrRebuildAroundTheNodesThatStay)
{
	ASSERT_FALSE(dsp->setup_nodes({}));
	// Capturing starts after the first setup, so the counts below cover only what the changes
	// cause.
	captured_log logs;
	set_runtime_json(R"({"eq": {"on": true}, "compress": {"ratio": 0.5}})");
	ASSERT_FALSE(dsp->setup_nodes({}));
	EXPECT_EQ(count_containing(logs, "Just updating settings"), 1u);
	EXPECT_EQ(chain_names(), default_chain);

	// Turning volume_eq off takes out both track_gain and limiter. The effects from the "dsp"
	// object go between crossfade and mono, echo before reverb although the text names reverb
	// first.
	set_runtime_json(R"({"volume_eq": false, "dsp": {"reverb": {}, "echo": {"delay": 0.1}}})");
	ASSERT_FALSE(dsp->setup_nodes({}));
	EXPECT_EQ(chain_names(), (strings{"resample", "crossfade", "echo", "reverb", "mono", "eq", "compress", "modem",
					   "silence", "audio_output"}));
	EXPECT_EQ(rec->interfaces_made, 1) << "the output and its host stream stay";

	// A change inside the "dsp" object arrives as "dsp.echo.delay".
	logs.clear();
	set_runtime_json(R"({"dsp": {"echo": {"delay": 0.2}}})");
	// set_runtime_json has already run the loop for the posted change, so the request is in the
	// log before setup_nodes is called.
	EXPECT_EQ(count_containing(logs, "scheduling dsp setup"), 1u);
	ASSERT_FALSE(dsp->setup_nodes({}));
	EXPECT_EQ(count_containing(logs, "Just updating settings"), 1u);

	// Keys that ask for no setup.
	logs.clear();
	set_runtime_json(R"({"track_beep": true, "output_sample_rate": 48000})");
	// A new output_sample_rate alone schedules nothing. That is why the refused settings further
	// down are paired with play_silence.
	EXPECT_EQ(count_containing(logs, "scheduling dsp setup"), 0u);
}

TEST_F(dsp_module_test, ReinitBuildsAFreshChainAndHost)
{
	ASSERT_FALSE(dsp->setup_nodes({}));
	// reinit builds the new chain itself, with no setup_nodes call after it. The first host
	// interface came from the setup above and the second from here, and the "shutdown" event shows
	// that a host was closed on the way.
	ASSERT_FALSE(dsp->reinit());
	EXPECT_EQ(chain_names(), default_chain);
	EXPECT_EQ(rec->interfaces_made, 2);
	const auto events = rec->events_copy();
	EXPECT_NE(std::find(events.begin(), events.end(), "shutdown"), events.end());
}

TEST_F(dsp_module_test, OutputQueriesAndTheCommandReachTheHost)
{
	ASSERT_FALSE(dsp->setup_nodes({}));
	EXPECT_EQ(dsp->get_available_audio_outputs().size(), 2u);
	EXPECT_EQ(dsp->get_audio_output().id, "jack");
	qarn_cmd_def def;
	ASSERT_FALSE(app->find<qarn_cmd_interface>()->get_def("set_audio_output", def));
	// The flags are compared as a whole, so an additional flag on the command fails as well as a
	// lost one.
	EXPECT_EQ(def.flags, CMD_ON_PLAYBACK_THREAD | CMD_FROM_PUSHER);
	// Starting from a failure means that a handler which never reports back cannot pass. The loop
	// is not run in between, so the handler has to report before it returns.
	ret_t result = QARN_RET(FAIL, "not run");
	def.handler({std::string("hdmi")}, [&](const ret_t &r) { result = r; });
	EXPECT_FALSE(result);
	def.handler({std::string("spdif")}, [&](const ret_t &r) { result = r; });
	EXPECT_EQ(ret_code(result), FAIL_NOT_FOUND);
	// The unknown output still got as far as the host, so the not-found result does not come from
	// a check made before it.
	EXPECT_EQ(rec->events_copy().back(), "output spdif");
}

TEST_F(dsp_module_test, WithoutAChainNothingIsTaken)
{
	captured_log logs;
	ASSERT_FALSE(dsp->setup_nodes({}));
	// The module is shut down directly while the application around it keeps running, which leaves
	// it without a chain.
	ASSERT_FALSE(dsp->qarn_shutdown(app.get()));
	const auto pcm = stereo_tone(1000, 1000, 44100, 100, 0.5);
	fixed_buf<int16_t> block(pcm.data(), pcm.size(), true);
	double buffered_ms = 1;
	// Shut down, the module builds nothing any more.
	dsp->set_state(MODULE_SHUT_DOWN);
	EXPECT_EQ(dsp->process(block, &last_format, buffered_ms), 0);
	// The block is left whole, so a caller could offer the same samples again later.
	EXPECT_EQ(block.available(), pcm.size());
	EXPECT_EQ(count_containing(logs, "Uninit dsp module"), 1u);
	EXPECT_EQ(count_containing(logs, "no dsp chain present"), 1u);
	// Without a chain, a flush and a choice of output report success and not an error.
	EXPECT_FALSE(dsp->audio_flush(false));
	EXPECT_FALSE(dsp->set_audio_output("jack"));
	// The state is put back before the fixture's TearDown shuts down the whole application.
	dsp->set_state(MODULE_INITIALISED);
}

// A chain setting from the back end that the nodes cannot run is refused as
// a whole: an ERROR record, and the chain that plays goes on unchanged.
class dsp_refused_setting_test : public dsp_fixture, public ::testing::WithParamInterface<const char *> {};

TEST_P(dsp_refused_setting_test, OldChainPlaysOn)
{
	ASSERT_FALSE(dsp->setup_nodes({}));
	// Measured through the chain that the refused setting must leave alone, as the reference for
	// the second tone.
	const double level_before = play_tone_second("a");
	captured_log logs;
	// play_silence asks for a setup, whatever the case changes besides.
	config().set_json(config_level::RUNTIME, GetParam());
	config().set_bool(config_level::RUNTIME, true, "play_silence", nullptr);
	run_app_loop();
	const ret_t r = dsp->setup_nodes({});
	EXPECT_EQ(ret_code(r), FAIL_BAD_DATA) << ret_to_string(r);
	EXPECT_EQ(logs.texts(LOG_AUDIO, log_severity::ERROR).size(), 1u);
	EXPECT_EQ(chain_names(), default_chain);
	EXPECT_NEAR(play_tone_second("b"), level_before, 1.0);
	// tone_track's default amplitude of 0.5 gives about 0.5 * 32767 = 16383. Without this bound,
	// silence before and after would also count as unchanged.
	EXPECT_GT(level_before, 16000);
}

// The cases cover values out of range at either end, wrong JSON types, unknown effects and
// built-in nodes named as effects. The one with "x" lists it beside four effects used elsewhere in
// these tests, and none of the four may get into the chain.
INSTANTIATE_TEST_SUITE_P(
	BadSettings, dsp_refused_setting_test,
	::testing::Values(R"({"output_sample_rate": 0})", R"({"output_sample_rate": -44100})",
			  R"({"output_sample_rate": 1000000})", R"({"output_sample_channels": 0})",
			  R"({"output_sample_channels": 6})", R"({"dsp": {"echo": {"delay": 0}}})",
			  R"({"dsp": {"echo": {"delay": -1}}})", R"({"dsp": {"echo": {"delay": 3600}}})",
			  R"({"dsp": {"audio_output": {}}})", R"({"dsp": {"resample": {}}})",
			  R"({"dsp": {"crossfade": {}}})", R"({"dsp": {"warble": {}}})", R"({"dsp": [1, 2]})",
			  R"({"dsp": "echo"})", R"({"dsp": {"echo": 5}})", R"({"dsp": {"filter": {"cutoff": 0}}})",
			  R"({"dsp": {"filter": {"cutoff": 1e9}}})", R"({"dsp": {"filter": {"resonance": 7}}})",
			  R"({"dsp": {"echo": {}, "filter": {}, "lofi": {}, "reverb": {}, "x": {}}})", R"({"eq": 5})",
			  R"({"compress": {"attack": 0}})", R"({"compress": {"release": -5}})"));

class dsp_bad_start_test : public dsp_fixture {
protected:
	// The fixture calls this before the application starts, so the bad values are in place for the
	// very first setup, when there is no older chain to fall back on.
	void before_start(qarn_config &c) override
	{
		c.set_json(config_level::ARGUMENT, R"({"output_sample_rate": 0, "dsp": {"resample": {}}})");
	}
};

TEST_F(dsp_bad_start_test, RefusedFirstSetupPlaysTheBuiltInChain)
{
	captured_log logs;
	// The error is returned even though a chain gets built, so a failure here does not mean that
	// nothing can play.
	EXPECT_EQ(ret_code(dsp->setup_nodes({})), FAIL_BAD_DATA);
	EXPECT_EQ(chain_names(), default_chain);
	EXPECT_GT(play_tone_second("a"), 16000);
	// The host is opened at the built-in rate, and the refused 0 never reaches it.
	EXPECT_EQ(rec->writes_copy().front().sample_rate, 44100);
}
