// The task manager's status: its JSON view and the HTML table of the local
// web interface's task page.

#include "qarn/util/promise.h"
#include "qarn/qarn_task_manager.h"
#include "qarn/socket/select.h"
#include "util/json.h"
#include "util/string.h"
#include "util/time.h"

#include <fmt/printf.h>

#include <ostream>
#include <sstream>

namespace qarn {
namespace {

// Whole milliseconds; the division drops the remainder, so a run of 1,999,999 ns shows as 1.
int64_t milliseconds(duration_ns d)
{
	return d / NS_PER_MS;
}

// The name comes escaped for an attribute value.
void write_form(std::ostream &out, const std::string &action, const std::string &name, const char *label)
{
	// The action is part of the id because a table row holds two forms for one task. The submit
	// button passes this id to the script, so it has to tell the two apart.
	const std::string id = action + "_" + name;
	out << "<form id='" << id << "'>"
	    << "<input type='hidden' name='action' value='" << action << "'>"
	    << "<input type='hidden' name='task_name' value='" << name << "'>"
	    // The form names itself: a task's name never enters the script.
	    << "<input type='submit' class='button small' value='" << label
	    << "' onclick='return AJAXPostCMD(this.form.id);'>"
	    << "</form>";
}

} // namespace

json_ptr qarn_task_manager::task_to_json(const qarn_task &task) const
{
	// One reading of the steady clock serves both relative times below, so they refer to the same
	// moment.
	const time_point_ns now = clock_.steady();
	json_ptr obj = json_make_object();
	json_add_string(obj.get(), "name", task.def.name);
	// The JSON tree takes over the reference it is given, hence release(); keeping it in the
	// json_ptr as well would free the object twice.
	json_object_object_add(obj.get(), "error", ret_to_json(task.last_result).release());
	// A last_run of 0 means the task has not run yet. Both fields then hold the text "never", so a
	// reader of seconds_since_last_run must accept a string as well as a number.
	if (task.last_run == 0) {
		json_add_cstr(obj.get(), "seconds_since_last_run", "never");
		json_add_cstr(obj.get(), "last_run", "never");
	} else {
		// Elapsed time is taken on the steady clock; to_wall is applied only for the printed date.
		json_add_double(obj.get(), "seconds_since_last_run", to_seconds(now - task.last_run));
		json_add_string(obj.get(), "last_run", format_time_utc(to_wall(task.last_run)));
	}
	json_object_object_add(obj.get(), "last_took_ms", json_object_new_int64(milliseconds(task.last_took)));
	json_object_object_add(obj.get(), "last_successful_took_ms",
			       json_object_new_int64(milliseconds(task.last_successful_took)));
	json_add_string(obj.get(), "next_run", format_time_utc(to_wall(task.next_run)));
	// Negative once the planned time has passed, for instance while a due task waits for its turn.
	json_add_double(obj.get(), "seconds_until_next_run", to_seconds(task.next_run - now));
	json_add_bool(obj.get(), "is_running", task.is_running());
	return obj;
}

json_ptr qarn_task_manager::get_json()
{
	json_ptr obj = json_make_object();
	json_add_string(obj.get(), "last_lap_time", format_time_utc(last_lap_time_));
	// The key is present either way; without a loop it holds the text "<null>" instead of an
	// object.
	if (loop_ != nullptr)
		json_object_object_add(obj.get(), "select", loop_->to_json().release());
	else
		json_add_cstr(obj.get(), "select", "<null>");
	json_ptr tasks{json_object_new_array()};
	for (const auto &[name, task] : tasks_)
		json_object_array_add(tasks.get(), task_to_json(*task).release());
	json_object_object_add(obj.get(), "tasks", tasks.release());
	return obj;
}

std::ostream &qarn_task_manager::tasks_to_html(std::ostream &out)
{
	out << "<table class='table task_table'><thead><tr><th>Name</th><th>Running</th><th>Promise</th>"
	       "<th>Error</th><th>Backoff</th><th>Last run</th><th>Next run</th><th></th></tr></thead><tbody>";
	// Text from a task or its results is escaped on its way into the page: html_attr for attribute
	// values, html_text for cell contents.
	for (const auto &[key, task] : tasks_) {
		// A task's name can hold a collection id from the back end.
		const std::string name = html_attr(task->def.name);
		out << "<tr class='" << (task->last_result ? "warning" : "") << "'>";
		out << "<td>" << html_text(task->def.name) << "</td>";
		out << "<td>" << (task->is_running() ? "YES" : "NO") << "</td>";
		out << "<td><pre>";
		// The tree is printed into a string first because it must be escaped before it reaches the
		// page. A task without a promise gets an empty cell.
		if (task->promise != nullptr) {
			std::ostringstream tree;
			task->promise->print(tree, 1);
			out << html_text(tree.str());
		}
		out << "</pre></td>";
		// The mark stands before the error text, so an ignored task that failed shows both.
		out << "<td>" << (task->ignored ? "IGNORED " : "");
		if (task->last_result)
			out << html_text(ret_to_string(task->last_result, false));
		out << "</td>";
		out << "<td>" << task->backoff << "</td>";
		if (task->last_run != 0)
			out << "<td>" << html_text(format_time_utc(to_wall(task->last_run))) << " took: "
			    << fmt::sprintf("%.3fs", to_seconds(task->last_took)) << "<br />"
			    << html_text(task->last_run_scheduled_by.to_string()) << "</td>";
		else
			out << "<td>never</td>";
		out << "<td>" << html_text(format_time_utc(to_wall(task->next_run))) << "<br />"
		    << html_text(task->scheduled_by.to_string()) << "</td>";
		out << "<td>";
		// Both forms need the attribute-escaped name, not task->def.name, since write_form writes
		// it between quotes as it is.
		write_form(out, "task", name, "run");
		write_form(out, "task_if_failed", name, "run_if_failed");
		out << "</td></tr>";
	}
	out << "</tbody></table>";
	return out;
}

} // namespace qarn
