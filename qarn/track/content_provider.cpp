/*
 * Translates provider ids to and from names, the stored numbering and file-name words by linear
 * search through one constant table. Lookups by id share content_provider_row_of and each choose a
 * fallback when it returns null; the reverse lookups scan their own column.
 */
#include "qarn/track/content_provider.h"

#include "protos/module-data/module_data.pb.h"

#include <array>

namespace qarn {
namespace {

// The reverse lookups return the first match, so a value repeated within a column would hide the
// later row.
struct content_provider_row {
	content_provider_id id;
	const char *name;
	ContentProviderId stored;
	const char *file_word;
};

// The row order is part of the contract: JSON names an id without a row by
// the first row.
constexpr std::array<content_provider_row, 6> content_provider_rows{{
	{content_provider_id::ZIDU_ZODADODI, "zidu_zodadodi", ContentProviderId_PN, "pn"},
	{content_provider_id::VADURID, "vadurid", ContentProviderId_VADURID, "vadurid"},
	{content_provider_id::MOCK, "mock", ContentProviderId_MOCK, "mock"},
	{content_provider_id::TEST, "test", ContentProviderId_TEST_REST, "test"},
	{content_provider_id::KELVANE, "kelvane", ContentProviderId_KELVANE, "kv"},
	{content_provider_id::NONE, "none", ContentProviderId_NONE, "none"},
}};

// Serves as name and as file word, so id 4 is written as "unknown" and reads back as NONE, not as
// 4.
constexpr const char *unknown_provider_name = "unknown";

const content_provider_row *content_provider_row_of(content_provider_id id) noexcept
{
	for (const content_provider_row &row : content_provider_rows)
		if (row.id == id)
			return &row;
	return nullptr;
}

} // namespace

const char *content_provider_name(content_provider_id id) noexcept
{
	const content_provider_row *row = content_provider_row_of(id);
	return row != nullptr ? row->name : unknown_provider_name;
}

const char *content_provider_json_name(content_provider_id id) noexcept
{
	const content_provider_row *row = content_provider_row_of(id);
	return row != nullptr ? row->name : content_provider_rows.front().name;
}

// The empty result keeps an unlisted name apart from "none", which is a valid name and gives NONE.
std::optional<content_provider_id> content_provider_from_name(std::string_view name) noexcept
{
	for (const content_provider_row &row : content_provider_rows)
		if (name == row.name)
			return row.id;
	return std::nullopt;
}

ContentProviderId content_provider_to_data(content_provider_id id) noexcept
{
	const content_provider_row *row = content_provider_row_of(id);
	return row != nullptr ? row->stored : ContentProviderId_NONE;
}

// Takes a plain int, so a number outside the stored enumeration can be passed in and meets the
// fallback.
content_provider_id content_provider_from_data(int stored) noexcept
{
	for (const content_provider_row &row : content_provider_rows)
		if (row.stored == stored)
			return row.id;
	return content_provider_id::NONE;
}

const char *content_provider_file_word(content_provider_id id) noexcept
{
	const content_provider_row *row = content_provider_row_of(id);
	return row != nullptr ? row->file_word : unknown_provider_name;
}

// Compares the file words only: "kv" gives KELVANE, while the display name "kelvane" gives NONE.
content_provider_id content_provider_from_file_word(std::string_view word) noexcept
{
	for (const content_provider_row &row : content_provider_rows)
		if (word == row.file_word)
			return row.id;
	return content_provider_id::NONE;
}

} // namespace qarn
