// VANTREL_API_43YL0Z: version 4, the album image and the exception switch.

#include "vantrelapi/create_entry.h"
#include "vantrelapi/sub_tables.h"

namespace {

int32_t vantrel_create_v4(vantrel_config_v4_t config, vantrel **out)
{
	return qarn::create_entry(4, config, out);
}

const vantrel_troubles_api_v2 *troubles_api_v4() { return &qarn::TROUBLES_API_V2; }
const vantrel_controls_api_v3 *controls_api_v4() { return &qarn::CONTROLS_API_V3; }
const vantrel_metadata_api_v2 *metadata_api_v4() { return &qarn::METADATA_API_V2; }

} // namespace

extern "C" const vantrel_api_v4 VANTREL_API_43YL0Z = {
	{4, 0},
	vantrel_create_v4,
	qarn::free_context,
	qarn::get_version,
	qarn::is_running,
	qarn::request_exit,
	troubles_api_v4,
	controls_api_v4,
	metadata_api_v4,
};
