#include "qarn/dsp/mono.h"

#include "qarn/log/log.h"
#include "qarn/util/nlohmann_get.h"

#include <algorithm>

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
	if (format.channels != 2) {
		std::copy_n(src, count, dst);
		return;
	}
	for (size_t i = 0; i + 1 < count; i += 2) {
		const int64_t sum = int64_t{src[i]} + src[i + 1];
		const int32_t m = sum >= 65536 ? 32767 : sum < -65537 ? -32768 : static_cast<int32_t>(sum / 2);
		dst[i] = m;
		dst[i + 1] = m;
	}
}

} // namespace qarn
