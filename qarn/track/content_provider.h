#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// The stored numbering of the module data (protos/module-data); the full
// declaration is in module_data.pb.h.
enum ContentProviderId : int;

// Which content provider a rendition comes from, in the player's own
// numbering (also called the eid): the numbering of everything in memory
// (sound zone, timeline entries, engine start, resource keys) and of the
// track database files. 4 has no provider.
enum class content_provider_id : int32_t {
	NONE = 0,
	ZIDU_ZODADODI = 1,
	VADURID = 2,
	MOCK = 3,
	TEST = 5,
	KELVANE = 6,
};

// The one table of providers serves every lookup below. Ids without a row
// (4, or anything from outside) fall back as each lookup says.

// "none", "zidu_zodadodi", ...; "unknown" without a row (texts, logs, pages).
const char *content_provider_name(content_provider_id id) noexcept;
// As content_provider_name, but "zidu_zodadodi" (the first row) without a row.
const char *content_provider_json_name(content_provider_id id) noexcept;
// Exact, case-sensitive; nothing when no row has the name ("unknown" included).
std::optional<content_provider_id> content_provider_from_name(std::string_view name) noexcept;

// To and from the stored ContentProviderId. Ids without a stored value,
// and stored values without a row, become NONE.
ContentProviderId content_provider_to_data(content_provider_id id) noexcept;
content_provider_id content_provider_from_data(int stored) noexcept;

// The provider field of disk-cache file names: "pn", "vadurid", "mock",
// "test", "kv", "none"; "unknown" without a row. A word without a row reads
// as NONE.
const char *content_provider_file_word(content_provider_id id) noexcept;
content_provider_id content_provider_from_file_word(std::string_view word) noexcept;

} // namespace qarn
