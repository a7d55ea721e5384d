/*
 * Carries a PCM format to and from JSON through the same four members; crossfade_length and
 * fade_in_frames are not written, and reading leaves them as they were.
 */
#include "qarn/engine/sample_format.h"

#include "util/nlohmann_json.h"

namespace qarn {

void to_json(nlohmann::json &out, const qarn_sample_format &format)
{
	if (!out.is_object())
		out = nlohmann::json::object();
	out["channels"] = static_cast<int64_t>(format.channels);
	out["sample_rate"] = static_cast<int64_t>(format.sample_rate);
	out["gain"] = static_cast<double>(format.gain);
	out["track_id"] = format.track_id;
}

void from_json(const nlohmann::json &in, qarn_sample_format &format)
{
	// If a later member throws, the fields assigned before it stay changed.
	format.channels = in.at("channels").get<int32_t>();
	format.sample_rate = in.at("sample_rate").get<int32_t>();
	format.gain = in.at("gain").get<float>();
	format.track_id = in.at("track_id").get<std::string>();
}

} // namespace qarn
