#pragma once

// Threads: application thread only.
// Locks: none; every list and page is built afresh from the records.

#include "qarn/interfaces/module_id.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// One troubleshooting line.
struct qarn_trouble_t {
	// The title of the check.
	std::string name;
	// The check has a result.
	bool performed = false;
	// true: OK; false: trouble.
	bool result = false;
	// Detail; empty when there is none.
	std::string comment;
};

// The troubles module, "trouble" (id 31): the device's health checks as a
// list for the host and as the troubleshooting page.
class qarn_trouble_interface {
public:
	static constexpr module_id module_slot = MODULE_TROUBLE;
	virtual ~qarn_trouble_interface() = default;

	// Appends one line per notification error, then "Unsupported version"
	// when the back end declared this player unsupported.
	[[nodiscard]] virtual ret_t get_troubles(std::vector<qarn_trouble_t> &out) = 0;
	// One object per line: "name", "performed", "result" and, for a
	// performed check, "comment".
	virtual json_ptr troubles_to_json(const std::vector<qarn_trouble_t> &troubles) = 0;
	// The page "Troubleshooting"; refresh_seconds above 0 makes the browser
	// reload it that often. A warning of the web server's that the module
	// cannot see (its access code being guessed) stands above the checks
	// unless empty.
	virtual std::string format_troubles_as_html_with_auto_reload(int64_t refresh_seconds,
								    std::string_view web_warning) = 0;
};

} // namespace qarn
