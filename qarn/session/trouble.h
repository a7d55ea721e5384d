#pragma once

// Threads: application thread only.
// Locks: none of its own; it reads the error set's records on their writer's thread.

#include "qarn/interfaces/trouble_interface.h"
#include "qarn/module.h"

#include <string>
#include <vector>

namespace qarn {

class qarn_auth_interface;
class qarn_error_set_interface;
class qarn_session_interface;
class qarn_soundzone_interface;
class qarn_timezone_interface;
struct trouble_page_facts;

// Module "trouble" (id 31): the notification errors as the host's troubles
// list and as the troubleshooting page of the local web interface.
class qarn_trouble final : public qarn_module_instance, public qarn_trouble_interface {
public:
	qarn_trouble();

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	// The troubles list; null should it fail.
	json_ptr get_json() override;

	[[nodiscard]] ret_t get_troubles(std::vector<qarn_trouble_t> &out) override;
	json_ptr troubles_to_json(const std::vector<qarn_trouble_t> &troubles) override;
	std::string format_troubles_as_html_with_auto_reload(int64_t refresh_seconds,
							    std::string_view web_warning) override;
	// The page as the web server serves it at "/trouble.html" while it has
	// nothing to warn of: no refresh.
	std::string format_troubles_as_html() { return format_troubles_as_html_with_auto_reload(0, {}); }

private:
	trouble_page_facts gather_facts();

	qarn_session_interface *session_ = nullptr;
	qarn_error_set_interface *errors_ = nullptr;
	qarn_auth_interface *auth_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;
	qarn_timezone_interface *timezone_ = nullptr;
};

extern const qarn_module_descriptor trouble_module_descriptor;

} // namespace qarn
