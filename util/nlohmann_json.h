#pragma once

// nlohmann::json as the project includes it: the library's own header, and
// the classes every user needs (the value, its parser of text, its writer)
// instantiated once, in util/nlohmann_json.cpp, rather than in each unit
// that parses or dumps a value. In the sanitized build those instantiations
// were most of the cost of a unit that used the library at all.

#include <nlohmann/json.hpp>

#include <string>

namespace qarn {

// What nlohmann::json::parse reads from a std::string.
using nlohmann_string_input = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;

} // namespace qarn

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::lexer<nlohmann::json, qarn::nlohmann_string_input>;
extern template class nlohmann::detail::parser<nlohmann::json, qarn::nlohmann_string_input>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
