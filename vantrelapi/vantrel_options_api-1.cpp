// The options sub-table: the host builds its creation options with it.

#include "vantrelapi/sub_tables.h"

namespace {

// Allocates, fills and frees the options record: a new one is unpaused with no callback, and the
// setters return 0, or -1 for a null record.
vantrel_options *vantrel_options_new() { return new vantrel_options{false, nullptr, nullptr}; }

// Null is accepted, as delete ignores it.
void vantrel_options_delete(vantrel_options *options) { delete options; }

int32_t vantrel_options_set_initially_paused(vantrel_options *options, bool paused)
{
	if (options == nullptr)
		return -1;
	options->initially_paused = paused;
	return 0;
}

int32_t vantrel_options_set_log_callback(vantrel_options *options, vantrel_log_callback callback, void *user_data)
{
	if (options == nullptr)
		return -1;
	// Only the pointers are stored; user_data stays the host's to keep alive.
	options->log_callback = callback;
	options->log_user_data = user_data;
	return 0;
}

} // namespace

namespace qarn {

const vantrel_options_api_v1 OPTIONS_API_V1 = {
	1,
	vantrel_options_new,
	vantrel_options_delete,
	vantrel_options_set_initially_paused,
	vantrel_options_set_log_callback,
};

} // namespace qarn
