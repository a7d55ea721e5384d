#include "qarn/port_module.h"

#include "qarn/port_unix.h"

namespace qarn {
namespace {

[[nodiscard]] ret_t make_port(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_port>();
	return {};
}

} // namespace

const qarn_module_descriptor port_module_descriptor{"port", MODULE_PORT, make_port};

ret_t qarn_port::qarn_init(qarn_application *)
{
	install_segfault_handler();
	return {};
}

} // namespace qarn
