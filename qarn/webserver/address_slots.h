#pragma once

// How many requests each client address has in progress, so that one
// address cannot take every server thread. Any server thread and any
// replying thread; one mutex guards the counts, held only to count and to
// wait for a slot handed over.

#include "util/clock.h"

#include <condition_variable>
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
		ticket(ticket &&other) noexcept
			: owner_(other.owner_), address_(std::move(other.address_)), sending_(other.sending_)
		{
			other.owner_ = nullptr;
		}
		ticket &operator=(ticket &&) = delete;
		~ticket();

		explicit operator bool() const noexcept { return owner_ != nullptr; }
		// The request's reply goes out from now on: its browser may send the
		// next request the moment the reply reached it, before the writing
		// thread has let the slot go, and that request waits for it.
		void sending();

	private:
		qarn_address_slots *owner_ = nullptr;
		std::string address_;
		bool sending_ = false;
	};

	// A request that finds its address's slots taken waits up to handover
	// for one whose reply goes out, one request for each such slot.
	qarn_address_slots(size_t per_address, duration_ns handover) : per_address_(per_address), handover_(handover)
	{
	}

	// An empty ticket when the address holds every slot it may.
	ticket take(const std::string &address);

private:
	struct counts {
		size_t taken = 0;
		size_t sending = 0;
		size_t waiting = 0;
	};

	void start_sending(const std::string &address);
	void give_back(const std::string &address, bool sending);

	const size_t per_address_;
	const duration_ns handover_;
	std::mutex mutex_;
	std::condition_variable given_back_;
	std::map<std::string, counts> counts_;
};

} // namespace qarn
