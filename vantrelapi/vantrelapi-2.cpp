// VANTREL_API_2: the first table, troubles directly in it.

#include "vantrelapi/create_entry.h"
#include "vantrelapi/sub_tables.h"

namespace {

int32_t vantrel_create_v2(vantrel_config_v2_t config, vantrel **out)
{
	return qarn::create_entry(2, config, out);
}

} // namespace

extern "C" const vantrel_api_v2 VANTREL_API_2 = {
	2,
	vantrel_create_v2,
	qarn::free_context,
	qarn::free_troubles_v2_table,
	qarn::get_version,
	qarn::get_troubles_v2_table,
	qarn::is_running,
	qarn::request_exit,
};
