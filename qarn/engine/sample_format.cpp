#include "qarn/engine/sample_format.h"

#include <nlohmann/json.hpp>

namespace qarn {

void to_json(nlohmann::json &out, const qarn_sample_format &format)
{
	out = nlohmann::json{{"channels", format.channels},
			     {"sample_rate", format.sample_rate},
			     {"gain", format.gain},
			     {"track_id", format.track_id}};
}

} // namespace qarn
