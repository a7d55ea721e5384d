#pragma once

// The web requests relayed over the push channel while they are served: a
// few at a time, each holding its place from the view's start until its
// reply's Message has its Ack or is given up, so that the replies held in
// memory for their Acks are a few however many requests the service sends
// at once; the rest wait their turn in order, within a bound of their own
// bytes, and past it the caller answers them busy.
// Threads: application loop only; a place given back starts the next
// request in a job of its own, never inside whoever gave it back.

#include <absl/functional/any_invocable.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace qarn {

class qarn_select;

class relay_gate {
public:
	// Each serving request may hold a reply of up to the largest a reply
	// may be (256 KiB as sent), built into a JSON tree several times that.
	static constexpr size_t MAX_SERVING = 4;
	// The requests waiting their turn, by their path, query and reply
	// channel: a page's request is some tens of bytes, so thousands wait,
	// and of the longest a request may be (64 KiB of query) a few.
	static constexpr size_t MAX_WAITING_BYTES = 256 * 1024;
	// What a waiting request costs beyond its text.
	static constexpr size_t WAITING_OVERHEAD = 256;

	struct state;

	// A serving request's place: given back when it is destroyed, with the
	// reply it held (moved into the completion of the reply's Message, it
	// goes with that request however it ends).
	class place {
	public:
		place() noexcept = default;
		place(place &&other) noexcept
			: state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0))
		{
		}
		place &operator=(place &&other) noexcept;
		place(const place &) = delete;
		place &operator=(const place &) = delete;
		~place();

		// The request's reply is held now: its bytes as sent.
		void hold_reply(size_t bytes) noexcept;

	private:
		friend class relay_gate;
		explicit place(std::weak_ptr<state> gate) noexcept : state_(std::move(gate)) {}
		void give_back() noexcept;

		std::weak_ptr<state> state_;
		size_t bytes_ = 0;
	};

	using start_fn = absl::AnyInvocable<void(place)>;

	relay_gate();

	// Where the requests that waited are started.
	void attach(qarn_select *loop) noexcept;
	// Runs start with a place now while one is free, else keeps it for its
	// turn (bytes: what the request holds); false when it does not fit the
	// queue, and start is dropped.
	[[nodiscard]] bool admit(size_t bytes, start_fn start);

	size_t serving() const noexcept;
	size_t waiting() const noexcept;
	// The bytes of the replies the serving requests hold now, and the most
	// they held at once since the start, with the most requests served at once.
	size_t reply_bytes() const noexcept;
	size_t peak_reply_bytes() const noexcept;
	size_t peak_serving() const noexcept;

private:
	std::shared_ptr<state> state_;
};

} // namespace qarn
