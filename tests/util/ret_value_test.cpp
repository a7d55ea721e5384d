/*
 * Checks error values that link to their causes: building, joining, searching, filtering, copying
 * and printing them as text or JSON. A null ret_t means success throughout, so a chain whose
 * entries were all dropped equals success. The helpers turn code lists into chains and back, head
 * first, so that expectations compare plain vectors.
 */
#include "util/ret_value.h"

#include <gtest/gtest.h>
#include <json-c/json_object.h>

#include <vector>

using namespace qarn;

namespace {

// The path has directories in it so that the text and JSON tests can see it cut down to file.cpp.
ret_t make(ret_code_t code, const char *message = "m")
{
	return qarn_make_ret(code, qarn_ffl{"src/dir/file.cpp", "fn", 7, nullptr}, message);
}

// Builds a chain whose head is codes[0].
ret_t make_chain(const std::vector<ret_code_t> &codes)
{
	ret_t chain;
	// ret_chain_move puts its second argument in front, so the codes are linked from last to
	// first: for {FAIL_PARAM, FAIL}, FAIL is made first and then becomes the cause of FAIL_PARAM.
	for (auto it = codes.rbegin(); it != codes.rend(); ++it)
		chain = ret_chain_move(std::move(chain), make(*it));
	return chain;
}

// A null chain gives an empty vector, which is how the drop tests express that nothing is left.
std::vector<ret_code_t> codes_of(const ret_t &ret)
{
	std::vector<ret_code_t> out;
	for (ret_t r = ret; r; r = r->get_cause())
		out.push_back(r->get_code());
	return out;
}

} // namespace

TEST(RetCode, NamesAndLookups)
{
	EXPECT_EQ(ret_code_name(13), "FAIL_BAD_TRACK");
	EXPECT_EQ(ret_code_name(14), "FAIL_BAD_COLLECTION");
	EXPECT_EQ(ret_code_name(0), "T_OK");
	EXPECT_EQ(ret_code_name(92), "T_FAIL_NOT_MODIFIED");
	// 42 and 53 lie below the named 92, so a range check alone would not catch them; 93 and -1 lie
	// outside the named codes.
	for (int unnamed : {42, 53, 93, -1})
		EXPECT_EQ(ret_code_name(unnamed), "UNKNOWN_ERROR") << unnamed;
	EXPECT_EQ(ret_code_from_name("FAIL_TIMEOUT"), FAIL_TIMEOUT);
	// Names match by exact case, and an unknown name falls back to FAIL, never to success.
	EXPECT_EQ(ret_code_from_name("fail_timeout"), FAIL);
	EXPECT_EQ(ret_code_from_name("nonsense"), FAIL);
}

TEST(RetValue, TextOfChains)
{
	EXPECT_EQ(ret_to_string(nullptr, false), "T_OK");
	EXPECT_EQ(ret_to_string(nullptr, true), "T_OK");

	ret_t one = make(FAIL_PARAM, "bad");
	// The name is read from the entry because it depends on the thread that runs the test.
	const std::string thread = one->get_thread();
	EXPECT_EQ(ret_to_string(one), "[0: 'FAIL_PARAM' fn file.cpp:7 '" + thread + "'  bad]");

	const std::string three = ret_to_string(make_chain({FAIL, FAIL_PARAM, FAIL_TIMEOUT}));
	size_t separators = 0;
	for (size_t pos = three.find(", "); pos != std::string::npos; pos = three.find(", ", pos + 1))
		++separators;
	EXPECT_EQ(separators, 2u);
	EXPECT_EQ(three.back(), ']');
	EXPECT_NE(ret_to_string(make_chain({FAIL, FAIL}), true).find("]\n[1: "), std::string::npos);
}

