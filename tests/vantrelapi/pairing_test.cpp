// The version-5 pairing sub-table through the C host, with no back end to
// reach: what each entry answers without a context, on a device with its
// factory credentials (no interactive pairing) and on one that pairs by
// code, whose pairing then fails.

#include "tests/vantrelapi/host_program.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

TEST(Pairing, WithoutAContextEveryEntryRefuses)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"load", "paired", "pair_result", "pair 1234", "pair_start 1234", "unpair",
				       "soundzone", "auth_status"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("paired: 0\npair_result: 0|Vantrel context is not valid|\n"
					   "pair: 0|Vantrel context is not valid|\npair_start: 1\nunpair: done\n"
					   "soundzone: none\nauth_status: 0\n"),
		  std::string::npos)
		<< run.output;
}

TEST(Pairing, FactoryCredentialsRefuseACodeAndReportAnUnpairedDevice)
{
	host_dir dir;
	const host_run run = run_host(dir, 5, good_record(dir),
				      {"create", "paired", "pair_result", "soundzone", "auth_status", "pair_start 1234",
				       "pair 1234", "unpair", "paired", "free"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(replies(run.output).find("create: 0\npaired: 0\npair_result: none\nsoundzone: |\nauth_status: 2\n"
					   "pair_start: 1\npair: 0|"),
		  std::string::npos)
		<< run.output;
	EXPECT_NE(replies(run.output).find("|\nunpair: done\npaired: 0\nfree: ok\n"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("Failed to pair with code, interactive pairing is disabled"), std::string::npos)
		<< run.output;
}

TEST(Pairing, ACodeThatCannotReachTheBackEndEndsInAFailedOutcome)
{
	host_dir dir;
	nlohmann::json record = good_record(dir);
	record.erase("vendor_hardware_id");
	record.erase("vendor_secret");
	const host_run run = run_host(dir, 5, record,
				      {"create", "pair_start", "pair_start 123456", "pair 654321", "exit normal",
				       "wait_exited 60000", "pair 654321", "free"});
	EXPECT_EQ(run.exit_code, 0) << run.output;
	const std::string answered = replies(run.output);
	// No code is no start; a code starts, and the blocking form returns
	// the failed outcome rather than waiting on.
	EXPECT_NE(answered.find("create: 0\npair_start: 1\npair_start: 0\npair: 0|pairing failed|\n"), std::string::npos)
		<< run.output;
	// Once the player has exited, nothing pairs and nothing waits.
	const size_t after = answered.find("exited: 1\npair: 0|");
	ASSERT_NE(after, std::string::npos) << run.output;
	EXPECT_NE(answered.find("The player has exited", after), std::string::npos) << run.output;
	EXPECT_NE(answered.find("free: ok\n", after), std::string::npos) << run.output;
}

} // namespace
} // namespace qarn::test
