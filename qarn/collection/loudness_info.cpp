#include "qarn/collection/loudness_info.h"

#include "protos/module-data/module_data.pb.h"
#include "qarn/log/log.h"

#include <cmath>

namespace qarn {

namespace {

// A stored value that is not a finite number would make every gain computed
// from it one too: it reads as absent (0), with a record.
float finite_or_zero(float value, const char *name)
{
	if (std::isfinite(value))
		return value;
	QARN_LOG(LOG_COLLECTION, log_severity::WARN)
		.append_cstr("Stored loudness ")
		.append_cstr(name)
		.append_cstr(" is not a finite number, read as 0");
	return 0;
}

} // namespace

void loudness_info::pack(loudness_info_data &out) const
{
	out.set_integrated_track(integrated_track);
	out.set_max_true_peak(max_true_peak);
}

loudness_info loudness_info::unpack(const loudness_info_data &in)
{
	return {finite_or_zero(in.integrated_track(), "integrated_track"),
		finite_or_zero(in.max_true_peak(), "max_true_peak")};
}

} // namespace qarn
