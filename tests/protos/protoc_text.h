#pragma once

// protoc's decode and encode of the state-service schemas, run from the
// schema sources: the generated classes and the schema files agree.

#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace qarn::test {

// Runs protoc with mode "--decode=T" or "--encode=T" on input; protoc's
// errors come back in the text.
inline std::string protoc_convert(const std::string &mode, const std::string &schema, const std::string &input)
{
	char path[] = "/tmp/protoc_text_XXXXXX";
	const int fd = ::mkstemp(path);
	EXPECT_GE(fd, 0);
	if (fd < 0)
		return {};
	::close(fd);
	{
		std::ofstream out(path, std::ios::binary);
		out.write(input.data(), static_cast<std::streamsize>(input.size()));
	}
	const std::string command = "cd '" VANTREL_TEST_SOURCE_DIR "/../protos' && protoc " + mode + " " + schema +
				    " < '" + path + "' 2>/dev/null";
	int status = 0;
	std::string text = command_output(command, &status);
	EXPECT_EQ(status, 0) << mode << " " << schema;
	std::filesystem::remove(path);
	return text;
}

} // namespace qarn::test
