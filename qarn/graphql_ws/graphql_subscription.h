#pragma once

// The handle of one live GraphQL subscription: whoever holds it keeps the
// subscription; letting a live one go ends it.
// Threads: moved, tested and destroyed on the connection's loop; the flag is atomic.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qarn {

class qarn_graphql_subscription {
public:
	// Called at most once, with the id.
	using unsubscribe_fn = std::function<void(int32_t)>;

	// Stands for no subscription.
	qarn_graphql_subscription() = default;
	qarn_graphql_subscription(unsubscribe_fn unsubscribe, int32_t id, std::shared_ptr<std::atomic<bool>> active);
	qarn_graphql_subscription(qarn_graphql_subscription &&other) noexcept;
	// The subscription held before is left live, its function dropped
	// uncalled.
	qarn_graphql_subscription &operator=(qarn_graphql_subscription &&other) noexcept;
	qarn_graphql_subscription(const qarn_graphql_subscription &) = delete;
	qarn_graphql_subscription &operator=(const qarn_graphql_subscription &) = delete;
	~qarn_graphql_subscription();

	bool is_active() const noexcept { return active_ && active_->load(); }
	int32_t get_id() const noexcept { return id_; }

private:
	unsubscribe_fn unsubscribe_;
	int32_t id_ = 0;
	std::shared_ptr<std::atomic<bool>> active_;
};

using qarn_graphql_subscription_handle = qarn_graphql_subscription;

} // namespace qarn
