// The fixture most in-process tests share: a test root whose paths the
// client uses, a clean mode, and the log lines of the test.
#pragma once

#include "fixed.h"
#include "log.h"
#include "system_info.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_test {

class client_fixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		vorn::paths_set_root(root.path());
		vorn::simulation = vorn::SIMULATION_NONE;
		vorn::targetDevice = "ruvo";
		vorn::log_set_observer([this](std::string_view line) { lines.emplace_back(line); });
	}

	void TearDown() override
	{
		vorn::log_set_observer(nullptr);
		vorn::paths_reset();
		vorn::simulation = vorn::SIMULATION_NONE;
		vorn::targetDevice.clear();
	}

	bool logged(const std::string &part) const
	{
		for (const std::string &line : lines)
			if (line.find(part) != std::string::npos)
				return true;
		return false;
	}

	std::string all_lines() const
	{
		std::string text;
		for (const std::string &line : lines)
			text += line + "\n";
		return text;
	}

	test_root root;
	std::vector<std::string> lines;
};

} // namespace vorn_test
