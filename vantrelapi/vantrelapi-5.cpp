// VANTREL_API_87GHV3: version 5, pairing, options, logging and the library.

#include "vantrelapi/create_entry.h"
#include "vantrelapi/sub_tables.h"

namespace {

// The options' log callback, when they carry one, takes the place of the
// one given directly.
int32_t create_v5(const vantrel_config_v5_t &config, vantrel **out, vantrel_log_callback callback,
		  void *user_data, const vantrel_options *options)
{
	return qarn::create_entry(5, config, out, [&](const vantrel_config_v5_t &record) {
		qarn::host_config host = qarn::host_config_of(record);
		host.log_callback = callback;
		host.log_user_data = user_data;
		if (options != nullptr) {
			host.has_options = true;
			host.initially_paused = options->initially_paused;
			if (options->log_callback != nullptr) {
				host.log_callback = options->log_callback;
				host.log_user_data = options->log_user_data;
			}
		}
		return host;
	});
}

int32_t vantrel_create_v5(vantrel_config_v5_t config, vantrel **out)
{
	return create_v5(config, out, nullptr, nullptr, nullptr);
}

int32_t vantrel_create_with_log_callback(vantrel_config_v5_t config, vantrel **out, vantrel_log_callback callback,
					 void *user_data)
{
	return create_v5(config, out, callback, user_data, nullptr);
}

int32_t vantrel_create_with_options(vantrel_config_v5_t config, vantrel **out, const vantrel_options *options)
{
	return create_v5(config, out, nullptr, nullptr, options);
}

const vantrel_troubles_api_v2 *troubles_api_v5() { return &qarn::TROUBLES_API_V2; }
const vantrel_controls_api_v3 *controls_api_v5() { return &qarn::CONTROLS_API_V3; }
const vantrel_metadata_api_v2 *metadata_api_v5() { return &qarn::METADATA_API_V2; }
const vantrel_auth_api *auth_api_v5() { return &qarn::AUTH_API; }
const vantrel_options_api_v1 *options_api_v5() { return &qarn::OPTIONS_API_V1; }
const vantrel_library_api_v1 *library_api_v5() { return &qarn::LIBRARY_API_V1; }

} // namespace

extern "C" const vantrel_api_v5 VANTREL_API_87GHV3 = {
	{5, 0},
	vantrel_create_v5,
	qarn::free_context,
	qarn::get_version,
	qarn::is_running,
	qarn::request_exit,
	troubles_api_v5,
	controls_api_v5,
	metadata_api_v5,
	auth_api_v5,
	qarn::has_exited,
	vantrel_create_with_log_callback,
	options_api_v5,
	vantrel_create_with_options,
	library_api_v5,
};
