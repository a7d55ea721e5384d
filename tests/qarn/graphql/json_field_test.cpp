/*
 * Checks that a path of keys yields either the value it leads to or an error that carries the
 * path, the wanted type, the caller's location and the reply's text.
 */
#include "qarn/graphql/json_field.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace qarn {
namespace {

const qarn_ffl caller{"src/caller.cpp", "caller_fn", 7, nullptr};

TEST(JsonField, ReadsTheValueAtThePath)
{
	const nlohmann::json reply = {{"data", nullptr}, {"a", {{"b", "text"}, {"n", 5}}}};
	auto data = get_json_field_json(reply, caller, {"data"});
	ASSERT_TRUE(data.has_value());
	// A null found at the path counts as a value; only a path that can't be followed, or a wrong
	// type, is a failure.
	EXPECT_TRUE(data.value().is_null());
	EXPECT_EQ(get_json_field_json(reply, caller, {"a", "n"}).value(), 5);
	EXPECT_EQ(get_json_field_string(reply, caller, {"a", "b"}).value(), "text");
}

TEST(JsonField, FailuresNameThePathTheTypeAndTheLibrarysComplaint)
{
	const nlohmann::json reply = {{"a", {{"b", 5}}}, {"s", "x"}};
	struct row {
		json_keys keys;
		const char *path;
		const char *complaint;
	};
	const row rows[] = {
		{{"a", "b"}, "a.b", "type must be string, but is number"},
		{{"a", "missing"}, "a.missing", "key 'missing' not found"},
		{{"s", "deeper"}, "s.deeper", "cannot use at() with string"},
	};
	for (const row &r : rows) {
		const auto field = get_json_field_string(reply, caller, r.keys);
		ASSERT_FALSE(field.has_value()) << r.complaint;
		const json_parse_error &error = field.error();
		const std::string prefix = std::string("Failed to get json field ") + r.path + " into " +
					   typeid(std::string).name() + ": ";
		// A result of 0 from rfind means the message starts with the prefix; typeid supplies the
		// type name because its spelling differs between compilers.
		EXPECT_EQ(error.message.rfind(prefix, 0), 0u) << error.message;
		EXPECT_NE(error.message.find(r.complaint), std::string::npos) << error.message;
		EXPECT_EQ(error.raw_json, reply.dump());
		EXPECT_STREQ(error.ffl.func, "caller_fn");
	}
}

TEST(JsonField, RawTextOfAHugeReplyIsBounded)
{
	const nlohmann::json reply = {{"big", std::string(100000, 'x')}};
	const auto field = get_json_field_json(reply, caller, {"nothing"});
	ASSERT_FALSE(field.has_value());
	// The reply dumps to over 100000 characters, so the text must have been cut.
	EXPECT_LT(field.error().raw_json.size(), 5100u);
}

} // namespace
} // namespace qarn
