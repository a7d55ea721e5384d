#include "corvo-state/state_notifications.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"

#include <atomic>

using namespace qarn;

namespace corvo_state {

namespace {

std::atomic<uint64_t> next_subscription_id{0};

const std::pair<int32_t, const char *> state_type_names[] = {
	{STATE_TYPE_PLAYBACK, "STATE_TYPE_PLAYBACK"},
	{STATE_TYPE_QUEUE, "STATE_TYPE_QUEUE"},
	{STATE_TYPE_DATABASE, "STATE_TYPE_DATABASE"},
	{STATE_TYPE_SESSION, "STATE_TYPE_SESSION"},
};

// The count of a state's subscribers after one was added or removed.
void log_subscription_count(const char *what, StateType type, int32_t state, size_t count)
{
	QARN_LOG(LOG_CORVO_STATE, log_severity::DEBUG)
		.append_cstr(what)
		.append_kv({"type", state_type_name(type)})
		.append_cstr(" state: ")
		.append_kv({"state", state})
		.append_cstr(" count: ")
		.append_kv({"count", static_cast<int64_t>(count)});
}

} // namespace

const char *state_type_name(int32_t type) noexcept
{
	for (const auto &[value, name] : state_type_names)
		if (value == type)
			return name;
	return "STATE_TYPE_NONE";
}

void state_result::add(int32_t state)
{
	if (states_.empty())
		states_.insert(ALL_STATE);
	states_.insert(state);
}

ret_t state_notifications::subscribe(const std::vector<int32_t> &states, state_callback callback, uint64_t &id)
{
	id = next_subscription_id.fetch_add(1);
	auto shared = std::make_shared<const state_callback>(std::move(callback));
	std::lock_guard lock(mutex_);
	for (int32_t state : states) {
		auto &list = subscriptions_[state];
		list.push_back({id, shared});
		log_subscription_count("registered subscription, state type: ", type_, state, list.size());
	}
	return {};
}

ret_t state_notifications::cancel_subscription(uint64_t id)
{
	bool removed = false;
	std::lock_guard lock(mutex_);
	for (auto &[state, list] : subscriptions_) {
		for (auto it = list.begin(); it != list.end();) {
			if (it->id != id) {
				++it;
				continue;
			}
			it = list.erase(it);
			removed = true;
			log_subscription_count("canceled subscription, state type: ", type_, state, list.size());
		}
	}
	if (!removed)
		return QARN_RET(FAIL_NOT_FOUND, "subscription with id %d not found", static_cast<int64_t>(id));
	return {};
}

void state_notifications::notify(const state_result &record)
{
	if (record.empty())
		return;
	std::vector<std::shared_ptr<const state_callback>> due;
	{
		std::lock_guard lock(mutex_);
		for (const auto &[state, list] : subscriptions_) {
			if (!record.states().contains(state))
				continue;
			for (const auto &entry : list)
				due.push_back(entry.callback);
		}
	}
	const google::protobuf::Message *message = record.get();
	for (const auto &callback : due)
		(*callback)(message);
}

} // namespace corvo_state
