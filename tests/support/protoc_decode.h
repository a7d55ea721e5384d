#pragma once

// protoc's text form of message bytes, decoded from the schema sources: the
// bytes the code writes and the schema agree.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace qarn::test {

// type is the full message name ("qarn.timeline_entry_data"); protoc's
// errors come back in the text.
inline std::string protoc_decode(const std::string &type, const std::string &message_bytes)
{
	char path[] = "/tmp/protoc_decode_XXXXXX";
	const int fd = ::mkstemp(path);
	EXPECT_GE(fd, 0);
	if (fd < 0)
		return {};
	::close(fd);
	{
		std::ofstream out(path, std::ios::binary);
		out.write(message_bytes.data(), static_cast<std::streamsize>(message_bytes.size()));
	}
	const std::string command = "cd '" VANTREL_TEST_SOURCE_DIR "/../protos' && protoc --decode=" + type +
				    " module-data/module_data.proto < '" + path + "' 2>&1";
	std::string text;
	if (FILE *pipe = ::popen(command.c_str(), "r")) {
		char buffer[4096];
		size_t n;
		while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
			text.append(buffer, n);
		EXPECT_EQ(::pclose(pipe), 0) << text;
	} else {
		ADD_FAILURE() << "cannot run protoc";
	}
	std::filesystem::remove(path);
	return text;
}

} // namespace qarn::test
