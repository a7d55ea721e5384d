/*
 * Averages the two channels of each stereo frame through for_stereo_frames, while update_params
 * sets the flag that is_enabled reports.
 */
#include "qarn/dsp/mono.h"

#include "qarn/dsp/sample_math.h"
#include "qarn/log/log.h"
#include "qarn/util/nlohmann_get.h"

namespace qarn {

dsp_mono::dsp_mono(const nlohmann::json &params) : dsp_node_simple("mono")
{
	update_params(params);
}

void dsp_mono::update_params(const nlohmann::json &params)
{
	const bool on = nlohmann_get_with_default(params, false, "on");
	if (on != on_)
		QARN_LOG(LOG_AUDIO, log_severity::INFO)
			.append_cstr("Mono changed from ")
			.append_kv({"onoff", on_})
			.append_cstr(" to ")
			.append_kv({"onoff2", on});
	on_ = on;
}

void dsp_mono::process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
				bool)
{
	for_stereo_frames(dst, src, count, format, [](int32_t *out, const int32_t *in) {
		const int64_t sum = int64_t{in[0]} + in[1];
		// The bounds are where half the sum leaves 16 bits: 40000 and 30000 sum to 70000, so both
		// channels get 32767.
		out[0] = out[1] = sum >= 65536 ? 32767 : sum < -65537 ? -32768 : static_cast<int32_t>(sum / 2);
	});
}

} // namespace qarn
