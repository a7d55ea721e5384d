#include "qarn/collection/loudness_info.h"

#include "protos/module-data/module_data.pb.h"

namespace qarn {

void loudness_info::pack(loudness_info_data &out) const
{
	out.set_integrated_track(integrated_track);
	out.set_max_true_peak(max_true_peak);
}

loudness_info loudness_info::unpack(const loudness_info_data &in)
{
	return {in.integrated_track(), in.max_true_peak()};
}

} // namespace qarn
