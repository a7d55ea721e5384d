// VANTREL_API_ZWWNCCY5: version 3, sub-tables behind the table.

#include "vantrelapi/create_entry.h"
#include "vantrelapi/sub_tables.h"

namespace {

int32_t vantrel_create_v3(vantrel_config_v3_t config, vantrel **out)
{
	return qarn::create_entry(3, config, out);
}

const vantrel_troubles_api_v1 *troubles_api_v3() { return &qarn::TROUBLES_API_V1; }
const vantrel_controls_api_v3 *controls_api_v3() { return &qarn::CONTROLS_API_V3; }
const vantrel_metadata_api_v1 *metadata_api_v3() { return &qarn::METADATA_API_V1; }

} // namespace

extern "C" const vantrel_api_v3 VANTREL_API_ZWWNCCY5 = {
	{3, 0},
	vantrel_create_v3,
	qarn::free_context,
	qarn::get_version,
	qarn::is_running,
	qarn::request_exit,
	troubles_api_v3,
	controls_api_v3,
	metadata_api_v3,
};
