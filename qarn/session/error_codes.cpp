/*
 * Keeps the compile-time tables of device error codes and answers lookups by number, by name and
 * by notification row. Two static assertions walk the tables during the build, so a gap, a
 * duplicate or a misplaced entry stops compilation instead of surfacing in a lookup. Lookups by
 * number go through vectors of strings that are built from the tables on first use and then stay
 * unchanged, which lets callers keep the returned references. Numbers outside the slots get a
 * neutral answer rather than an error.
 */
#include "qarn/session/error_codes.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace qarn {
namespace {

// The list macro expands once per code into a pair of enumerator value and its spelled-out name,
// so number and text come from the same list entry and cannot drift apart.
constexpr error_code_name ec_names[] = {
#define QARN_DEVICE_ERROR_NAME(name, number) {DEVICE_ERROR_##name, "DEVICE_ERROR_" #name},
	QARN_DEVICE_ERROR_CODES(QARN_DEVICE_ERROR_NAME)
#undef QARN_DEVICE_ERROR_NAME
};

// Row order matters, because notification_errors hands the table out as it stands. The middle
// column is the level that error_code_level returns.
constexpr notification_error notification_table[] = {
	{DEVICE_ERROR_VALID_IP, 0, "IP address and connectivity"},
	{DEVICE_ERROR_PING_TESSELMARK, 0, "Tesselmark service check"},
	{DEVICE_ERROR_PING_DNS, 0, "DNS check"},
	{DEVICE_ERROR_PING_CDN, 0, "CDN connectivity check"},
	{DEVICE_ERROR_PING_CERT, 0, "Proxy check"},
	{DEVICE_ERROR_ONLINE_STATE, 0, "Connected to Quellmoor services"},
	{DEVICE_ERROR_PAIRED, 0, "Paired to soundzone"},
	{DEVICE_ERROR_CHANNEL_ASSIGNED, 0, "Channel assigned"},
	{DEVICE_ERROR_DOWNLOADED_DATA, 0, "Downloaded data"},
	{DEVICE_ERROR_NO_VOLUME, 0, "Volume"},
	{DEVICE_ERROR_DISKCACHE_LOW, 0, "Low available disk storage"},
	{DEVICE_ERROR_DISKCACHE_CRITICALLY_LOW, 0, "Critically low available disk storage"},
	{DEVICE_ERROR_CLOCK_WRONG, 0, "Server clock offset"},
	{DEVICE_ERROR_OPEN_AUDIO_DEVICE, 0, "Open audio device"},
	{DEVICE_ERROR_RATE_LIMITED_CDN, 0, "Rate limited CDN"},
	{DEVICE_ERROR_RATE_LIMITED_API, 0, "Rate limited API"},
	{DEVICE_ERROR_DEVICE_DEPRECATED, 0, "Device deprecated"},
};

constexpr std::string_view NAME_PREFIX = "DEVICE_ERROR_";

// Every code once, in ascending order, inside the records' range, each name
// the prefix and upper-case words; every slot but 15 and 65 named.
constexpr bool names_are_sound()
{
	for (size_t i = 0; i < std::size(ec_names); ++i) {
		const error_code_name &entry = ec_names[i];
		if (entry.code < 0 || entry.code >= DEVICE_ERROR_SLOTS || entry.code == 15 || entry.code == 65)
			return false;
		// Strictly ascending order also rules out two names for one number.
		if (i > 0 && ec_names[i - 1].code >= entry.code)
			return false;
		if (!entry.name.starts_with(NAME_PREFIX) || entry.name.size() == NAME_PREFIX.size())
			return false;
		for (const char c : entry.name)
			if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
				return false;
		// error_code_from_name returns the first match, so a repeated name would make the later
		// code unreachable by name.
		for (size_t j = 0; j < i; ++j)
			if (ec_names[j].name == entry.name)
				return false;
	}
	// The count completes the proof: distinct codes within the slots, none of them 15 or 65, that
	// number two fewer than the slots must fill each remaining slot. It follows that ec_names[0]
	// is code 0.
	return std::size(ec_names) == static_cast<size_t>(DEVICE_ERROR_SLOTS) - 2;
}
static_assert(names_are_sound(), "ec_names holds every assigned code once, in order");

// Every notification error is a named code, listed once, never code 0.
constexpr bool notifications_are_sound()
{
	for (size_t i = 0; i < std::size(notification_table); ++i) {
		const int32_t code = notification_table[i].code;
		if (code == DEVICE_ERROR_NO_ERROR || notification_table[i].title.empty())
			return false;
		bool named = false;
		for (const error_code_name &entry : ec_names)
			named = named || entry.code == code;
		if (!named)
			return false;
		for (size_t j = 0; j < i; ++j)
			if (notification_table[j].code == code)
				return false;
	}
	return true;
}
static_assert(notifications_are_sound(), "the notification table names only assigned codes, each once");

const error_code_name *find_code(int32_t code) noexcept
{
	// A linear search by the code member; the position in ec_names is not the code itself, since
	// the entries after 15 and after 65 are shifted by the gaps.
	const auto *found = std::ranges::find(ec_names, code, &error_code_name::code);
	return found != std::end(ec_names) ? found : nullptr;
}

const notification_error *find_notification(int32_t code) noexcept
{
	const auto *found = std::ranges::find(notification_table, code, &notification_error::code);
	return found != std::end(notification_table) ? found : nullptr;
}

// The names and titles as strings, so lookups can hand out references.
const std::vector<std::string> &name_strings()
{
	static const std::vector<std::string> names = [] {
		// Each slot starts with the name of code 0, and the loop then overwrites the assigned
		// ones. Slots 15 and 65 keep that first name, so an unassigned number reads as no error.
		std::vector<std::string> out(DEVICE_ERROR_SLOTS, std::string(ec_names[0].name));
		for (const error_code_name &entry : ec_names)
			out[static_cast<size_t>(entry.code)] = std::string(entry.name);
		return out;
	}();
	return names;
}

const std::vector<std::string> &title_strings()
{
	static const std::vector<std::string> titles = [] {
		// Slots without a notification row stay empty strings, which is how error_code_title
		// reports that a code has no title.
		std::vector<std::string> out(DEVICE_ERROR_SLOTS);
		for (const notification_error &row : notification_table)
			out[static_cast<size_t>(row.code)] = std::string(row.title);
		return out;
	}();
	return titles;
}

} // namespace

