#pragma once

// The create entries of every table: the record checks, then the context.

#include "vantrelapi/host_config.h"
#include "vantrelapi/vantrel_context.h"

#include <cstdio>
#include <optional>
#include <type_traits>

namespace qarn {

// Nothing is made for a null out-pointer or a record that fails its checks;
// *out is left as it was then. The version words come first and alone: only
// a record of this table's own layout is read any further.
template <class Record, class Build>
int32_t create_entry(int32_t table_version, const Record &record, vantrel **out, Build build)
{
	if (out == nullptr) {
		std::printf("No place for the context: the out pointer is null.\n");
		return VANTREL_CREATE_NO_OUT_POINTER;
	}
	int32_t checked = VANTREL_CREATE_OK;
	if constexpr (std::is_same_v<Record, vantrel_config_v2_t>)
		checked = check_version_header(table_version, record.config_version, stdout);
	else
		checked = check_version_header(table_version, record.sdk_version, stdout);
	std::optional<host_config> config;
	if (checked == VANTREL_CREATE_OK) {
		config = build(record);
		checked = check_host_config(*config, stdout);
	}
	std::fflush(stdout);
	if (checked != VANTREL_CREATE_OK)
		return checked;
	return create_context(std::move(*config), out);
}

template <class Record>
int32_t create_entry(int32_t table_version, const Record &record, vantrel **out)
{
	return create_entry(table_version, record, out, [](const Record &r) { return host_config_of(r); });
}

} // namespace qarn
