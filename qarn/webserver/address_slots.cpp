#include "qarn/webserver/address_slots.h"

namespace qarn {

qarn_address_slots::ticket::~ticket()
{
	if (owner_ != nullptr)
		owner_->give_back(address_);
}

qarn_address_slots::ticket qarn_address_slots::take(const std::string &address)
{
	std::lock_guard lock(mutex_);
	size_t &count = counts_[address];
	if (count >= per_address_)
		return {};
	++count;
	return {this, address};
}

void qarn_address_slots::give_back(const std::string &address)
{
	std::lock_guard lock(mutex_);
	const auto it = counts_.find(address);
	if (it == counts_.end())
		return;
	if (--it->second == 0)
		counts_.erase(it);
}

} // namespace qarn
