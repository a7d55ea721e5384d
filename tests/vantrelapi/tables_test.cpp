// The exported tables: version words, sub-tables, the version text, the
// host's log line, and the library's dynamic symbols.

#include "qarn/log/log_entry.h"
#include "qarn/log/log_tags.h"
#include "tests/support/command_output.h"
#include "vantrelapi/sdk_console_log_handler.h"
#include "vantrelapi/vantrel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

namespace qarn {
namespace {

TEST(Tables, VersionWordsAndSubTables)
{
	EXPECT_EQ(VANTREL_API_2.version, 2);
	EXPECT_EQ(VANTREL_API_ZWWNCCY5.sdk_version.major, 3);
	EXPECT_EQ(VANTREL_API_43YL0Z.sdk_version.major, 4);
	EXPECT_EQ(VANTREL_API_87GHV3.sdk_version.major, 5);
	EXPECT_EQ(VANTREL_API_87GHV3.sdk_version.minor, 0);
	EXPECT_EQ(VANTREL_PLAYER_CONTROL_API_1.version, 2);
	EXPECT_EQ(VANTREL_API_ZWWNCCY5.get_troubles_api()->version, 1);
	EXPECT_EQ(VANTREL_API_43YL0Z.get_troubles_api()->version, 2);
	EXPECT_EQ(VANTREL_API_87GHV3.get_troubles_api()->version, 2);
	EXPECT_EQ(VANTREL_API_ZWWNCCY5.get_controls_api()->version, 3);
	EXPECT_EQ(VANTREL_API_ZWWNCCY5.get_metadata_api()->version, 1);
	EXPECT_EQ(VANTREL_API_87GHV3.get_metadata_api()->version, 2);
	EXPECT_EQ(VANTREL_API_87GHV3.get_options_api()->version, 1);
	EXPECT_EQ(VANTREL_API_87GHV3.get_library_api()->version, 1u);
	// The pairing sub-table begins with an entry.
	EXPECT_NE(reinterpret_cast<const void *>(VANTREL_API_87GHV3.get_auth_api()->is_paired), nullptr);
}

TEST(Tables, VersionTextFitsTheBuffer)
{
	EXPECT_STREQ(VANTREL_VERSION, "215040-307.0");
	EXPECT_STREQ(VANTREL_BUILD, "215040");
	EXPECT_STREQ(VANTREL_PLATFORM_NAME, "omdal");
	EXPECT_EQ(std::strlen(VANTREL_REV), 40u);
	char buffer[32];
	std::memset(buffer, 'x', sizeof buffer);
	VANTREL_API_2.get_version(nullptr, buffer, 1);
	EXPECT_STREQ(buffer, "");
	VANTREL_API_87GHV3.get_version(nullptr, buffer, 6);
	EXPECT_STREQ(buffer, "21504");
	std::memset(buffer, 'x', sizeof buffer);
	VANTREL_API_43YL0Z.get_version(nullptr, buffer, sizeof buffer);
	EXPECT_STREQ(buffer, VANTREL_VERSION);
	EXPECT_EQ(buffer[sizeof buffer - 1], '\0');
	VANTREL_API_2.get_version(nullptr, buffer, 0);
	VANTREL_API_2.get_version(nullptr, nullptr, 10);
}

TEST(Tables, EntriesRefuseANullContext)
{
	EXPECT_EQ(VANTREL_API_87GHV3.has_exited(nullptr), 1);
	EXPECT_EQ(VANTREL_API_87GHV3.is_running(nullptr), 0);
	VANTREL_API_87GHV3.free(nullptr);
	VANTREL_API_87GHV3.request_exit(nullptr, VANTREL_EXIT_NORMAL);
	EXPECT_EQ(VANTREL_PLAYER_CONTROL_API_1.is_playing(nullptr), 0);
	EXPECT_EQ(VANTREL_PLAYER_CONTROL_API_1.play(nullptr), 1);
	vantrel_troubles *troubles = nullptr;
	EXPECT_EQ(VANTREL_API_2.get_troubles(nullptr, &troubles), 1);
	EXPECT_EQ(troubles, nullptr);
	vantrel_pair_result *result = VANTREL_API_87GHV3.get_auth_api()->pair(nullptr, "1234");
	ASSERT_NE(result, nullptr);
	EXPECT_EQ(result->paired, 0);
	EXPECT_STREQ(result->message, "Vantrel context is not valid");
	VANTREL_API_87GHV3.get_auth_api()->free_pair_result(result);
	VANTREL_API_87GHV3.get_auth_api()->free_pair_result(nullptr);
	EXPECT_EQ(VANTREL_API_87GHV3.get_auth_api()->get_soundzone(nullptr), nullptr);
}

TEST(Tables, SubTableEntriesRefuseANullContextAndFreeNothingOnNull)
{
	for (const vantrel_controls_api_v3 *controls :
	     {VANTREL_API_ZWWNCCY5.get_controls_api(), VANTREL_API_87GHV3.get_controls_api()}) {
		EXPECT_EQ(controls->is_playing(nullptr), 0);
		EXPECT_EQ(controls->is_paused(nullptr), 0);
		EXPECT_EQ(controls->get_volume(nullptr), 0);
		EXPECT_EQ(controls->play(nullptr), 1);
		EXPECT_EQ(controls->pause(nullptr), 1);
		EXPECT_EQ(controls->skip_tracks(nullptr, 1), 1);
		EXPECT_EQ(controls->set_volume(nullptr, 50), 1);
	}
	EXPECT_EQ(VANTREL_PLAYER_CONTROL_API_1.get_volume(nullptr), 0);
	EXPECT_EQ(VANTREL_PLAYER_CONTROL_API_1.set_volume(nullptr, 50), 1);
	EXPECT_EQ(VANTREL_PLAYER_CONTROL_API_1.skip_tracks(nullptr, 1), 1);
	// The out-pointer keeps what it held.
	vantrel_troubles kept{};
	vantrel_troubles *troubles = &kept;
	EXPECT_EQ(VANTREL_API_ZWWNCCY5.get_troubles_api()->get_troubles(nullptr, &troubles), 1);
	EXPECT_EQ(VANTREL_API_87GHV3.get_troubles_api()->get_troubles(nullptr, &troubles), 1);
	EXPECT_EQ(troubles, &kept);
	VANTREL_API_ZWWNCCY5.get_troubles_api()->free_troubles(nullptr);
	VANTREL_API_87GHV3.get_troubles_api()->free_troubles(nullptr);
	const vantrel_auth_api *auth = VANTREL_API_87GHV3.get_auth_api();
	EXPECT_EQ(auth->is_paired(nullptr), 0);
	EXPECT_EQ(auth->initiate_pair_with_code(nullptr, "1234"), 1);
	EXPECT_EQ(auth->get_auth_status(nullptr), 0);
	auth->unpair(nullptr);
	auth->free_soundzone(nullptr);
	vantrel_pair_result *result = auth->get_pair_result(nullptr);
	ASSERT_NE(result, nullptr);
	EXPECT_EQ(result->paired, 0);
	EXPECT_STREQ(result->message, "Vantrel context is not valid");
	EXPECT_STREQ(result->device_id, "");
	auth->free_pair_result(result);
}

TEST(Tables, CreateRefusesANullOutPointer)
{
	vantrel_config_v5_t record{};
	record.sdk_version = {5, 0};
	EXPECT_EQ(VANTREL_API_87GHV3.create(record, nullptr), VANTREL_CREATE_NO_OUT_POINTER);
	vantrel_config_v2_t old{};
	old.config_version = 2;
	EXPECT_EQ(VANTREL_API_2.create(old, nullptr), VANTREL_CREATE_NO_OUT_POINTER);
}

TEST(Tables, OptionsSetters)
{
	const vantrel_options_api_v1 *api = VANTREL_API_87GHV3.get_options_api();
	EXPECT_EQ(api->set_initially_paused(nullptr, true), -1);
	EXPECT_EQ(api->set_log_callback(nullptr, nullptr, nullptr), -1);
	vantrel_options *options = api->options_new();
	EXPECT_FALSE(options->initially_paused);
	EXPECT_EQ(api->set_initially_paused(options, true), 0);
	EXPECT_TRUE(options->initially_paused);
	api->options_delete(options);
	api->options_delete(nullptr);
}

std::string fmt_tag(log_tag tags)
{
	const std::string &name = log_tags().name_of(tags);
	return std::string(name.size() < 12 ? 12 - name.size() : 0, ' ') + name;
}

TEST(LogLine, ColumnsOfTheHostsLine)
{
	log_entry entry;
	entry.time = 3723 * NS_PER_SEC; // 01:02:03 UTC
	entry.thread = "playback-worker-1";
	entry.tags = LOG_PLAYBACK;
	entry.ffl = {"/a/b/playback.cpp", "f", 42, nullptr};
	entry.append("hello");
	const std::string place = "   playback.cpp:42  ";
	EXPECT_EQ(sdk_log_line(entry), "01:02:03 playback-wor " + fmt_tag(entry.tags) + " " + place + " hello");

	entry.ffl = {};
	entry.thread = "corvo";
	entry.tags = LOG_PLAYBACK | LOG_AUDIO;
	const std::string line = sdk_log_line(entry);
	EXPECT_EQ(line, "01:02:03    corvo " + fmt_tag(entry.tags) + " " + std::string(20, ' ') + " hello");

	entry.ffl = {"a_very_long_source_file_name.cpp", "f", 7, nullptr};
	EXPECT_NE(sdk_log_line(entry).find(" a_very_long_sou:7    "), std::string::npos);
}

// The dynamic symbols the library defines: exactly the host's data symbols,
// one slot per table word (a pointer's width here; the table's leading
// version words share its first slot on a 64-bit build).
TEST(Symbols, OnlyTheTablesAndVersionTextsAreExported)
{
	int status = 0;
	const std::string out =
		test::command_output(std::string("readelf --dyn-syms -W ") + VANTREL_LIBRARY_FILE, &status);
	ASSERT_EQ(status, 0);
	std::map<std::string, size_t> defined;
	std::istringstream lines(out);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream words(line);
		std::string num, value, size, type, bind, vis, ndx, name;
		if (!(words >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || ndx == "UND" ||
		    ndx == "Ndx" || bind == "LOCAL")
			continue;
		defined[name] = std::stoul(size);
	}
	constexpr size_t slot = sizeof(void *);
	// Words of each table on the device, and its leading version words.
	const auto table = [](size_t words, size_t version_words) {
		return slot == 4 ? words * 4 : (words - version_words + 1) * slot;
	};
	const std::map<std::string, size_t> expected = {
		{"VANTREL_API_2", table(8, 1)},		 {"VANTREL_API_ZWWNCCY5", table(10, 2)},
		{"VANTREL_API_43YL0Z", table(10, 2)},	 {"VANTREL_API_87GHV3", table(16, 2)},
		{"VANTREL_PLAYER_CONTROL_API_1", table(7, 1)}, {"VANTREL_VERSION", slot},
		{"VANTREL_BUILD", slot},		 {"VANTREL_REV", slot},
		{"VANTREL_PLATFORM_NAME", slot},
	};
#if defined(__clang__)
#if __has_feature(address_sanitizer)
	// Clang's address sanitizer counts each global's red zone (up to 64
	// bytes here) in its symbol's size.
	for (auto &[name, size] : defined)
		if (const auto it = expected.find(name); it != expected.end() && size >= it->second && size <= it->second + 64)
			size = it->second;
#endif
#endif
	EXPECT_EQ(defined, expected);
}

} // namespace
} // namespace qarn
