// The configuration page ("/config.html"): every setting with its Runtime
// forms, but the log filters, which have their own page.

#include "qarn/config.h"
#include "qarn/config_mask.h"
#include "qarn/webserver_pages/config_forms.h"
#include "qarn/webserver_pages/page_set.h"
#include "util/json.h"

#include <json-c/linkhash.h>

namespace qarn {

ret_t page_set::config_html(const page_request &request)
{
	return send_page(request, "Player Configuration", [this](const page_settings &, std::string &out) {
		if (peers_.config == nullptr)
			return ret_t{};
		// Deep copies: the levels may change once the page is sent.
		json_ptr dump = json_make_object();
		json_object_object_add(dump.get(), "merged", peers_.config->get_level_json(config_level::MERGED).release());
		mask_config_credentials(dump.get());
		json_object *merged = json_get_object(dump.get(), "merged");
		json_ptr runtime = peers_.config->get_level_json(config_level::RUNTIME);
		if (merged == nullptr || !json_object_is_type(merged, json_type_object))
			return ret_t{};
		json_object_object_foreach(merged, name, value)
		{
			if (std::string_view(name).substr(0, 9) == "logfilter")
				continue;
			json_object *at_runtime = nullptr;
			if (runtime && json_object_object_get_ex(runtime.get(), name, &at_runtime) &&
			    json_object_is_type(at_runtime, json_type_null))
				at_runtime = nullptr;
			render_setting_forms(out, name, value, at_runtime);
		}
		return ret_t{};
	});
}

} // namespace qarn
