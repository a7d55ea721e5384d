/*
 * Checks how a sample format is written to JSON and read back. Writing merges four members into an
 * existing object, and reading throws the JSON library's exceptions when a member is absent or has
 * the wrong type.
 */
#include "qarn/engine/sample_format.h"

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

using namespace qarn;
using json = nlohmann::json;

TEST(SampleFormatJson, TheFourMembersAreWrittenWithTheirTypesAndOthersStay)
{
	json out = {{"kept", 1}, {"gain", "old"}};
	to_json(out, qarn_sample_format{2, 44100, 1.0f, "", 0});
	EXPECT_EQ(out, (json{{"kept", 1}, {"channels", 2}, {"sample_rate", 44100}, {"gain", 1.0}, {"track_id", ""}}));
	// The library compares 1 and 1.0 as equal, so the comparison above would not notice a wrong
	// number type.
	EXPECT_TRUE(out["channels"].is_number_integer());
	EXPECT_TRUE(out["gain"].is_number_float());

	// A value that is not an object has to be replaced by one, since a string cannot take members.
	json negative = "not an object";
	to_json(negative, qarn_sample_format{-1, 8000, 0.5f, "t1", 0});
	EXPECT_EQ(negative["channels"], -1);
	EXPECT_EQ(negative["gain"].get<double>(), 0.5);
	EXPECT_EQ(negative["track_id"], "t1");

	// Through the library's own conversion, and back.
	const json view = qarn_sample_format{1, 48000, 0.25f, "t2", 0};
	EXPECT_EQ(view.get<qarn_sample_format>(), (qarn_sample_format{1, 48000, 0.25f, "t2", 0}));
}

TEST(SampleFormatJson, ReadingBackRefusesMissingAndMistypedMembers)
{
	// A boolean gain is accepted and reads as 1.
	const json good = {{"channels", 2}, {"sample_rate", 44100}, {"gain", true}, {"track_id", "x"}};
	EXPECT_EQ(good.get<qarn_sample_format>().gain, 1.0f);
	struct bad_case {
		json value;
		int id;
	};
	// The library uses id 403 for a key that is not found and 302 for a value of the wrong type.
	const bad_case cases[] = {
		{{{"sample_rate", 1}, {"gain", 1}, {"track_id", ""}}, 403},
		{{{"channels", "2"}, {"sample_rate", 1}, {"gain", 1}, {"track_id", ""}}, 302},
		{{{"channels", 2}, {"sample_rate", 1}, {"gain", nullptr}, {"track_id", ""}}, 302},
		{{{"channels", 2}, {"sample_rate", 1}, {"gain", 1}, {"track_id", 5}}, 302},
	};
	for (const bad_case &c : cases) {
		try {
			(void)c.value.get<qarn_sample_format>();
			ADD_FAILURE() << c.value;
		} catch (const json::exception &e) {
			EXPECT_EQ(e.id, c.id) << c.value << ": " << e.what();
		}
	}
}
