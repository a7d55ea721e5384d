// The log module's status view and the filter table of the web interface.

#include "qarn/config.h"
#include "qarn/log/basic_log_ctx.h"
#include "qarn/log/log_filter.h"
#include "qarn/log_handlers/log_module.h"

#include <json-c/json_object.h>

#include <ostream>

namespace qarn {
namespace {

constexpr const char *severity_keys[LOG_SEVERITY_COUNT] = {"debug", "info", "notice", "warn", "err"};

json_ptr masks_to_json(const std::array<uint64_t, LOG_SEVERITY_COUNT> &masks)
{
	json_ptr out{json_object_new_object()};
	for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
		json_object_object_add(out.get(), severity_keys[s], tag_mask_to_json(masks[s]).release());
	return out;
}

const char *selected_if(const std::string &value, const char *severity)
{
	return value == severity ? "selected" : "";
}

} // namespace

json_ptr qarn_log_module::get_json()
{
	std::array<uint64_t, LOG_SEVERITY_COUNT> published{};
	for (size_t s = 0; s < LOG_SEVERITY_COUNT; ++s)
		published[s] = global_log_state.enabled_tags[s].load(std::memory_order_relaxed);

	json_ptr out{json_object_new_object()};
	json_object_object_add(out.get(), "log_filter", masks_to_json(published).release());

	// Handlers come and go on the application thread, which also asks for
	// this view, so the copied list stays valid while the handlers are asked.
	std::vector<qarn_log_handler_interface *> current;
	{
		const std::lock_guard lock(mutex);
		current = handlers;
	}
	json_ptr list{json_object_new_object()};
	for (qarn_log_handler_interface *handler : current) {
		json_object *entry = json_object_new_object();
		json_object_object_add(entry, "info", handler->get_status().release());
		json_object_object_add(entry, "enabled", masks_to_json(handler->enabled_masks()).release());
		json_object_object_add(list.get(), handler->get_name(), entry);
	}
	json_object_object_add(out.get(), "log_handlers", list.release());
	json_object_object_add(out.get(), "initialized", json_object_new_boolean(initialized.load()));
	json_object_object_add(out.get(), "thread_running", json_object_new_boolean(thread_running.load()));
	json_object_object_add(out.get(), "default_logger_dropped",
			       json_object_new_int64(static_cast<int64_t>(basic_log_ctx::instance().get_dropped_count())));
	return out;
}

void qarn_log_module::get_logfilter_html(std::ostream &out)
{
	std::vector<std::string> names;
	{
		const std::lock_guard lock(mutex);
		for (qarn_log_handler_interface *handler : handlers)
			names.emplace_back(handler->get_name());
	}
	qarn_config *cfg = config();
	out << "<table class='table'><thead><tr>" << "<th>Name</th>";
	for (const std::string &name : names)
		out << "<th>" << name << "</th>";
	out << "</tr></thead><tbody>";

	for (const auto &[tag, tag_name] : log_tags().entries) {
		out << "<tr><td>" << tag_name << "</td>";
		for (const std::string &name : names) {
			const std::string value =
				cfg != nullptr ? cfg->get_string("logfilter", name.c_str(), tag_name.c_str(), nullptr) : "";
			const std::string form = "log_type_" + name + "_" + tag_name;
			out << "<td><form id='" << form << "'>"
			    << "<input type='hidden' name='action' value='set_log'>"
			    << "<input type='hidden' name='log_name' value='" << tag_name << "'>"
			    << "<input type='hidden' name='handler' value='" << name << "'>"
			    << "<select name='severity' onchange='return AJAXPostCMD(\"" << form << "\");'>"
			    << "<option value='noseverity'>No severity</option>"
			    << "<option value='debug' " << selected_if(value, "debug") << ">Debug</option> "
			    << "<option value='info' style='text-color:green;' " << selected_if(value, "info")
			    << ">Info</option>"
			    << "<option value='notice' style='text-color:yellow;' " << selected_if(value, "notice")
			    << ">Notice</option>"
			    << "<option value='warn' style='text-color:orange;' " << selected_if(value, "warn")
			    << ">Warn</option>"
			    << "<option value='err' style='text-color:red;' " << selected_if(value, "err")
			    << ">Error</option>"
			    << "</select>" << "</form></td>\n";
			out.flush();
		}
		out << "</tr>";
	}
	out << "</tbody></table>";
}

} // namespace qarn
