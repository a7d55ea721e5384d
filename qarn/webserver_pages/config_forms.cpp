#include "qarn/webserver_pages/config_forms.h"

#include "qarn/config_mask.h"
#include "qarn/webserver_pages/page_html.h"
#include "util/string.h"

#include <json-c/linkhash.h>

namespace qarn {
namespace {

constexpr size_t MAX_KEY = 1023;

std::string input_group(const std::string &key, const char *extra, const std::string &value)
{
	return "<div class='input-group'><span class='input-group-label'>" + html_text(key) +
	       "</span><input type='text' class='input-group-field'" + extra + " name=\"value\" value=\"" +
	       html_attr(value) + "\"></div>";
}

// A read-only field: its label and text, no input.
std::string input_group_text(const std::string &key, const std::string &text)
{
	return "<div class='input-group'><span class='input-group-label'>" + html_text(key) +
	       "</span><span class='input-group-field'>" + html_text(text) + "</span></div>";
}

void render_field(std::string &out, const std::string &key, json_object *value)
{
	switch (json_object_get_type(value)) {
	case json_type_boolean:
		out += std::string("<label><input name='value' type='checkbox' ") +
		       (json_object_get_boolean(value) ? "checked='checked'" : "") + ">" + html_text(key) + "</label>";
		break;
	case json_type_double:
		out += input_group(key, " step=\"any\"", json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN));
		break;
	case json_type_int:
		out += input_group(key, "", json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN));
		break;
	default:
		out += input_group(key, "", json_object_get_string(value));
		break;
	}
}

// A value the view masked, whole or in part (the password of a proxy URL):
// saving its form would write the mask over the secret.
bool is_masked(json_object *value)
{
	return json_object_is_type(value, json_type_string) &&
	       std::string_view(json_object_get_string(value)).find(CONFIG_MASK) != std::string_view::npos;
}

void render_leaf(std::string &out, const std::string &key, json_object *merged, json_object *runtime)
{
	const std::string id = html_attr(key);
	// The form id reaches the script as a string literal inside the attribute.
	const std::string script_id = js_in_attr(key);
	if (is_masked(merged)) {
		out += "<div class='row'><div class='small-8 columns'>" +
		       input_group_text(key, json_object_get_string(merged)) +
		       "</div><div class='small-2 columns end'></div><div class='small-2 columns end'>";
	} else {
		out += "<div class='row'><div class='small-8 columns'><form id='" + id + "_set'>"
		       "<input type='hidden' name='action' value=\"set_runtime\"><input type='hidden' name='setting' value=\"" +
		       id + "\">";
		render_field(out, key, merged);
		out += "</form></div><div class='small-2 columns end'><input type='submit' class='button' value='Save' "
		       "onclick='return AJAXPostCMD(\"" + script_id + "_set\");'></div><div class='small-2 columns end'>";
	}
	if (runtime != nullptr)
		out += "<form id='" + id + "_clear'><input type='hidden' name='action' value=\"clear_runtime\">"
		       "<input type='hidden' name='setting' value=\"" + id + "\"><input type='submit' class='button' "
		       "value='Clear' onclick='return AJAXPostCMD(\"" + script_id + "_clear\");'></form>";
	out += "</div></div>";
}

} // namespace

void render_setting_forms(std::string &out, const std::string &key, json_object *merged, json_object *runtime)
{
	if (merged == nullptr || json_object_is_type(merged, json_type_array) || json_object_is_type(merged, json_type_null))
		return;
	if (!json_object_is_type(merged, json_type_object)) {
		render_leaf(out, key, merged, runtime);
		return;
	}
	json_object_object_foreach(merged, name, value)
	{
		std::string member = key + "." + name;
		if (member.size() > MAX_KEY)
			member.resize(MAX_KEY);
		json_object *runtime_member = nullptr;
		if (runtime != nullptr && json_object_is_type(runtime, json_type_object))
			json_object_object_get_ex(runtime, name, &runtime_member);
		render_setting_forms(out, member, value, runtime_member);
	}
}

} // namespace qarn
