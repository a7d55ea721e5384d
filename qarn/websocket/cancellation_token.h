#pragma once

// The liveness of an object for the callbacks it hands out: the owner holds
// the only strong reference, each callback a weak one and does nothing once
// it has expired.
// Threads: made, checked and released on the owner's loop; no locks.

#include "qarn/socket/select.h"
#include "util/ffl.h"

#include <memory>

namespace qarn {

class qarn_cancellation_token_source {
public:
	static std::shared_ptr<qarn_cancellation_token_source> create()
	{
		return std::make_shared<qarn_cancellation_token_source>();
	}
};

using qarn_cancellation_token = std::weak_ptr<qarn_cancellation_token_source>;

// Frees object on a later turn of the loop, so an object whose callback is
// still running when its owner lets go is not freed under it. On a disposed
// loop it is freed at once.
template <class T>
void drop_on_loop(qarn_select &loop, std::unique_ptr<T> object, qarn_ffl ffl)
{
	if (object)
		(void)loop.post([dropped = std::move(object)]() mutable { dropped.reset(); }, ffl);
}

} // namespace qarn
