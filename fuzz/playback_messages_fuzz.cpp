// Replies and live events of the playback service: whatever the service
// sends, each reader ends in a value or the JSON library's error, never
// another exception; and a message that reads writes a text that reads back
// to the same text; a plan's lengths are never negative or huge.

#include "fuzz/fuzz_target.h"
#include "qarn/playback_messages/playback_replies.h"
#include "qarn/playback_messages/wire_values.h"
#include "util/json.h"

#include "util/nlohmann_json.h"

namespace playback_messages_fuzz {

using json = nlohmann::json;

template <typename T>
void read_and_round_trip(const json &value)
{
	T first;
	try {
		first = value.get<T>();
	} catch (const json::exception &) {
		return;
	}
	const json written = first;
	try {
		const json again = written.get<T>();
		FUZZ_CHECK(again == written);
	} catch (const json::exception &) {
		FUZZ_CHECK(!"a written message reads back");
	}
}

// A plan that reads never carries a length the engine cannot start from.
void check_lengths(const json &value)
{
	qarn::playback_plan plan;
	try {
		plan = value.get<qarn::playback_plan>();
	} catch (const json::exception &) {
		return;
	}
	constexpr qarn::duration_ns most = qarn::wire::LENGTH_MAX_MS * 1000000;
	const auto in_range = [](qarn::duration_ns d) { return d >= 0 && d <= most; };
	for (const qarn::playback_item &item : plan.items)
		FUZZ_CHECK(in_range(std::visit([](const auto &p) { return p.duration; }, item.what)));
	if (plan.status)
		FUZZ_CHECK(in_range(plan.status->progress));
}

} // namespace playback_messages_fuzz

FUZZ_TARGET(playback_messages)
{
	using namespace playback_messages_fuzz;
	const json value = qarn::nlohmann_parse(data, false);
	if (value.is_discarded())
		return;
	read_and_round_trip<qarn::playback_item>(value);
	read_and_round_trip<qarn::playback_plan>(value);
	check_lengths(value);
	read_and_round_trip<qarn::playback_session>(value);
	read_and_round_trip<qarn::qarn_playback_client_response>(value);
	read_and_round_trip<qarn::play_from_response>(value);
	read_and_round_trip<qarn::clear_queue_response>(value);
	read_and_round_trip<qarn::transition_update_response>(value);
	read_and_round_trip<qarn::paused_update_response>(value);
	read_and_round_trip<qarn::volume_update_response>(value);
	read_and_round_trip<qarn::playback_position_update_response>(value);
	read_and_round_trip<qarn::fetched_playback_plan>(value);
	try {
		(void)value.get<qarn::session_updated_response>();
	} catch (const json::exception &) {
	}
}
