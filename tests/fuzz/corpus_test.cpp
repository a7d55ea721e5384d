// Every kept input of every fuzz target, fed to the target's body: the seeds
// keep the main paths covered and each minimised finding keeps its fault
// fixed. A target without kept inputs fails, so none is forgotten.

#include "fuzz/fuzz_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

void fuzz::property_failed(const char *what, const char *file, int line)
{
	ADD_FAILURE_AT(file, line) << "property broken: " << what;
}

namespace {

class FuzzCorpus : public testing::TestWithParam<fuzz::target> {};

TEST_P(FuzzCorpus, EveryKeptInputPasses)
{
	const fuzz::target &target = GetParam();
	const fs::path dir = fs::path(VANTREL_FUZZ_CORPUS_DIR) / target.name;
	ASSERT_TRUE(fs::is_directory(dir)) << dir << " holds no inputs";
	size_t inputs = 0;
	for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
		if (!entry.is_regular_file())
			continue;
		SCOPED_TRACE(entry.path().string());
		std::ifstream in(entry.path(), std::ios::binary);
		const std::string data{std::istreambuf_iterator<char>(in), {}};
		target.body(data);
		++inputs;
	}
	EXPECT_GT(inputs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(fuzz::targets()),
			 [](const testing::TestParamInfo<fuzz::target> &info) { return std::string(info.param.name); });

} // namespace
