/*
 * Supplies the default hooks of a module and keeps the descriptor table, in which a descriptor's
 * id is its index. The table starts as MODULE_COUNT null slots; registering fills a slot and
 * unregistering empties it, so a null slot means that no module of that id is known.
 */
#include "qarn/module.h"

#include "qarn/log/log.h"
#include "util/panic.h"

#include <fmt/printf.h>

namespace qarn {

ret_t qarn_module_instance::qarn_init(qarn_application *)
{
	return {};
}

ret_t qarn_module_instance::qarn_post_init(qarn_application *)
{
	return {};
}

ret_t qarn_module_instance::qarn_shutdown(qarn_application *)
{
	return {};
}

ret_t qarn_module_instance::qarn_event_handler(qarn_application *, const qarn_event &)
{
	return {};
}

ret_t qarn_module_instance::qarn_reset(qarn_application *)
{
	return {};
}

ret_t qarn_module_instance::pack_data(google::protobuf::Any *)
{
	return {};
}

ret_t qarn_module_instance::unpack_data(const google::protobuf::Any &)
{
	return {};
}

json_ptr qarn_module_instance::get_json()
{
	return nullptr;
}

bool qarn_module_instance::is_finished()
{
	return true;
}

qarn_module_table make_module_table()
{
	return qarn_module_table(MODULE_COUNT, nullptr);
}

void qarn_register(qarn_module_table &table, const qarn_module_descriptor &descriptor)
{
	const char *name = descriptor.name != nullptr ? descriptor.name : "<null>";
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("Registering/new-ing module: ")
		.append_kv({"name", name});
	// The checked access throws std::out_of_range for an id outside the table, so the unchecked
	// write below is reached with a valid index.
	if (table.at(descriptor.id) != nullptr)
		qarn_panic(QARN_FFL, fmt::sprintf("Module %s already registered.", name));
	// The table keeps the address, so the descriptor must outlive it.
	table[descriptor.id] = &descriptor;
}

void qarn_unregister(qarn_module_table &table, const qarn_module_descriptor &descriptor)
{
	QARN_LOG(LOG_MODULE, log_severity::DEBUG)
		.append_cstr("Unregister module: ")
		.append_kv({"name", descriptor.name != nullptr ? descriptor.name : "<null>"});
	table.at(descriptor.id) = nullptr;
}

} // namespace qarn