TEST(RetValue, TextStopsAtTwelveEntries)
{
	// Entries 0 to 11 are all printed, and the marker follows the last one directly. With
	// thirteen, entry 11 still has a cause, so the separator is written first and the marker then
	// stands in place of entry 12.
	const std::string twelve = ret_to_string(make_chain(std::vector<ret_code_t>(12, FAIL)));
	EXPECT_TRUE(twelve.ends_with("]MAX_RET_RECURRING_DEPTH_REACHED"));
	EXPECT_NE(twelve.find("[11: "), std::string::npos);

	const std::string thirteen = ret_to_string(make_chain(std::vector<ret_code_t>(13, FAIL)));
	EXPECT_TRUE(thirteen.ends_with("], MAX_RET_RECURRING_DEPTH_REACHED"));
	EXPECT_EQ(thirteen.find("[12: "), std::string::npos);
}

TEST(RetValue, JsonForm)
{
	// Success is a bare string, not an empty array, so a reader of the JSON has to check the type
	// first.
	json_ptr ok = ret_to_json(nullptr);
	ASSERT_TRUE(json_object_is_type(ok.get(), json_type_string));
	EXPECT_STREQ(json_object_get_string(ok.get()), "T_OK");

	json_ptr chain = ret_to_json(make_chain({FAIL_PARAM, FAIL}));
	ASSERT_EQ(json_object_array_length(chain.get()), 2u);
	// The array lends out its element without a new reference, so head is valid only while chain
	// lives.
	json_object *head = json_object_array_get_idx(chain.get(), 0);
	EXPECT_STREQ(json_object_get_string(json_object_object_get(head, "code")), "FAIL_PARAM");
	EXPECT_STREQ(json_object_get_string(json_object_object_get(head, "file")), "file.cpp");
	EXPECT_EQ(json_object_object_length(head), 6);
}

TEST(RetValue, CombiningKeepsNewerFirst)
{
	EXPECT_EQ(ret_chain(nullptr, nullptr), nullptr);

	ret_t older = make_chain({FAIL_PARAM, FAIL});
	ret_t older_head = older;
	EXPECT_EQ(ret_chain(older, nullptr), older_head) << "only the older: shared, not copied";

	ret_t newer = make(FAIL_TIMEOUT);
	ret_t combined = ret_chain(older, std::move(newer));
	EXPECT_EQ(codes_of(combined), (std::vector<ret_code_t>{FAIL_TIMEOUT, FAIL_PARAM, FAIL}));
	// The test still holds older, so linking its own entries under the new head would let two
	// chains share them.
	EXPECT_NE(combined->get_cause(), older) << "the older chain is copied";
	EXPECT_EQ(ret_chain_length(older), 2u) << "the older chain is unchanged";

	ret_t a = make(FAIL_PARAM), b = make(FAIL_BUSY);
	ret_t copy = ret_chain_copy(a, b);
	EXPECT_EQ(codes_of(copy), (std::vector<ret_code_t>{FAIL_BUSY, FAIL_PARAM}));
	EXPECT_EQ(ret_chain_length(a), 1u);
	EXPECT_EQ(ret_chain_length(b), 1u);

	ret_t c = make(FAIL_PARAM), d = make(FAIL_BUSY);
	// c is null after the move, so a second reference is needed to recognise its object in the
	// result.
	ret_t c_raw = c;
	ret_t taken = ret_chain_take_cause(std::move(c), d);
	EXPECT_EQ(c, nullptr);
	EXPECT_EQ(taken->get_cause(), c_raw) << "the older chain itself is appended";
	EXPECT_EQ(ret_chain_length(d), 1u);
}

TEST(RetValue, CodeTests)
{
	ret_t chain = make_chain({FAIL, FAIL_PARAM, FAIL_TIMEOUT});
	EXPECT_TRUE(ret_has_code(chain, FAIL_TIMEOUT));
	EXPECT_FALSE(ret_has_code(chain, FAIL_BUSY));
	EXPECT_FALSE(ret_has_code(nullptr, FAIL));
	EXPECT_TRUE(ret_has_any_code(chain, {FAIL_BUSY, FAIL_PARAM}));
	EXPECT_FALSE(ret_has_any_code(chain, {}));
	EXPECT_EQ(ret_chain_length(nullptr), 0u);
}

