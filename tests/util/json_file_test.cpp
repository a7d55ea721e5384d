#include "util/json_file.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace qarn;

namespace {

class JsonFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "json_file_XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir = pattern;
	}

	void TearDown() override { std::filesystem::remove_all(dir); }

	std::string write(const std::string &name, const std::string &content)
	{
		const std::string path = dir + "/" + name;
		std::ofstream(path, std::ios::binary) << content;
		return path;
	}

	std::string dir;
};

} // namespace

TEST_F(JsonFile, ReadsWholeFile)
{
	const std::string path = write("ok.json", R"({"a": [1, 2], "b": "c"})");
	json_ptr value;
	ASSERT_EQ(json_object_from_file_checking(path, value), nullptr);
	ASSERT_NE(value, nullptr);
	EXPECT_STREQ(json_object_to_json_string_ext(value.get(), JSON_C_TO_STRING_PLAIN),
		     R"({"a":[1,2],"b":"c"})");

	json_ptr loaded = json_load_file(path);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(json_object_object_length(loaded.get()), 2);
}

TEST_F(JsonFile, Failures)
{
	struct failure_case {
		std::string path;
		ret_code_t code;
	};
	const failure_case cases[] = {
		{dir + "/missing.json", FAIL_OPEN_FILE},
		{write("bad.json", "{\"a\": "), FAIL_PARSE_ERROR},
		{write("empty.json", ""), FAIL_PARSE_ERROR},
		{dir, FAIL_READ_FILE},
		{"/dev/null", FAIL_READ_FILE},
	};
	for (const auto &c : cases) {
		json_ptr value{json_object_new_object()};
		ret_t ret = json_object_from_file_checking(c.path, value);
		ASSERT_NE(ret, nullptr) << c.path;
		EXPECT_EQ(ret->get_code(), c.code) << c.path << ": " << ret->get_message();
		EXPECT_EQ(value, nullptr) << "out is reset on failure";
		EXPECT_EQ(json_load_file(c.path), nullptr);
	}
}

TEST_F(JsonFile, FailureTexts)
{
	json_ptr value;
	const std::string missing = dir + "/missing.json";
	EXPECT_EQ(json_object_from_file_checking(missing, value)->get_message(),
		  "json_object_from_file_checking: error opening file '" + missing +
			  "': 'No such file or directory'\n");
	EXPECT_EQ(json_object_from_file_checking(write("bad.json", "]"), value)->get_message(), "");
}
