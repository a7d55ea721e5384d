#pragma once

namespace qarn {

// The visitor of std::visit made of one lambda per alternative.
template <class... Ts>
struct overloaded : Ts... {
	using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

} // namespace qarn
