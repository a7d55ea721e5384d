#include "corvo-state/service.h"

namespace asyncapi2 {

namespace {
// What every token points at; never read.
int lifetime_anchor = 0;
} // namespace

lifetime on_cancel(std::function<void()> fn)
{
	return lifetime(&lifetime_anchor, [fn = std::move(fn)](void *) {
		if (fn)
			fn();
	});
}

lifetime empty_lifetime()
{
	return lifetime(&lifetime_anchor, [](void *) {});
}

} // namespace asyncapi2
