// The record checks of every table, through the C host: each bad record is
// refused with its code and its lines on standard output, before anything
// starts.

#include "tests/vantrelapi/host_program.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

// Runs the host program once per record and reads what it printed. Each row names a table version
// and a JSON change, which is merged over a valid record before create is called on that table. A
// refusal must print its lines and then its code with nothing in between, and leave no trace of a
// start. Two further tests hold the other side: records that may lack fields and still start, and
// a missing cache directory that costs only a notice.
struct bad_record {
	const char *name;
	int table;
	nlohmann::json change;
	int code;
	std::vector<std::string> lines;
};

const char *const INVALID = "Config is invalid. Can't create vantrel context.";

// The closing INVALID line belongs to versions 3 to 5; the version 2 rows end with their own line.
// Rows with two faults pin the order of the checks: with no product name and app version "x", the
// code is 4 and not 7, so the product name is checked first.
std::vector<bad_record> bad_records()
{
	return {
		{"v2 header", 2, {{"config_version", 3}}, 1, {"Non matching config_version header 3 vs 2"}},
		{"v3 record on v4", 4, {{"sdk_version", {3, 0}}}, 1, {"Non matching sdk_version header 3.0 vs 4.0", INVALID}},
		{"v5 record on v4", 4, {{"sdk_version", {5, 0}}}, 1, {"Non matching sdk_version header 5.0 vs 4.0", INVALID}},
		{"v3 no hardware id", 3, {{"vendor_hardware_id", nullptr}}, 3, {"No vendor hardware id.", INVALID}},
		{"v4 empty hardware id", 4, {{"vendor_hardware_id", ""}}, 3, {"No vendor hardware id.", INVALID}},
		{"v2 no product name", 2, {{"vendor_product_name", nullptr}}, 4, {"No vendor product name."}},
		{"v5 empty product name", 5, {{"vendor_product_name", ""}}, 4, {"No vendor product name.", INVALID}},
		{"v3 empty secret", 3, {{"vendor_secret", ""}}, 5, {"No vendor secret.", INVALID}},
		{"v2 no platform version", 2, {{"app_version", nullptr}}, 6, {"No platform version."}},
		{"v5 no app version", 5, {{"app_version", nullptr}}, 6, {"No app version.", INVALID}},
		{"v3 app version with a letter", 3, {{"app_version", "1.0a"}}, 7,
		 {"Incorrect format of app version. It should be number.number, see header file for more info.", INVALID}},
		{"v4 leading zero", 4, {{"app_version", "0.1"}}, 7,
		 {"Incorrect format of app version. It should be number.number, see header file for more info.", INVALID}},
		{"v5 three parts", 5, {{"app_version", "1.2.3"}}, 7,
		 {"Incorrect format of app version. It should be number.number, see header file for more info.", INVALID}},
		{"product name before app version", 3, {{"vendor_product_name", nullptr}, {"app_version", "x"}}, 4,
		 {"No vendor product name.", INVALID}},
		{"v5 mono after the cache notice", 5, {{"output_sample_channels", 1}, {"diskcache_max_mb", 0}}, 9,
		 {"No diskcache max size. Default 5 120 MB will be used.",
		  "Only stereo (2 channels) is supported in this version of the SDK.", INVALID}},
	};
}

TEST(CreateChecks, EachBadRecordIsRefusedWithItsCodeAndLines)
{
	for (const bad_record &c : bad_records()) {
		SCOPED_TRACE(c.name);
		// A new directory for each row, so a cache found below can't be left over from an earlier
		// one.
		host_dir dir;
		nlohmann::json record = good_record(dir);
		// update replaces whole top-level keys and stores a null as a value; it doesn't remove the
		// key as a merge patch would.
		record.update(c.change);
		const host_run run = run_host(dir, c.table, record, {"create", "exited"});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		std::string expected;
		for (const std::string &line : c.lines)
			expected += line + "\n";
		// The lines and the reply are sought as one run of text. For "v3 empty secret" that is "No
		// vendor secret.", the INVALID line and "create: 5", so a line missing, added between or
		// out of order fails the row.
		expected += "create: " + std::to_string(c.code) + "\n";
		EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
		// Nothing started: no player thread wrote a line, and no secret shows.
		EXPECT_EQ(run.output.find("corvo"), std::string::npos) << run.output;
		EXPECT_EQ(run.output.find("vendor-secret-0001"), std::string::npos) << run.output;
		EXPECT_FALSE(std::filesystem::exists(dir.file("cache")));
	}
}

// The counterpart of the refusals: an empty secret is accepted by versions 2 and 4, while version
// 3 refuses it with code 5.
TEST(CreateChecks, RecordsThatMayLackFieldsAreAccepted)
{
	const std::vector<std::pair<int, nlohmann::json>> accepted = {
		// Soft pairing needs neither hardware id nor secret.
		{5, {{"vendor_hardware_id", nullptr}, {"vendor_secret", nullptr}}},
		{4, {{"vendor_secret", ""}}},
		{2, {{"vendor_secret", ""}, {"vendor_hardware_id", ""}}},
	};
	for (const auto &[table, change] : accepted) {
		SCOPED_TRACE(change.dump());
		host_dir dir;
		nlohmann::json record = good_record(dir);
		record.update(change);
		const host_run run = run_host(dir, table, record, {"create", "free"});
		EXPECT_NE(replies(run.output).find("create: 0\nfree: ok\n"), std::string::npos) << run.output;
	}
}

TEST(CreateChecks, MissingCacheDirectoryIsANoticeOnly)
{
	host_dir dir;
	nlohmann::json record = good_record(dir);
	record["diskcache_dir"] = nullptr;
	// The built-in "cache" directory is relative: the host runs in dir.
	const host_run run = run_host(dir, 3, record, {"create", "free"}, {}, "cd " + host_quote(dir.file("")) + " &&");
	EXPECT_NE(run.output.find("No diskcache directory. Default ./cache will be used.\n"), std::string::npos)
		<< run.output;
	EXPECT_NE(replies(run.output).find("create: 0\nfree: ok\n"), std::string::npos) << run.output;
	// The directory shows that the default named in the notice was really used.
	EXPECT_TRUE(std::filesystem::exists(dir.file("cache")));
}

} // namespace
} // namespace qarn::test
