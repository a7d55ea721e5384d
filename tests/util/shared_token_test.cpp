/*
 * Checks that a weak slot gives out the same token while somebody holds it, and a fresh one once
 * the last holder lets go.
 */
#include "util/shared_token.h"

#include <gtest/gtest.h>

using namespace qarn;

TEST(SharedToken, SharedWhileHeldRenewedAfterwards)
{
	std::weak_ptr<bool> slot;
	std::shared_ptr<bool> first = acquire_shared_token(slot);
	ASSERT_NE(first, nullptr);
	EXPECT_TRUE(*first);
	EXPECT_EQ(acquire_shared_token(slot), first);

	*first = false; // a holder may mark the token
	first.reset();
	std::shared_ptr<bool> renewed = acquire_shared_token(slot);
	EXPECT_TRUE(*renewed) << "a new token starts true";
	EXPECT_FALSE(slot.expired());
}
