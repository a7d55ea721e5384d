#pragma once

// protoc's text form of message bytes, decoded from the schema sources: the
// bytes the code writes and the schema agree.

#include "tests/support/command_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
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
	int status = 0;
	std::string text = command_output(command, &status);
	EXPECT_EQ(status, 0) << text;
	std::filesystem::remove(path);
	return text;
}

// The message bytes of each delimited record of a stream (a session file, an
// unscrobbled-entries file), split by their varint byte counts.
inline std::vector<std::string> split_delimited_records(const std::string &bytes)
{
	std::vector<std::string> out;
	size_t pos = 0;
	while (pos < bytes.size()) {
		uint32_t size = 0;
		for (int shift = 0;; shift += 7) {
			const auto c = static_cast<unsigned char>(bytes.at(pos++));
			size |= static_cast<uint32_t>(c & 0x7f) << shift;
			if (!(c & 0x80))
				break;
		}
		out.push_back(bytes.substr(pos, size));
		pos += size;
	}
	return out;
}

} // namespace qarn::test
