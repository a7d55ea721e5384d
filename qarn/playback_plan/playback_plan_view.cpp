// The module's status view: thirteen keys, the playback token masked.

#include "qarn/playback_plan/playback_plan.h"

#include "qarn/playback_plan/plan_events.h"
#include "util/time.h"
#include "util/timezone.h"

namespace qarn {

namespace {

template <typename T> nlohmann::json optional_object(const std::optional<T> &value)
{
	return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

} // namespace

void to_json(nlohmann::json &out, const item_started_reply &reply)
{
	out = {{"item_id", reply.item_id}, {"reply_to", reply.reply_to}};
}

void to_json(nlohmann::json &out, const playback_position_reply &reply)
{
	out = {{"from_position", format_iso8601_duration(reply.from_position)},
	       {"to_position", format_iso8601_duration(reply.to_position)},
	       {"reply_to", reply.reply_to}};
}

void to_json(nlohmann::json &out, const volume_reply &reply)
{
	out = {{"target_volume", reply.target_volume}, {"reply_to", reply.reply_to}};
}

void to_json(nlohmann::json &out, const plan_reply_to_fields &fields)
{
	out = {{"report_session_changed", optional_json(fields.report_session_changed)},
	       {"report_item_started", optional_object(fields.report_item_started)},
	       {"query_me", optional_json(fields.query_me)},
	       {"report_playback_position", optional_object(fields.report_playback_position)},
	       {"report_paused", optional_json(fields.report_paused)},
	       {"report_resumed", optional_json(fields.report_resumed)},
	       {"report_volume", optional_object(fields.report_volume)}};
}

json_ptr qarn_playback_plan::get_json()
{
	static constexpr const char *SELECTOR_NAMES[] = {"qarn::qarn_future_provider_state::init",
							 "qarn::qarn_future_provider_state::active",
							 "qarn::qarn_future_provider_state::fallback"};
	nlohmann::json future = nullptr;
	if (peers_.timezone != nullptr)
		if (json_ptr view = future_.get_json(*peers_.timezone, nullptr)) {
			// A future whose text nlohmann cannot hold shows as null: the rest
			// of the view still shows.
			nlohmann::json read = json_c_to_nlohmann(view.get());
			if (!read.is_discarded())
				future = std::move(read);
		}
	nlohmann::json orders = nullptr;
	if (available_playback_orders_)
		orders = *available_playback_orders_;
	const nlohmann::json view = {
		{"enabled", enabled_},
		{"playback_token", to_masked_json(playback_token_)},
		{"client_id", optional_json(client_id_)},
		{"playback_session_id", playback_session_id_.value_or("")},
		{"reply_to", reply_to_.snapshot()},
		{"future", future},
		{"fetched_playback_plan", optional_object(fetched_playback_plan_)},
		{"vesk_state", vesk_connection_state_name(get_vesk_state())},
		{"playback_client", playback_client_ ? playback_client_->status_json() : nlohmann::json(nullptr)},
		{"future_provider_selector_state", SELECTOR_NAMES[selector_.index()]},
		{"available_playback_orders", orders},
		{"client_info", client_info_},
		{"started_item_ids", texts_json(started_item_ids_)},
	};
	return nlohmann_to_json_c(view);
}

} // namespace qarn
