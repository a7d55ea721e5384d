/*
 * Tells whether a track request has to wait for the sign-in's token, timing the wait from the
 * first call that found none.
 */
#include "qarn/engine_fetch/token_gate.h"

#include "qarn/interfaces/auth_interface.h"

namespace qarn {

bool track_token_gate::holds(time_point_ns now)
{
	if (auth_ == nullptr)
		return false;
	if (const std::optional<std::string> token = auth_->get_qarn_access_token(); token && !token->empty()) {
		// Should the token go missing later, a new wait starts from zero.
		first_wait_.reset();
		return false;
	}
	if (!first_wait_)
		first_wait_ = now;
	switch (auth_->get_sign_in_state()) {
	case sign_in_state::failed:
		return false;
	case sign_in_state::awaited:
		return now - *first_wait_ < SIGN_IN_CEILING;
	case sign_in_state::unknown:
	case sign_in_state::signed_in:
		break;
	}
	return now - *first_wait_ < patience_;
}

} // namespace qarn