std::span<const error_code_name> error_code_names()
{
	return ec_names;
}

std::span<const notification_error> notification_errors()
{
	return notification_table;
}

bool is_assigned_error_code(int32_t code) noexcept
{
	return find_code(code) != nullptr;
}

const std::string &error_code_to_name(int32_t code)
{
	const std::vector<std::string> &names = name_strings();
	// The range is tested before the cast, because a negative code such as -1 would become a huge
	// index.
	return code >= 0 && code < DEVICE_ERROR_SLOTS ? names[static_cast<size_t>(code)] : names[0];
}

int32_t error_code_from_name(std::string_view name) noexcept
{
	const auto *found = std::ranges::find(ec_names, name, &error_code_name::name);
	return found != std::end(ec_names) ? found->code : DEVICE_ERROR_NO_ERROR;
}

std::string error_code_display_name(int32_t code)
{
	std::string name = error_code_to_name(code);
	// The prefix has to go before the underscores are replaced, or it would no longer match.
	// DEVICE_ERROR_PING_DNS becomes PING_DNS and then "PING DNS".
	if (const size_t at = name.find(NAME_PREFIX); at != std::string::npos)
		name.erase(at, NAME_PREFIX.size());
	std::ranges::replace(name, '_', ' ');
	return name;
}

const std::string &error_code_title(int32_t code)
{
	// A static empty string, so that an out-of-range code can also be answered with a reference
	// that stays valid.
	static const std::string none;
	return code >= 0 && code < DEVICE_ERROR_SLOTS ? title_strings()[static_cast<size_t>(code)] : none;
}

int32_t error_code_level(int32_t code) noexcept
{
	const notification_error *row = find_notification(code);
	return row != nullptr ? row->level : 0;
}

} // namespace qarn
