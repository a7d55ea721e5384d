/*
 * Checks how a play context starts a new pass and how it is stored and read back. A new pass draws
 * a new seed and raises change_id, which is how a source can tell a stale rewind.
 */
#include "qarn/timeline/play_context.h"

#include "util/json.h"

#include "protos/module-data/module_data.pb.h"

#include <gtest/gtest.h>

using namespace qarn;

TEST(PlayContext, ReinitStartsANewPassAndMakesOldRewindsStale)
{
	qarn_play_context context;
	EXPECT_EQ(context.position, 0);
	EXPECT_EQ(context.change_id, -1);
	EXPECT_GE(context.rand_seed, 0);

	context.position = 7;
	const int32_t seed = context.rand_seed;
	// The first reinitialisation takes change_id from -1 to 0, the next one to 1.
	context.reinit_with(-1, ONDEMAND_PLAY_FROM_ANY);
	EXPECT_EQ(context.position, 7) << "a negative position keeps the current one";
	EXPECT_EQ(context.ondemand, ONDEMAND_PLAY_FROM_ANY);
	EXPECT_TRUE(context.is_play_from());
	EXPECT_EQ(context.change_id, 0);
	context.reinit();
	EXPECT_EQ(context.position, 0);
	EXPECT_FALSE(context.is_play_from());
	EXPECT_EQ(context.change_id, 1);
	// Seeds are drawn, never negative; two draws in a row differing is
	// what a new pass means.
	EXPECT_GE(context.rand_seed, 0);
	EXPECT_NE(context.rand_seed, seed);
}

TEST(PlayContext, StoredFormKeepsFieldsAndReadsUnknownOnDemandAsNone)
{
	qarn_play_context context;
	context.position = 12;
	context.ondemand = ONDEMAND_QUEUE;
	play_context_data data;
	context.pack(data);
	const qarn_play_context back = qarn_play_context::unpack(data);
	EXPECT_EQ(back.position, 12);
	EXPECT_EQ(back.ondemand, ONDEMAND_QUEUE);
	EXPECT_EQ(back.rand_seed, context.rand_seed);
	EXPECT_EQ(back.change_id, -1);

	// 7 is no known on-demand value. Reading turns it into ONDEMAND_NONE, and packing below writes
	// 0 for it, so a bad value is stopped in both directions.
	data.set_ondemand(static_cast<OndemandTrackType>(7));
	EXPECT_EQ(qarn_play_context::unpack(data).ondemand, ONDEMAND_NONE);
	context.ondemand = 7;
	context.pack(data);
	EXPECT_EQ(data.ondemand(), 0);
	EXPECT_STREQ(ondemand_name(7), "undefined");
	// The JSON form gives the position under the name slot_pos.
	EXPECT_NE(json_to_string(back.get_json()).find("\"slot_pos\": 12"), std::string::npos);
}
