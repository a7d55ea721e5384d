#pragma once

// How many requests each client address has in progress, so that one
// address cannot take every server thread. Any server thread; one mutex
// guards the counts, held only to count.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace qarn {

class qarn_address_slots {
public:
	// Holds one of its address's slots until destroyed.
	class ticket {
	public:
		ticket() = default;
		ticket(qarn_address_slots *owner, std::string address) : owner_(owner), address_(std::move(address)) {}
		ticket(ticket &&other) noexcept : owner_(other.owner_), address_(std::move(other.address_))
		{
			other.owner_ = nullptr;
		}
		ticket &operator=(ticket &&) = delete;
		~ticket();

		explicit operator bool() const noexcept { return owner_ != nullptr; }

	private:
		qarn_address_slots *owner_ = nullptr;
		std::string address_;
	};

	explicit qarn_address_slots(size_t per_address) : per_address_(per_address) {}

	// An empty ticket when the address holds every slot it may.
	ticket take(const std::string &address);

private:
	void give_back(const std::string &address);

	const size_t per_address_;
	std::mutex mutex_;
	std::map<std::string, size_t> counts_;
};

} // namespace qarn
