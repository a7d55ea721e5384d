#pragma once

namespace qarn {

// The visitor of std::visit made of one lambda per alternative.
template <class... Ts>
struct overloaded : Ts... {
	using Ts::operator()...;
};

} // namespace qarn
