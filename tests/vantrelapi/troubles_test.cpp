// The troubles sub-tables of the version-3 to -5 tables, through the C host:
// the session service's list while the player runs, a refusal once it has
// exited.

#include "tests/vantrelapi/host_program.h"

#include <gtest/gtest.h>

namespace qarn::test {
namespace {

TEST(TroublesSubTables, ARunningPlayerListsPerformedChecksAndAnExitedOneRefuses)
{
	for (int table = 3; table <= 5; ++table) {
		SCOPED_TRACE("table " + std::to_string(table));
		host_dir dir;
		const host_run run = run_host(dir, table, good_record(dir),
					      {"create", "troubles", "exit normal", "wait_exited 60000", "troubles", "free"});
		EXPECT_EQ(run.exit_code, 0) << run.output;
		const std::string answered = replies(run.output);
		// An empty list is a record too: 0, not a failure.
		ASSERT_EQ(answered.find("create: 0\ntroubles: 0 "), 0u) << run.output;
		size_t lines = 0;
		for (size_t at = answered.find("trouble: "); at != std::string::npos;
		     at = answered.find("trouble: ", at + 1), ++lines) {
			const std::string line = answered.substr(at, answered.find('\n', at) - at);
			// name|performed|result|reserved|comment
			const size_t first = line.find('|');
			ASSERT_NE(first, std::string::npos) << line;
			EXPECT_EQ(line.substr(first, 3), "|1|") << line;
			EXPECT_EQ(line.substr(first + 4, 3), "|2|") << line;
		}
		EXPECT_NE(answered.find("troubles: 0 " + std::to_string(lines) + "\n"), std::string::npos) << run.output;
		EXPECT_NE(answered.find("exited: 1\ntroubles: 1 0\nfree: ok\n"), std::string::npos) << run.output;
	}
}

} // namespace
} // namespace qarn::test
