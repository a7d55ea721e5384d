#include "vantrelapi/managers/vantrel_troubles_manager.h"

#include "corvo-state/session_service.h"
#include "vantrelapi/managers/call_service.h"

#include <fmt/printf.h>

namespace qarn {

using corvo_state::SessionServiceBase;

vantrel_troubles_manager::vantrel_troubles_manager(qarn_application *app,
						   std::shared_ptr<corvo_state::session_service> service,
						   std::shared_ptr<call_gate> gate)
	: app_(app), service_(std::move(service)), gate_(std::move(gate))
{
}

std::pair<std::vector<qarn_trouble_t>, ret_t> vantrel_troubles_manager::get_troubles()
{
	auto outcome = call_blocking<SessionServiceBase>(*app_, service_, &SessionServiceBase::GetTroubles,
							  corvo_state::GetTroublesRequest{},
							  call_deadline::after(gate_, TIMEOUT_MS));
	if (outcome.error) {
		log_sdk_error(fmt::sprintf("Failed to get troubles, error: %s", outcome.error->get_message()));
		return {{}, outcome.error};
	}
	std::vector<qarn_trouble_t> troubles;
	for (const auto &trouble : outcome.response.troubles()) {
		qarn_trouble_t line;
		line.name = trouble.name();
		line.performed = true;
		line.result = trouble.value();
		line.comment = trouble.comment();
		troubles.push_back(std::move(line));
	}
	return {std::move(troubles), {}};
}

} // namespace qarn
