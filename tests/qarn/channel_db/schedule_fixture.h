#pragma once

// Schedule channels over the real collection registry, with a picker that
// records which collection each pick was handed, and optionally the
// catalogue back end on loopback over TLS (schedule_server.py).

#include "qarn/channel_db/channel_schedule.h"
#include "qarn/channel_db/collection_picker.h"
#include "qarn/request/request_modules.h"
#include "qarn/socket/ssl_context.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/channel_db/channel_fixture.h"
#include "tests/qarn/fake_auth.h"
#include "tests/support/socket_peers.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace qarn::test {

// Hands out the next position of the collection it is given, unless the
// collection is exhausted; remembers every pick.
class recording_picker final : public qarn_collection_picker {
public:
	struct pick_seen {
		std::string collection_id;
		uint32_t collection_hash = 0;
		uint32_t slot_hash = 0;
		int32_t position = 0;
		int32_t ondemand = 0;
	};

	qarn_track_choice pick_track_at(qarn_schedulable_source_interface &, qarn_source_type,
					const collection_pick &pick, qarn_scheduling_session &, time_point_ns,
					int32_t, play_mode_setting, qarn_timeline_entry &) override
	{
		const std::string id = pick.collection->get_id();
		asked.push_back(id);
		if (exhausted.contains(id))
			return {qarn_track_choice::NOT_FOUND, QARN_RET(FAIL_NO_TRACK_FOUND, "exhausted")};
		picks.push_back({id, pick.collection_hash, pick.slot_hash, pick.play_context->position,
				 pick.play_context->ondemand});
		++pick.play_context->position;
		return {qarn_track_choice::FOUND, {}};
	}
	ret_t pick_track_to_prefetch(qarn_schedulable_source_interface &, qarn_source_type, const std::string &,
				     qarn_collection_interface &collection, qarn_play_context &, qarn_prefetch_entry *,
				     int32_t *status, play_mode_setting, time_point_ns) override
	{
		prefetch_asked.push_back(collection.get_id());
		if (exhausted.contains(collection.get_id()))
			return QARN_RET(FAIL_NO_TRACK_FOUND, "exhausted");
		*status = std::max(*status, 5);
		return {};
	}

	std::set<std::string> exhausted;
	std::vector<std::string> asked;
	std::vector<pick_seen> picks;
	std::vector<std::string> prefetch_asked;
};

// Monday 2024-01-01 00:00:00 UTC.
constexpr time_point_ns MONDAY = 1704067200LL * NS_PER_SEC;
constexpr duration_ns HOUR = 3600 * NS_PER_SEC;

// One slot element of a Schedule reply.
inline nlohmann::json slot_json(const std::string &id, const std::string &rrule, const std::string &start,
				int64_t duration_ms, std::vector<std::string> collections,
				const std::string &updated = "2024-01-01T00:00:00Z")
{
	return {{"id", id},		{"rrule", rrule},		      {"start", start},
		{"duration", duration_ms}, {"updatedAt", updated}, {"collections", std::move(collections)}};
}

inline nlohmann::json schedule_data(const std::string &updated, nlohmann::json slots, const std::string &name = "Week")
{
	nlohmann::json schedule = {{"name", name}, {"slots", std::move(slots)}};
	if (!updated.empty())
		schedule["updatedAt"] = updated;
	return {{"schedule", schedule}};
}

class schedule_fixture : public channel_fixture {
protected:
	void SetUp() override
	{
		channel_fixture::SetUp();
		picker = std::make_shared<recording_picker>();
		store->set_collection_picker(picker);
	}

	qarn_module_table module_table() override
	{
		qarn_module_table table = channel_fixture::module_table();
		qarn_register(table, timezone_module_descriptor);
		register_request_modules(table);
		qarn_register(table, fake_auth_descriptor);
		return table;
	}

	// A channel outside the store (no fetch task runs).
	std::shared_ptr<qarn_channel_schedule> channel(const std::string &id = "sch")
	{
		return std::make_shared<qarn_channel_schedule>(app.get(), id);
	}

	// A registered collection holding tracks, as a complete fetch leaves it.
	void playable(const std::string &id, int tracks = 3, play_order_t order = play_order_t::shuffled)
	{
		std::vector<std::string> ids;
		for (int i = 0; i < tracks; ++i)
			ids.push_back(id + "-t" + std::to_string(i));
		auto c = fetched(id, ids);
		c->set_play_order(order);
		ASSERT_FALSE(collections->add_collection(c));
	}

	ret_t load(qarn_channel_schedule &ch, const nlohmann::json &data)
	{
		json_ptr converted = nlohmann_to_json_c(data);
		return ch.load_json(converted.get(), qarn_now());
	}

	qarn_track_choice pick_at(qarn_channel_schedule &ch, time_point_ns t, qarn_scheduling_session &session,
				  qarn_timeline_entry *entry_out = nullptr)
	{
		qarn_timeline_entry entry(radio_entry);
		qarn_track_choice choice = ch.calculate_track_to_play_at(session, t, 0, PLAY_MODE_AUTO, 0, entry);
		if (entry_out != nullptr)
			*entry_out = entry;
		return choice;
	}

	std::shared_ptr<recording_picker> picker;
};

} // namespace qarn::test
