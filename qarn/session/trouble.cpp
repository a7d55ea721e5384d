/*
 * Presents the error set's notification errors in two forms, a JSON list and an HTML page.
 * qarn_init looks up the neighbouring modules once and keeps borrowed pointers; each may be null,
 * so the readers test them before use. The list runs from get_troubles to troubles_to_json, and
 * the page from gather_facts to format_trouble_page. The two walk the errors separately, so a
 * change to which errors appear has to be made in both.
 */
#include "qarn/session/trouble.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/interfaces/auth_interface.h"
#include "qarn/interfaces/error_set_interface.h"
#include "qarn/interfaces/session_interface.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/port_unix.h"
#include "qarn/session/trouble_page.h"
#include "util/json.h"
#include "util/string.h"
#include "util/time.h"
#include "util/timezone.h"

#include <json-c/json_object.h>

namespace qarn {
namespace {

// The application is not needed yet, because the module looks up its neighbours later, in
// qarn_init.
[[nodiscard]] ret_t make_trouble(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_trouble>();
	return {};
}

} // namespace

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what lets register_session_modules refer to it.
const qarn_module_descriptor trouble_module_descriptor{"trouble", MODULE_TROUBLE, make_trouble};

qarn_trouble::qarn_trouble() : qarn_module_instance(MODULE_TROUBLE, "trouble") {}

// The page's handler joins the web server when that module exists.
ret_t qarn_trouble::qarn_init(qarn_application *app)
{
	// A neighbour that is not found leaves its pointer null and does not fail the start.
	session_ = app->find<qarn_session_interface>();
	errors_ = app->find<qarn_error_set_interface>();
	auth_ = app->find<qarn_auth_interface>();
	soundzone_ = app->find<qarn_soundzone_interface>();
	// The cast gives null both when there is no such module and when it does not implement the
	// interface.
	timezone_ = dynamic_cast<qarn_timezone_interface *>(app->get_module(MODULE_TIMEZONE));
	return {};
}

json_ptr qarn_trouble::get_json()
{
	std::vector<qarn_trouble_t> troubles;
	// Null stands for failure, whereas no troubles at all gives an empty array.
	if (get_troubles(troubles))
		return nullptr;
	return troubles_to_json(troubles);
}

// Appends to out without clearing it, so the caller passes an empty vector to get just the current
// troubles.
ret_t qarn_trouble::get_troubles(std::vector<qarn_trouble_t> &out)
{
	if (errors_ != nullptr)
		errors_->for_each_notification_error(
			[&out](int32_t, int32_t, const std::string &, const std::string &title, const qarn_error_t &error) {
				// Each error counts as performed, and its resolved flag becomes the result: a
				// resolved error is listed with result true.
				out.push_back({title, true, error.resolved, error.info});
			});
	// The unsupported version comes after the errors, as a trouble with result false.
	if (auth_ != nullptr && auth_->is_unsupported())
		out.push_back({"Unsupported version", true, false, "The app version is not supported anymore"});
	return {};
}

json_ptr qarn_trouble::troubles_to_json(const std::vector<qarn_trouble_t> &troubles)
{
	json_ptr out{json_object_new_array()};
	for (const qarn_trouble_t &trouble : troubles) {
		json_ptr line = json_make_object();
		json_add_string(line.get(), "name", trouble.name);
		json_add_bool(line.get(), "performed", trouble.performed);
		json_add_bool(line.get(), "result", trouble.result);
		if (trouble.performed)
			json_add_string(line.get(), "comment", trouble.comment);
		// The array takes over the reference, hence the release.
		json_object_array_add(out.get(), line.release());
	}
	return out;
}

std::string qarn_trouble::format_troubles_as_html_with_auto_reload(int64_t refresh_seconds,
								  std::string_view web_warning)
{
	trouble_page_facts facts = gather_facts();
	// Copied into the facts' own string, so the caller's view need only last for this call.
	facts.web_warning = web_warning;
	return format_trouble_page(facts, refresh_seconds);
}

trouble_page_facts qarn_trouble::gather_facts()
{
	trouble_page_facts facts;
	// Read once, so the local and the UTC time on the page show the same moment.
	facts.now = qarn_now();
	facts.clock_offset = get_clock_offset();
	if (timezone_ != nullptr) {
		facts.local_time = format_time_in_zone_ms(*timezone_, facts.now);
		facts.olson = timezone_->get_olson();
	}
	if (errors_ != nullptr)
		errors_->for_each_notification_error(
			[&facts](int32_t, int32_t, const std::string &, const std::string &title, const qarn_error_t &error) {
				// Unlike the list, the page keeps the time of the last check, which decides how
				// the row is coloured.
				facts.checks.push_back({title, error.last_checked, error.resolved, error.info});
			});

	auto &device = facts.device_facts;
	// The device id is shown as a MAC address only for this kind of login; otherwise the row is
	// left out.
	if (auth_ != nullptr && auth_->get_auth_type() == auth_type::hardware_vendor_device)
		device.emplace_back("MAC address", auth_->get_device_id());
	device.emplace_back("Label", soundzone_ != nullptr ? soundzone_->get_device_label() : std::string());
	device.emplace_back("Version", session_ != nullptr ? session_->get_corvo_build() : std::string());
	// Without an authentication module the answer is "Yes".
	device.emplace_back("Supported", auth_ != nullptr && auth_->is_unsupported() ? "No" : "Yes");
	if (session_ != nullptr) {
		const qarn_config &config = session_->get_config();
		disk_info disk;
		// A true result means the lookup failed. Both disk rows are then left out and the rest of
		// the page is still built.
		if (!get_disk_info(config.get_string("diskcache_dir", nullptr, "cache"), disk)) {
			device.emplace_back("Total disk space", format_byte_size(static_cast<int64_t>(disk.total_bytes)));
			device.emplace_back("Available disk space",
					    format_byte_size(static_cast<int64_t>(disk.available_bytes)));
		}
		// This is the setting as configured, which may include a password, so the facts should not
		// be logged or shown whole. proxy_section picks out the parts that may appear.
		facts.proxy_server = config.get_string("proxy_server", nullptr);
	}
	return facts;
}

} // namespace qarn
