#pragma once

// The GraphQL fragments in which every operation of the playback service
// asks for items, plans and sessions, composed once: the item fragment
// alone, the plan document (item, plan), and the session document (item,
// plan, settings, session; its user declares $replyTo).
// Threads: built on first use, constant afterwards, read from any thread.

#include <string>

namespace qarn {

struct playback_fragment_texts {
	std::string item;
	std::string plan;
	std::string session;

	static const playback_fragment_texts &get();
};

} // namespace qarn
