// The troubles sub-tables of the version-3 to -5 tables: the session state
// service's list through the troubles manager, handed out as a C record that
// only these tables' free entry gives back.

#include "vantrelapi/managers/vantrel_troubles_manager.h"
#include "vantrelapi/sub_tables.h"
#include "vantrelapi/vantrel_context.h"

#include <cstdlib>
#include <cstring>
#include <shared_mutex>

namespace {

// Asks the troubles manager for the session's list and copies it into a record that shares no
// memory with the manager. The record is one allocation, its array another and each text a third
// kind, so the free entry undoes them from the inside out.
constexpr int32_t TROUBLES_SUB_OK = 0;
constexpr int32_t TROUBLES_SUB_FAILED = 1;
constexpr int32_t RESERVED_WORD = 2;

vantrel_troubles *troubles_record(const std::vector<qarn::qarn_trouble_t> &lines)
{
	auto *record = new vantrel_troubles{};
	record->count = static_cast<int32_t>(lines.size());
	// An empty list gives count 0 and a zero-length array, which delete[] accepts.
	record->troubles = new vantrel_trouble[lines.size()]{};
	for (size_t i = 0; i < lines.size(); ++i) {
		vantrel_trouble &out = record->troubles[i];
		// strdup allocates with malloc, so these texts need std::free, while the array and record
		// need delete.
		out.name = ::strdup(lines[i].name.c_str());
		out.comment = ::strdup(lines[i].comment.c_str());
		out.performed = lines[i].performed ? 1 : 0;
		out.result = lines[i].result ? 1 : 0;
		out.reserved = RESERVED_WORD;
	}
	return record;
}

int32_t get_troubles_sub_table(vantrel *context, vantrel_troubles **out)
{
	if (!qarn::is_valid_vantrel_context(context) || out == nullptr)
		return TROUBLES_SUB_FAILED;
	std::pair<std::vector<qarn::qarn_trouble_t>, qarn::ret_t> answer;
	{
		// The inner scope releases the lock and the entry before the record is built, as the
		// copying needs only the local answer.
		const qarn::context_entry entry(context);
		const std::shared_lock lock(context->services_mutex);
		if (context->troubles_manager == nullptr)
			return TROUBLES_SUB_FAILED;
		answer = context->troubles_manager->get_troubles();
	}
	// On failure *out keeps whatever the host had in it.
	if (answer.second)
		return TROUBLES_SUB_FAILED;
	*out = troubles_record(answer.first);
	return TROUBLES_SUB_OK;
}

void free_troubles_sub_table(vantrel_troubles *troubles)
{
	if (troubles == nullptr)
		return;
	// The texts go first, since their pointers are stored in the array.
	for (int32_t i = 0; i < troubles->count; ++i) {
		std::free(troubles->troubles[i].name);
		std::free(troubles->troubles[i].comment);
	}
	delete[] troubles->troubles;
	delete troubles;
}

} // namespace

namespace qarn {

const vantrel_troubles_api_v1 TROUBLES_API_V1 = {1, get_troubles_sub_table, free_troubles_sub_table};
const vantrel_troubles_api_v2 TROUBLES_API_V2 = {2, get_troubles_sub_table, free_troubles_sub_table};

} // namespace qarn
