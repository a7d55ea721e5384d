#include "qarn/session/error_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qarn {
namespace {

// The codes as the back end knows them, by number: the table must hold
// exactly these, each once.
const std::vector<std::pair<int32_t, std::string>> BACK_END_CODES = {
	{0, "NO_ERROR"},
	{1, "CHANNEL_DB_GARBAGE_COLLECT"},
	{2, "CHANNEL_SCHEDULE_FETCH"},
	{3, "CLOCK_WRONG"},
	{4, "COLLECTION_PURGE"},
	{5, "DISKCACHE_CLEAN"},
	{6, "DISKCACHE_FULL"},
	{7, "DISKCACHE_WRITE"},
	{8, "DISKCACHE_REPAIR_DIRECTORY_STRUCTURE"},
	{9, "DISK_FAILURE_FLUSH"},
	{10, "DISK_FAILURE_SESSION"},
	{11, "INVENT_INVENTORY"},
	{12, "MEMORY_HIGH"},
	{13, "NOT_PLAYING"},
	{14, "NO_VOLUME"},
	{16, "PREFETCH_ALBUM_IMAGE"},
	{17, "PREFETCH_COLLECTION"},
	{18, "PREFETCH_SCHEDULER"},
	{19, "QUIT_AT_END_OF_SONG"},
	{20, "REINIT"},
	{21, "RESTARTED"},
	{22, "REST_SOCKET_ERROR"},
	{23, "REST_UNAVAILABLE"},
	{24, "SCHEDULE"},
	{25, "SCROBBLE"},
	{26, "SESSION_WRITE"},
	{27, "SLOW_NON_PUMP"},
	{28, "SLOW_PUMP"},
	{29, "ENGINE_FAILED"},
	{30, "ENGINE_PLAYBACK_ERROR_START"},
	{31, "ENGINE_PUMP"},
	{32, "STATS_UPLOAD"},
	{33, "STUCK_TASK"},
	{34, "QARN_AUTH"},
	{35, "QARN_NO_CREDENTIALS"},
	{36, "QARN_POLL_ACCESS_TOKEN"},
	{37, "QARN_POLL_ACCOUNT"},
	{38, "QARN_POLL_LOCATION"},
	{39, "QARN_POLL_PUT_DEVICE"},
	{40, "QARN_POLL_PUT_SOUNDZONE"},
	{41, "QARN_POLL_SCHEDULE"},
	{42, "QARN_POLL_SLOTS"},
	{43, "QARN_POLL_SOUNDZONE"},
	{44, "TEST"},
	{45, "TRACK_DB_GARBAGE_COLLECT"},
	{46, "TRACK_DB_MARK_DELETE"},
	{47, "TRACK_DB_WRITE"},
	{48, "UNPAIRED_FROM_DEVICE"},
	{49, "UPGRADE_REQUEST_EXIT"},
	{50, "UPGRADE_RESTARTING_NOW"},
	{51, "UPGRADE_STARTED"},
	{52, "UPGRADE_TOKEN"},
	{53, "UPGRADE_CORVO"},
	{54, "UPLOAD_DUMP"},
	{55, "WEBSOCKET"},
	{56, "LOW_VOLUME"},
	{57, "BLOCKED_TRACK"},
	{58, "PING_TESSELMARK"},
	{59, "PING_DNS"},
	{60, "PING_CDN"},
	{61, "PING_CERT"},
	{62, "VALID_IP"},
	{63, "ONLINE_STATE"},
	{64, "PAIRED"},
	{66, "CHANNEL_ASSIGNED"},
	{67, "DOWNLOADED_DATA"},
	{68, "STATS_PROMETHEUS_UPLOAD"},
	{69, "DISKCACHE_LOW"},
	{70, "DISKCACHE_CRITICALLY_LOW"},
	{71, "OPEN_AUDIO_DEVICE"},
	{72, "RATE_LIMITED_CDN"},
	{73, "RATE_LIMITED_API"},
	{74, "DEVICE_DEPRECATED"},
	{75, "POLL_FLAGS"},
};

TEST(ErrorCodes, TheTableHoldsEveryCodeOfTheBackEndOnceByNameAndNumber)
{
	std::vector<std::pair<int32_t, std::string>> table;
	for (const error_code_name &entry : error_code_names())
		table.emplace_back(entry.code, std::string(entry.name));
	std::vector<std::pair<int32_t, std::string>> expected;
	for (const auto &[code, word] : BACK_END_CODES)
		expected.emplace_back(code, "DEVICE_ERROR_" + word);
	EXPECT_EQ(table, expected);
	for (const auto &[code, name] : expected) {
		EXPECT_EQ(error_code_to_name(code), name);
		EXPECT_EQ(error_code_from_name(name), code) << name;
		EXPECT_TRUE(is_assigned_error_code(code)) << code;
	}
	for (const int32_t unassigned : {15, 65, 76, -1})
		EXPECT_FALSE(is_assigned_error_code(unassigned)) << unassigned;
}

TEST(ErrorCodes, OnlyTheExactNameResolves)
{
	const std::pair<const char *, int32_t> cases[] = {
		{"DEVICE_ERROR_TEST", 44},	   {"device_error_test", 0},	{"DEVICE_ERROR_TEST ", 0},
		{"TEST", 0},			   {"DEVICE_ERROR_NO_ERROR", 0}, {"", 0},
		{"DEVICE_ERROR_CLOCK_WRONG", 3}, {"DEVICE_ERROR_", 0},
	};
	for (const auto &[name, code] : cases)
		EXPECT_EQ(error_code_from_name(name), code) << '"' << name << '"';
}

TEST(ErrorCodes, ReadableNamesTitlesAndLevels)
{
	EXPECT_EQ(error_code_display_name(8), "DISKCACHE REPAIR DIRECTORY STRUCTURE");
	EXPECT_EQ(error_code_display_name(37), "QARN POLL ACCOUNT");
	for (const int32_t none : {0, 15, 65, 76, -5})
		EXPECT_EQ(error_code_display_name(none), "NO ERROR") << none;
	for (const int32_t none : {15, 99, -1})
		EXPECT_EQ(error_code_to_name(none), "DEVICE_ERROR_NO_ERROR") << none;
	EXPECT_EQ(error_code_title(62), "IP address and connectivity");
	EXPECT_EQ(error_code_title(6), "");
	EXPECT_EQ(error_code_title(200), "");
	for (const auto &[code, word] : BACK_END_CODES)
		EXPECT_EQ(error_code_level(code), 0) << word;
}

TEST(ErrorCodes, TheNotificationErrorsKeepTheirOwnOrder)
{
	std::vector<int32_t> order;
	std::set<int32_t> titled;
	for (const notification_error &row : notification_errors()) {
		order.push_back(row.code);
		EXPECT_EQ(error_code_title(row.code), row.title);
		titled.insert(row.code);
	}
	EXPECT_EQ(order, (std::vector<int32_t>{62, 58, 59, 60, 61, 63, 64, 66, 67, 14, 69, 70, 3, 71, 72, 73, 74}));
	for (const auto &[code, word] : BACK_END_CODES)
		EXPECT_EQ(error_code_title(code).empty(), !titled.contains(code)) << word;
}

} // namespace
} // namespace qarn
