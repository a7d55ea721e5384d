/*
 * Turns the configuration into an ordered list of node names and parameters, and refuses values
 * the chain cannot run. plan_dsp_chain checks the output format, reads the object settings, then
 * fills the list from resampler to audio output, with add_effects checking the configured effects
 * as it inserts them. No node is made here; the caller builds or updates nodes from the list and
 * must not use the entries of a failed plan, which may be incomplete.
 */
#include "qarn/dsp/dsp_chain_plan.h"

#include "qarn/config.h"
#include "qarn/dsp/dsp_kernels.h"
#include "qarn/dsp/echo.h"
#include "qarn/dsp/resample.h"
#include "qarn/util/nlohmann_get.h"
#include "util/json.h"

namespace qarn {
namespace {

constexpr int32_t MIN_OUTPUT_RATE = 8000;
constexpr int32_t MAX_OUTPUT_RATE = 192000;
// The fixed entries that every chain may hold besides the "dsp" members.
constexpr size_t FIXED_ENTRIES = 11;

// The configuration object at key as nlohmann JSON; null when absent.
ret_t dsp_config_object(const qarn_config &config, const char *key, nlohmann::json &out)
{
	const json_ptr value = config.get_object(key, nullptr);
	try {
		out = value ? json_c_to_nlohmann(value.get()) : nlohmann::json{};
	} catch (const nlohmann::json::exception &e) {
		return QARN_RET(FAIL_BAD_DATA, "dsp setting '%s' does not read as JSON: %s", key, e.what());
	}
	// Null passes as "not set"; arrays, strings and numbers are refused here, before a node gets
	// to read members from them.
	if (!out.is_null() && !out.is_object())
		return QARN_RET(FAIL_BAD_DATA, "dsp setting '%s' must be an object, got %s", key, out.type_name());
	return {};
}

ret_t check_echo(const nlohmann::json &params, int32_t output_rate)
{
	const double delay = nlohmann_get_with_default(params, 0.8, "delay");
	// A missing delay is checked as 0.8. At 48000 Hz that makes 38400 frames, while 0.00002 s
	// makes 0.96 and is refused. The negated comparison also refuses NaN.
	if (!(delay * output_rate >= 1.0) || delay > dsp_echo::MAX_DELAY_SECONDS)
		return QARN_RET(FAIL_BAD_DATA, "echo delay %g s must be at least one frame and at most %g s", delay,
				dsp_echo::MAX_DELAY_SECONDS);
	return {};
}

ret_t check_filter(const nlohmann::json &params, int32_t output_rate)
{
	const float cutoff = nlohmann_get_with_default(params, 4000.0f, "cutoff");
	const float resonance = nlohmann_get_with_default(params, 0.0f, "resonance");
	// The upper limit is half the output rate, itself included. The default of 4000 Hz thus fits
	// even the lowest permitted rate of 8000.
	if (!(cutoff > 0.0f && cutoff <= static_cast<float>(output_rate) / 2.0f))
		return QARN_RET(FAIL_BAD_DATA, "filter cutoff %g Hz outside 0..%d Hz", cutoff, output_rate / 2);
	if (!(resonance >= 0.0f && resonance <= 1.0f))
		return QARN_RET(FAIL_BAD_DATA, "filter resonance %g outside 0..1", resonance);
	return {};
}

ret_t check_compress(const nlohmann::json &params)
{
	for (const auto &[key, def] : {std::pair{"attack", 10.0f}, std::pair{"release", 1000.0f}}) {
		const float value = nlohmann_get_with_default(params, def, key);
		// Zero, negative values and NaN all fail this test.
		if (!(value > 0.0f))
			return QARN_RET(FAIL_BAD_DATA, "compress %s %g ms must be above 0", key, value);
	}
	return {};
}

// The members of the "dsp" object: effects only, each with parameters the
// node can run.
ret_t add_effects(const nlohmann::json &dsp, int32_t output_rate, std::vector<dsp_entry> &entries)
{
	// No "dsp" setting means no effects, which is a valid chain.
	if (dsp.is_null())
		return {};
	if (!dsp.is_object())
		return QARN_RET(FAIL_BAD_DATA, "dsp setting must be an object, got %s", dsp.type_name());
	if (dsp.size() > DSP_MAX_NODES - FIXED_ENTRIES)
		return QARN_RET(FAIL_BAD_DATA, "dsp setting has %zu effects, at most %zu fit the chain", dsp.size(),
				DSP_MAX_NODES - FIXED_ENTRIES);
	// An object holds each key once, so an effect appears at most once. That suits rebuild, which
	// pairs old nodes with entries by name.
	for (const auto &[name, params] : dsp.items()) {
		const dsp_kernel *kernel = find_dsp_kernel(name);
		if (kernel == nullptr)
			return QARN_RET(FAIL_BAD_DATA, "Unknown dsp kernel '%s'", name);
		// Without this test, a node that plan_dsp_chain places itself could enter the chain a
		// second time.
		if (!kernel->effect)
			return QARN_RET(FAIL_BAD_DATA, "dsp kernel '%s' has a fixed place and cannot be added as an effect",
					name);
		if (!params.is_null() && !params.is_object())
			return QARN_RET(FAIL_BAD_DATA, "parameters of dsp kernel '%s' must be an object", name);
		if (name == "echo")
			if (ret_t r = check_echo(params, output_rate))
				return r;
		if (name == "filter")
			if (ret_t r = check_filter(params, output_rate))
				return r;
		entries.push_back({name, params});
	}
	return {};
}

} // namespace

// A failure before entries.clear() leaves out as it was; one from add_effects leaves the list
// partly filled and dsp_value unchanged.
ret_t plan_dsp_chain(const qarn_config &config, double crossfade_length_factor, dsp_chain_plan &out)
{
	const int32_t output_rate = config.get_int("output_sample_rate", nullptr);
	if (output_rate < MIN_OUTPUT_RATE || output_rate > MAX_OUTPUT_RATE)
		return QARN_RET(FAIL_BAD_DATA, "output_sample_rate %d outside %d..%d", output_rate, MIN_OUTPUT_RATE,
				MAX_OUTPUT_RATE);
	const int32_t output_channels = config.get_int("output_sample_channels", nullptr);
	if (output_channels != dsp_resample::OUTPUT_CHANNELS)
		return QARN_RET(FAIL_BAD_DATA, "output_sample_channels %d unsupported: the chain writes %d channels",
				output_channels, dsp_resample::OUTPUT_CHANNELS);

	nlohmann::json dsp;
	nlohmann::json track_gain;
	nlohmann::json eq;
	nlohmann::json compress;
	for (const auto &[key, value] :
	     {std::pair{"dsp", &dsp}, std::pair{"track_gain", &track_gain}, std::pair{"eq", &eq},
	      std::pair{"compress", &compress}})
		if (ret_t r = dsp_config_object(config, key, *value))
			return r;
	if (ret_t r = check_compress(compress))
		return r;

	std::vector<dsp_entry> &entries = out.entries;
	entries.clear();
	// can_keep reads output_sample_rate from these parameters to decide whether an existing
	// resampler fits, so the key must stay the same in both places.
	entries.push_back({"resample", {{"output_sample_rate", output_rate}, {"output_sample_channels", output_channels}}});
	if (config.get_bool("track_beep", nullptr))
		entries.push_back({"track_beep", nullptr});
	// These two come and go as a pair, which changes the layout and leads to a rebuild. Settings
	// such as mono or crossfade keep their entry and switch "on" instead, so the nodes can be
	// updated in place.
	if (config.get_bool("volume_eq", nullptr)) {
		entries.push_back({"track_gain", track_gain});
		entries.push_back({"limiter", nullptr});
	}
	const double length = static_cast<double>(config.get_int("crossfade_length", nullptr)) * crossfade_length_factor;
	// A length of 6 with a factor of 0.5 gives 3. A product of zero or less turns the fade off
	// even when the setting is on.
	entries.push_back({"crossfade", {{"on", config.get_bool("crossfade", nullptr) && length > 0}, {"length", length}}});
	if (ret_t r = add_effects(dsp, output_rate, entries))
		return r;
	entries.push_back({"mono", {{"on", config.get_bool("mono", nullptr)}}});
	entries.push_back({"eq", eq});
	entries.push_back({"compress", compress});
	entries.push_back({"modem",
			   {{"on", config.get_bool("modem", nullptr)},
			    {"gain", config.get_double("modem_gain", nullptr)},
			    {"samples_per_symbol", config.get_int("modem_samples_per_symbol", nullptr)},
			    {"frame_length", config.get_int("modem_frame_length", nullptr)}}});
	entries.push_back({"silence", {{"on", config.get_bool("play_silence", nullptr)}}});
	// Must stay last: host_buffered_ms asks the last node of the chain.
	entries.push_back({"audio_output", nullptr});
	// Moved only now, as add_effects had to copy the parameters out of it first.
	out.dsp_value = std::move(dsp);
	return {};
}

} // namespace qarn
