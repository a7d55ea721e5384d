#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn {

// One bit per subsystem; a site passes the mask of one tag.
using log_tag = uint64_t;

constexpr log_tag log_tag_bit(unsigned bit) { return log_tag{1} << bit; }

constexpr log_tag LOG_ALBUM_IMAGE = log_tag_bit(2);
constexpr log_tag LOG_AUDIO = log_tag_bit(3);
constexpr log_tag LOG_AUTH = log_tag_bit(4);
constexpr log_tag LOG_CLEAN = log_tag_bit(5);
constexpr log_tag LOG_DECODER = log_tag_bit(6);
constexpr log_tag LOG_DISKCACHE = log_tag_bit(8);
constexpr log_tag LOG_DNS = log_tag_bit(10);
constexpr log_tag LOG_ENGINE = log_tag_bit(11);
constexpr log_tag LOG_ERRSYNC = log_tag_bit(13);
constexpr log_tag LOG_EVENT = log_tag_bit(14);
constexpr log_tag LOG_HTTP = log_tag_bit(15);
constexpr log_tag LOG_SELECT = log_tag_bit(16);
constexpr log_tag LOG_MODULE = log_tag_bit(17);
constexpr log_tag LOG_OFFLINE = log_tag_bit(18);
constexpr log_tag LOG_PLAYBACK = log_tag_bit(19);
constexpr log_tag LOG_COLLECTION = log_tag_bit(20);
constexpr log_tag LOG_PREFETCH = log_tag_bit(21);
constexpr log_tag LOG_REQUEST = log_tag_bit(22);
constexpr log_tag LOG_SCHEDULER = log_tag_bit(24);
constexpr log_tag LOG_SESSION = log_tag_bit(25);
constexpr log_tag LOG_SHUFFLE = log_tag_bit(26);
constexpr log_tag LOG_SOCKET = log_tag_bit(27);
constexpr log_tag LOG_SSL = log_tag_bit(28);
constexpr log_tag LOG_TASK = log_tag_bit(29);
constexpr log_tag LOG_TIMELINE = log_tag_bit(31);
constexpr log_tag LOG_TRACKDB = log_tag_bit(32);
constexpr log_tag LOG_CORVO = log_tag_bit(33);
constexpr log_tag LOG_WEBSERVER = log_tag_bit(34);
constexpr log_tag LOG_PUSHER_CLIENT = log_tag_bit(35);
constexpr log_tag LOG_ENCRYPTION = log_tag_bit(39);
constexpr log_tag LOG_HTTP_CURL = log_tag_bit(40);
constexpr log_tag LOG_SOUNDZONE = log_tag_bit(41);
constexpr log_tag LOG_PUSHER = log_tag_bit(42);
constexpr log_tag LOG_PUSHER_HANDLERS = log_tag_bit(43);
constexpr log_tag LOG_TEST = log_tag_bit(44);
constexpr log_tag LOG_JOB = log_tag_bit(45);
constexpr log_tag LOG_FILE = log_tag_bit(47);
constexpr log_tag LOG_BLOCKED_TRACK = log_tag_bit(48);
constexpr log_tag LOG_THREAD = log_tag_bit(50);
constexpr log_tag LOG_PLAYBACK_PLAN = log_tag_bit(51);
constexpr log_tag LOG_API = log_tag_bit(53);
constexpr log_tag LOG_MONITOR = log_tag_bit(54);
constexpr log_tag LOG_ONLINE = log_tag_bit(55);
constexpr log_tag LOG_ASYNC_API = log_tag_bit(56);
constexpr log_tag LOG_MODEM = log_tag_bit(57);
constexpr log_tag LOG_CHANNEL = log_tag_bit(58);
constexpr log_tag LOG_CORVO_STATE = log_tag_bit(59);
constexpr log_tag LOG_APPLICATION = log_tag_bit(60);
constexpr log_tag LOG_SDK = log_tag_bit(61);
constexpr log_tag LOG_WEBSOCKET = log_tag_bit(62);
constexpr log_tag LOG_GRAPHQL = log_tag_bit(63);

// NOTICE lies between INFO and WARN by number; filters enable a severity and
// every higher number.
enum class log_severity : uint8_t {
	DEBUG = 0,
	INFO = 1,
	NOTICE = 2,
	WARN = 3,
	ERROR = 4,
	no_severity = 5,
};

constexpr size_t LOG_SEVERITY_COUNT = 5;

// Maps the values of one enumeration to names and back.
template <typename T>
struct name_table {
	std::vector<std::pair<T, std::string>> entries;
	T default_value;
	std::string default_name;

	const std::string &name_of(T value) const noexcept
	{
		for (const auto &[v, n] : entries)
			if (v == value)
				return n;
		return default_name;
	}

	// Some consumers show their own text for a value without a name.
	const char *name_or(T value, const char *fallback) const noexcept
	{
		for (const auto &[v, n] : entries)
			if (v == value)
				return n.c_str();
		return fallback;
	}

	T value_of(std::string_view name) const noexcept
	{
		for (const auto &[v, n] : entries)
			if (n == name)
				return v;
		return default_value;
	}

	// JSON forms name a value without a row by the first row, not the default.
	const std::string &json_name_of(T value) const noexcept
	{
		for (const auto &[v, n] : entries)
			if (v == value)
				return n;
		return entries.empty() ? default_name : entries.front().second;
	}

	// For callers that keep their own value when no row has the name.
	std::optional<T> find_value(std::string_view name) const noexcept
	{
		for (const auto &[v, n] : entries)
			if (n == name)
				return v;
		return std::nullopt;
	}
};

// Sorted by name; default name "unknown".
const name_table<log_tag> &log_tags();
// "ERROR", "WARN", ...: console lines, log files, uploads.
const name_table<log_severity> &log_severity_names();
// "err", "warn", ...: logfilter values, status pages, JSON of records.
const name_table<log_severity> &log_severity_short_names();
// "error", "warning", ...: crash-report breadcrumbs.
const name_table<log_severity> &log_severity_report_names();

} // namespace qarn
