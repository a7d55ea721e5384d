#pragma once

// Feature flags as the code declares them: a static qarn_flag<bool> names a
// flag, and the flags module keeps its value, fetched from the back end.
// Threads: declarations register during static initialisation, before any
// thread of the player starts; the registry is only read afterwards.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

// Unset until the back end gave a value; the kinds a flag may hold.
using qarn_flag_value = std::optional<std::variant<bool>>;

class qarn_flags_interface;

class qarn_flag_base {
public:
	explicit qarn_flag_base(std::string name);
	virtual ~qarn_flag_base() = default;

	// Every declared name in declaration order, duplicates kept.
	static std::vector<std::string> &registered_flags();

	const std::string name;
};

template <typename T>
class qarn_flag : public qarn_flag_base {
public:
	using qarn_flag_base::qarn_flag_base;

	// The flag's value as the module answers it; fallback while the back end
	// gave none, or one of another kind.
	T evaluate(qarn_flags_interface &flags, T fallback) const;
};

} // namespace qarn
