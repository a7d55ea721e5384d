#pragma once

// The GraphQL documents of the playback service, each composed once from
// its operation and the fragments it spreads (the plan document for plans,
// the item fragment for items, the session document for the query Me).
// Threads: built on first use, constant afterwards, read from any thread.

#include <string>

namespace qarn {

struct playback_documents {
	// Control endpoint.
	std::string create_playback_client;
	std::string transfer_playback;
	// Playback endpoint.
	std::string me;
	std::string report_session_change;
	std::string report_playback_position;
	std::string report_volume;
	std::string report_playback_order;
	std::string report_playback;
	std::string report_client_info;
	std::string play_from;
	std::string prepare_to_play_from;
	std::string add_to_queue;
	std::string set_queue;
	std::string clear_queue;
	// Live connection.
	std::string session_change_updates;
	std::string playback_plan_updates;
	std::string paused_updates;
	std::string volume_updates;
	std::string transition_updates;
	std::string playback_position_updates;

	static const playback_documents &get();
};

} // namespace qarn
