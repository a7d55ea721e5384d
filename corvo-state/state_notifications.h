#pragma once

// The subscribers of one state service, by state number, and the change
// records a service hands them.
// Threads: any; one mutex guards the registry, and notify calls the
// subscribers after it has let go of it, so a callback may cancel.

#include "util/ret_value.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvo_state {

enum StateType : int32_t {
	STATE_TYPE_PLAYBACK = 1,
	STATE_TYPE_QUEUE = 2,
	STATE_TYPE_DATABASE = 3,
	STATE_TYPE_SESSION = 4,
};

// "STATE_TYPE_NONE" for a value that names no type.
const char *state_type_name(int32_t type) noexcept;

// The states that one change (or one snapshot) carries, with the service's
// subscribe response that carries them. A record that holds any state also
// holds the service's ALL state.
class state_result {
public:
	static constexpr int32_t ALL_STATE = 1;

	virtual ~state_result() = default;
	virtual const google::protobuf::Message *get() const = 0;

	void add(int32_t state);
	const std::set<int32_t> &states() const noexcept { return states_; }
	bool empty() const noexcept { return states_.empty(); }

private:
	std::set<int32_t> states_;
};

template <class Response>
class typed_state_result : public state_result {
public:
	const google::protobuf::Message *get() const override { return &response_; }
	Response &response() noexcept { return response_; }

private:
	Response response_;
};

using state_callback = std::function<void(const google::protobuf::Message *)>;

class state_notifications {
public:
	explicit state_notifications(StateType type) : type_(type) {}

	// Registers callback under each state of the list (repeats included) and
	// gives out the call's id, taken from one counter for the library.
	[[nodiscard]] qarn::ret_t subscribe(const std::vector<int32_t> &states, state_callback callback, uint64_t &id);
	// FAIL_NOT_FOUND when no entry has the id.
	[[nodiscard]] qarn::ret_t cancel_subscription(uint64_t id);
	// Each subscriber of each state of the record, in ascending state order,
	// once per subscribed state.
	void notify(const state_result &record);

private:
	struct subscription {
		uint64_t id;
		std::shared_ptr<const state_callback> callback;
	};

	const StateType type_;
	std::mutex mutex_;
	std::map<int32_t, std::vector<subscription>> subscriptions_;
};

} // namespace corvo_state
