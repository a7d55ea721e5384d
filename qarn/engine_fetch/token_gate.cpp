#include "qarn/engine_fetch/token_gate.h"

#include "qarn/interfaces/auth_interface.h"

namespace qarn {

bool track_token_gate::holds(time_point_ns now)
{
	if (auth_ == nullptr)
		return false;
	if (const std::optional<std::string> token = auth_->get_qarn_access_token(); token && !token->empty()) {
		first_wait_.reset();
		return false;
	}
	if (!first_wait_)
		first_wait_ = now;
	return now - *first_wait_ < patience_;
}

} // namespace qarn
