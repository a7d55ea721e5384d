/*
 * Counts the slots each address holds under one mutex. A request that finds them all taken may
 * wait briefly if a ticket of the same address has announced its reply through sending(). The
 * ticket's destructor gives the slot back and wakes the waiters, each of which checks its own
 * address again.
 */
#include "qarn/webserver/address_slots.h"

#include <chrono>

namespace qarn {

qarn_address_slots::ticket::~ticket()
{
	if (owner_ != nullptr)
		owner_->give_back(address_, sending_);
}

void qarn_address_slots::ticket::sending()
{
	if (owner_ == nullptr || sending_)
		return;
	sending_ = true;
	owner_->start_sending(address_);
}

qarn_address_slots::ticket qarn_address_slots::take(const std::string &address)
{
	std::unique_lock lock(mutex_);
	// Entries stay while a slot is taken or waited for.
	counts &c = counts_[address];
	// With both of two slots taken and one of them sending, one further request waits and the next
	// is refused at once, since waiting is then no longer below sending.
	if (c.taken >= per_address_ && c.waiting < c.sending) {
		++c.waiting;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(handover_);
		(void)given_back_.wait_until(lock, deadline, [&] { return c.taken < per_address_; });
		--c.waiting;
	}
	if (c.taken >= per_address_)
		return {};
	++c.taken;
	return {this, address};
}

void qarn_address_slots::start_sending(const std::string &address)
{
	std::lock_guard lock(mutex_);
	++counts_[address].sending;
}

void qarn_address_slots::give_back(const std::string &address, bool sending)
{
	{
		std::lock_guard lock(mutex_);
		const auto it = counts_.find(address);
		if (it == counts_.end())
			return;
		counts &c = it->second;
		--c.taken;
		c.sending -= sending ? 1 : 0;
		if (c.taken == 0 && c.waiting == 0)
			counts_.erase(it);
	}
	// One condition variable serves all addresses, so waking a single waiter could pick one whose
	// address gained nothing.
	given_back_.notify_all();
}

} // namespace qarn
