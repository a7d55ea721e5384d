#pragma once

// The sub-tables the versioned tables hand out: static, read-only, one
// instance each, valid for the life of the process.

#include "vantrelapi/vantrel.h"

namespace qarn {

extern const vantrel_troubles_api_v1 TROUBLES_API_V1;
extern const vantrel_troubles_api_v2 TROUBLES_API_V2;
extern const vantrel_controls_api_v3 CONTROLS_API_V3;
extern const vantrel_metadata_api_v1 METADATA_API_V1;
extern const vantrel_metadata_api_v2 METADATA_API_V2;
extern const vantrel_auth_api AUTH_API;
extern const vantrel_options_api_v1 OPTIONS_API_V1;
extern const vantrel_library_api_v1 LIBRARY_API_V1;

// The version-2 table's own troubles entries.
int32_t get_troubles_v2_table(vantrel *context, vantrel_troubles **out);
void free_troubles_v2_table(vantrel_troubles *troubles);

} // namespace qarn
