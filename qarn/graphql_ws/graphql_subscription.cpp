/*
 * Moves and ends a subscription handle so that one handle at a time holds the unsubscribe
 * function.
 */
#include "qarn/graphql_ws/graphql_subscription.h"

#include <utility>

namespace qarn {

qarn_graphql_subscription::qarn_graphql_subscription(unsubscribe_fn unsubscribe, int32_t id,
						     std::shared_ptr<std::atomic<bool>> active)
	: unsubscribe_(std::move(unsubscribe)), id_(id), active_(std::move(active))
{
}

// A moved-from std::function need not be empty, so the source is cleared explicitly; otherwise its
// destructor could end the subscription too.
qarn_graphql_subscription::qarn_graphql_subscription(qarn_graphql_subscription &&other) noexcept
	: unsubscribe_(std::exchange(other.unsubscribe_, nullptr)), id_(other.id_), active_(std::move(other.active_))
{
}

qarn_graphql_subscription &qarn_graphql_subscription::operator=(qarn_graphql_subscription &&other) noexcept
{
	if (this == &other)
		return *this;
	unsubscribe_ = std::exchange(other.unsubscribe_, nullptr);
	id_ = other.id_;
	active_ = std::move(other.active_);
	return *this;
}

qarn_graphql_subscription::~qarn_graphql_subscription()
{
	// The member is emptied before the call, so it cannot be called twice.
	if (unsubscribe_)
		std::exchange(unsubscribe_, nullptr)(id_);
	active_.reset();
}

} // namespace qarn