TEST(RetValue, DropCode)
{
	struct drop_case {
		std::vector<ret_code_t> chain;
		std::vector<ret_code_t> expected;
	};
	// The code is dropped at the head, as a run in the middle, at the tail, and from the whole
	// chain, which leaves null.
	const std::vector<drop_case> cases = {
		{{FAIL_BUSY, FAIL}, {FAIL}},
		{{FAIL, FAIL_BUSY, FAIL_BUSY, FAIL_PARAM}, {FAIL, FAIL_PARAM}},
		{{FAIL, FAIL_BUSY}, {FAIL}},
		{{FAIL_BUSY, FAIL_BUSY}, {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(codes_of(ret_drop_code(make_chain(c.chain), FAIL_BUSY)), c.expected);

	ret_t original = make_chain({FAIL_BUSY, FAIL});
	EXPECT_EQ(codes_of(ret_drop_code_copy(original, FAIL_BUSY)), (std::vector<ret_code_t>{FAIL}));
	EXPECT_EQ(ret_chain_length(original), 2u);

	const ret_code_t both[] = {FAIL_BUSY, FAIL};
	EXPECT_EQ(ret_drop_codes_copy(original, both), nullptr);
}

TEST(RetValue, DropCodeExaminesAtMostOneHundred)
{
	// The first 100 of the 150 entries are examined and dropped; the other 50 are returned unseen,
	// so the result of a very long chain can still hold the dropped code.
	ret_t long_chain = make_chain(std::vector<ret_code_t>(150, FAIL_BUSY));
	ret_t rest = ret_drop_code(std::move(long_chain), FAIL_BUSY);
	EXPECT_EQ(ret_chain_length(rest), 50u);
}

TEST(RetValue, CloneKeepsThreadName)
{
	ret_t original = make_chain({FAIL_PARAM, FAIL});
	ret_t clone = ret_clone(original);
	ASSERT_NE(clone, original);
	EXPECT_EQ(codes_of(clone), codes_of(original));
	EXPECT_EQ(clone->get_thread(), original->get_thread());
	EXPECT_EQ(clone->get_message(), original->get_message());
}

TEST(Ffl, TextAndJson)
{
	// A line number of 0 gives empty text, even with a file and function set.
	EXPECT_EQ((qarn_ffl{"a/b.cpp", "f", 0, nullptr}).to_string(), "");
	EXPECT_EQ((qarn_ffl{"a/b.cpp", "f", 3, nullptr}).to_string(), "f b.cpp:3");
	EXPECT_EQ((qarn_ffl{"a\\b.cpp", "f", 3, "t"}).to_string(), "f b.cpp:3 [t]");
	EXPECT_EQ(json_object_object_length((qarn_ffl{"x", "f", 1, nullptr}).to_json().get()), 3);
	EXPECT_EQ(json_object_object_length((qarn_ffl{"x", "f", 1, "t"}).to_json().get()), 4);
}

TEST(Ffl, PathBasename)
{
	EXPECT_EQ(path_basename(nullptr), nullptr);
	// Both kinds of slash separate, but one at the very start does not count, so "/c.cpp" stays
	// whole while "a/b/" gives an empty name.
	const std::pair<const char *, const char *> cases[] = {
		{"a/b/c.cpp", "c.cpp"}, {"a\\b\\c.cpp", "c.cpp"}, {"a/b/", ""},
		{"/c.cpp", "/c.cpp"},   {"/", "/"},               {"", ""},
	};
	for (const auto &[path, expected] : cases)
		EXPECT_STREQ(path_basename(path), expected) << path;
}

TEST(RetValueDeathTest, OkCodePanics)
{
	// The statement runs in a child process, whose error output is matched as a pattern. It stops
	// before the line number, so that edits to ret_value.cpp do not break it.
	EXPECT_DEATH(qarn_make_ret(T_OK, QARN_FFL, "x"), "Panic: No err_code at qarn_ret ret_value.cpp:");
}
