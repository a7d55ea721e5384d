/*
 * Runs a table of cases through get_effective_play_order, each giving a source type, an optional
 * play context, a collection and a requested mode, with the order that must come out.
 */
#include "qarn/timeline/effective_play_order.h"

#include "qarn/timeline/play_context.h"
#include "tests/qarn/timeline/fake_sources.h"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::test;

// An ONDEMAND_PLAY_FROM context comes first and gives linear order, even for a station set to
// smart shuffle. ONDEMAND_PLAY_FROM_ANY has no such effect. Otherwise the request counts only for
// a collection source whose collection isn't a station; elsewhere, and for PLAY_MODE_AUTO, the
// collection's own order stands.
TEST(EffectivePlayOrder, RequestedModeAppliesOnlyToCollectionChannelsOfNonStations)
{
	fake_collection linear_list("c");
	linear_list.order = play_order_t::linear;
	fake_collection station("s");
	station.type = "station";
	station.order = play_order_t::smart_shuffle;
	qarn_play_context play_from;
	play_from.ondemand = ONDEMAND_PLAY_FROM;
	qarn_play_context play_from_any;
	play_from_any.ondemand = ONDEMAND_PLAY_FROM_ANY;

	const struct {
		qarn_source_type source;
		const qarn_play_context *context;
		const fake_collection *collection;
		play_mode_setting requested;
		play_order_t expected;
	} cases[] = {
		{qarn_source_type::collection, &play_from, &station, PLAY_MODE_SHUFFLE, play_order_t::linear},
		{qarn_source_type::schedule, &play_from, &station, PLAY_MODE_AUTO, play_order_t::linear},
		{qarn_source_type::collection, &play_from_any, &linear_list, PLAY_MODE_SHUFFLE, play_order_t::shuffled},
		{qarn_source_type::collection, nullptr, &linear_list, PLAY_MODE_SMART_SHUFFLE, play_order_t::smart_shuffle},
		{qarn_source_type::collection, nullptr, &linear_list, PLAY_MODE_AUTO, play_order_t::linear},
		{qarn_source_type::collection, nullptr, &station, PLAY_MODE_LINEAR, play_order_t::smart_shuffle},
		{qarn_source_type::schedule, nullptr, &linear_list, PLAY_MODE_SHUFFLE, play_order_t::linear},
		{qarn_source_type::queue, nullptr, &linear_list, PLAY_MODE_SHUFFLE, play_order_t::linear},
	};
	// The message names source, collection and mode, so a failing row can be found.
	for (const auto &c : cases)
		EXPECT_EQ(get_effective_play_order(c.source, c.context, *c.collection, c.requested), c.expected)
			<< source_type_name(c.source) << " " << c.collection->get_id() << " " << c.requested;
}
