// The relayed web requests being served, and those waiting their turn.

#include "qarn/pusher_client/pusher_relay.h"

#include "qarn/log/log.h"
#include "qarn/socket/select.h"
#include "util/thread_role.h"

#include <algorithm>

namespace qarn {

struct relay_gate::state {
	struct waiting_request {
		size_t bytes;
		start_fn start;
	};

	qarn_select *loop = nullptr;
	size_t serving = 0;
	size_t reply_bytes = 0;
	size_t peak_serving = 0;
	size_t peak_reply_bytes = 0;
	std::deque<waiting_request> waiting;
	size_t waiting_bytes = 0;
	// A job that starts the waiting requests is on the loop.
	bool start_posted = false;
};

namespace {

void start(const std::shared_ptr<relay_gate::state> &gate, relay_gate::start_fn &begin,
	   relay_gate::place place)
{
	++gate->serving;
	gate->peak_serving = std::max(gate->peak_serving, gate->serving);
	begin(std::move(place));
}

} // namespace

relay_gate::place &relay_gate::place::operator=(place &&other) noexcept
{
	if (this != &other) {
		give_back();
		state_ = std::move(other.state_);
		bytes_ = std::exchange(other.bytes_, 0);
	}
	return *this;
}

relay_gate::place::~place()
{
	give_back();
}

void relay_gate::place::hold_reply(size_t bytes) noexcept
{
	std::shared_ptr<state> gate = state_.lock();
	if (!gate)
		return;
	gate->reply_bytes = gate->reply_bytes - bytes_ + bytes;
	bytes_ = bytes;
	gate->peak_reply_bytes = std::max(gate->peak_reply_bytes, gate->reply_bytes);
}

void relay_gate::place::give_back() noexcept
{
	std::shared_ptr<state> gate = std::exchange(state_, {}).lock();
	if (!gate)
		return;
	--gate->serving;
	gate->reply_bytes -= std::exchange(bytes_, 0);
	if (gate->waiting.empty() || gate->start_posted || gate->loop == nullptr)
		return;
	// A place goes back wherever its request ends (inside the queue of
	// requests to send, as it is cleared): the next starts on the loop.
	const std::weak_ptr<state> weak = gate;
	ret_t posted = gate->loop->post(
		[weak] {
			std::shared_ptr<state> now = weak.lock();
			if (!now)
				return;
			now->start_posted = false;
			while (now->serving < MAX_SERVING && !now->waiting.empty()) {
				state::waiting_request next = std::move(now->waiting.front());
				now->waiting.pop_front();
				now->waiting_bytes -= next.bytes;
				start(now, next.start, place(now));
			}
		},
		QARN_FFL);
	gate->start_posted = !posted;
	QARN_LOG_FAILURE(posted, LOG_PUSHER_HANDLERS, log_severity::ERROR);
}

relay_gate::relay_gate() : state_(std::make_shared<state>()) {}

void relay_gate::attach(qarn_select *loop) noexcept
{
	state_->loop = loop;
}

bool relay_gate::admit(size_t bytes, start_fn begin)
{
	QARN_ASSERT_THREAD(thread_role::APPLICATION);
	// None jumps the queue while others wait for their turn.
	if (state_->serving < MAX_SERVING && state_->waiting.empty()) {
		start(state_, begin, place(state_));
		return true;
	}
	const size_t cost = bytes + WAITING_OVERHEAD;
	if (state_->waiting_bytes + cost > MAX_WAITING_BYTES)
		return false;
	state_->waiting_bytes += cost;
	state_->waiting.push_back({cost, std::move(begin)});
	return true;
}

size_t relay_gate::serving() const noexcept
{
	return state_->serving;
}

size_t relay_gate::waiting() const noexcept
{
	return state_->waiting.size();
}

size_t relay_gate::reply_bytes() const noexcept
{
	return state_->reply_bytes;
}

size_t relay_gate::peak_reply_bytes() const noexcept
{
	return state_->peak_reply_bytes;
}

size_t relay_gate::peak_serving() const noexcept
{
	return state_->peak_serving;
}

} // namespace qarn
