#include "qarn/collection_db/collection_fetch_queue.h"

#include "qarn/util/promise.h"
#include "util/thread_role.h"

#include <utility>

namespace qarn {

void collection_fetch_queue::enter(qarn_promise *parent, bool first, begin_fn begin)
{
	QARN_ASSERT_APPLICATION_THREAD();
	waiter w{new qarn_promise_child(parent, QARN_FFL), std::move(begin)};
	if (first)
		waiting_.push_front(std::move(w));
	else
		waiting_.push_back(std::move(w));
	begin_while_room();
}

void collection_fetch_queue::cancel_waiting(const ret_t &why)
{
	QARN_ASSERT_APPLICATION_THREAD();
	// Taken out first: completing a run may schedule the next, never
	// synchronously, but the queue is not walked while it changes.
	std::deque<waiter> cancelled;
	cancelled.swap(waiting_);
	for (waiter &w : cancelled)
		w.slot->resolve(why);
}

void collection_fetch_queue::begin_while_room()
{
	if (beginning_)
		return;
	beginning_ = true;
	while (!held_for_room_ && in_flight_ < IN_FLIGHT && !waiting_.empty()) {
		waiter w = std::move(waiting_.front());
		waiting_.pop_front();
		begin_one(std::move(w));
	}
	beginning_ = false;
}

void collection_fetch_queue::begin_one(waiter w)
{
	++in_flight_;
	++begun_;
	std::weak_ptr<collection_fetch_queue> weak = weak_from_this();
	auto *fetch = new qarn_promise_fnc_child(
		w.slot,
		[weak](qarn_promise *, ret_t result) {
			if (auto queue = weak.lock())
				queue->ended(result);
			return result;
		},
		QARN_FFL);
	qarn_promise *slot = w.slot;
	fetch->resolve(w.begin(fetch));
	slot->resolve({});
}

void collection_fetch_queue::ended(const ret_t &result)
{
	--in_flight_;
	// The next would meet the same full queue: each waiting fetch would be
	// refused in turn at once.
	if (ret_has_code(result, FAIL_REQUEST_QUEUE_FULL))
		held_for_room_ = true;
	begin_while_room();
}

void collection_fetch_queue::room_freed()
{
	QARN_ASSERT_APPLICATION_THREAD();
	held_for_room_ = false;
	begin_while_room();
}

} // namespace qarn
