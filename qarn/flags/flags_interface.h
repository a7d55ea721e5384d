#pragma once

// The feature flags module (id 39) as code that evaluates a flag reaches it.
// Application thread only.

#include "qarn/flags/flag.h"
#include "qarn/interfaces/module_id.h"
#include "qarn/module.h"

#include <memory>
#include <string>

namespace qarn {

class qarn_flags_client;

class qarn_flags_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_FLAGS;
	using qarn_module_instance::qarn_module_instance;

	// Takes the client over; qarn_init then keeps it instead of making one.
	virtual void set_flags_client(std::shared_ptr<qarn_flags_client> client) = 0;
	// The cached value, without any network access; the first evaluation of
	// a flag with a value marks it applied. Unset for an undeclared name.
	virtual qarn_flag_value do_evaluate_flag(const std::string &name) = 0;
};

template <typename T>
T qarn_flag<T>::evaluate(qarn_flags_interface &flags, T fallback) const
{
	const qarn_flag_value value = flags.do_evaluate_flag(name);
	if (!value)
		return fallback;
	const T *held = std::get_if<T>(&*value);
	return held != nullptr ? *held : fallback;
}

} // namespace qarn
