#pragma once

// Schedule channels over the real collection registry and track database,
// picking through the picks every source shares, and optionally the
// catalogue API of the loopback back end over TLS.

#include "qarn/channel_db/channel_schedule.h"
#include "qarn/request/request_modules.h"
#include "qarn/socket/ssl_context.h"
#include "qarn/timeline/scheduling_session.h"
#include "qarn/timeline/timezone_module.h"
#include "tests/qarn/channel_db/channel_fixture.h"
#include "tests/qarn/fake_auth.h"
#include "tests/support/socket_peers.h"

#include "util/nlohmann_json.h"

#include <fstream>
#include <string>
#include <vector>

namespace qarn::test {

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

// The slots as a list of their own: a braced single slot would be copied as
// the slot itself by one compiler and wrapped in an array by another.
inline nlohmann::json schedule_data(const std::string &updated, std::vector<nlohmann::json> slots,
				    const std::string &name = "Week")
{
	nlohmann::json schedule = {{"name", name}, {"slots", nlohmann::json(std::move(slots))}};
	if (!updated.empty())
		schedule["updatedAt"] = updated;
	return {{"schedule", schedule}};
}

class schedule_fixture : public channel_fixture {
protected:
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
		return std::make_shared<qarn_channel_schedule>(store->get_peers(), id);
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

	// A scheduling pass as the scheduler opens one: the configuration's
	// shuffle weights over the track database.
	qarn_scheduling_session pass()
	{
		qarn_scheduling_session session;
		session.shuffle_settings = qarn_shuffle_settings(app->get_config(), tracks, nullptr);
		session.linear = {app.get(), tracks, nullptr};
		return session;
	}

	// The track database's records of the collection's tracks, valid until
	// the database stores another track.
	std::vector<qarn_track *> tracks_of(const std::string &collection_id)
	{
		std::vector<qarn_track *> out;
		auto c = collections->get_collection(collection_id);
		EXPECT_TRUE(c) << collection_id;
		for (int32_t i = 0; c && i < c->get_num_tracks(); ++i) {
			const collection_entry *e = nullptr;
			EXPECT_FALSE(c->get_track_entry(i, &e));
			if (e != nullptr)
				out.push_back(&track(std::string(e->track_id.view())));
		}
		return out;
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
};

} // namespace qarn::test
