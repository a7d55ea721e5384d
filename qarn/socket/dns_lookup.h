#pragma once

// Resolves one host and port on a loop without blocking it and keeps what it
// found, with when it started and ended, for diagnosis. While it runs it is
// listed among the loop's sockets. An object serves one lookup.

#include "qarn/socket/select.h"
#include "util/clock.h"
#include "util/ret_value.h"

#include <absl/functional/any_invocable.h>

#include <memory>
#include <string>

namespace qarn {

using dns_callback = absl::AnyInvocable<void(ret_t)>;

class qarn_dns_lookup final : public qarn_select_poll_interface,
			      public std::enable_shared_from_this<qarn_dns_lookup> {
public:
	enum state_t : int { IDLE = 0, RESOLVING = 1, RESOLVED = 2, FINISHED = 3 };

	explicit qarn_dns_lookup(qarn_select &loop);
	~qarn_dns_lookup() override;

	// IPv4 addresses only. A second lookup on the same object fails at once
	// with FAIL_UNAVAILABLE and changes nothing.
	void lookup(const std::string &host, const std::string &port, dns_callback cb);
	// The callback of a cancelled lookup is never called.
	void cancel();
	json_ptr to_json() override;
	state_t state() const noexcept { return state_; }

private:
	struct resolver_part;

	qarn_select &loop_;
	std::string host_;
	std::string port_;
	time_point_ns lookup_time_ = 0;
	time_point_ns resolved_time_ = 0;
	state_t state_ = IDLE;
	std::unique_ptr<resolver_part> resolver_;
};

} // namespace qarn
