/*
 * Holds the single instantiation of each template the header declares extern; a declaration
 * without its line here can fail to link.
 */
#include "util/nlohmann_json.h"

template class nlohmann::basic_json<>;
template class nlohmann::detail::lexer<nlohmann::json, qarn::nlohmann_string_input>;
template class nlohmann::detail::parser<nlohmann::json, qarn::nlohmann_string_input>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::json>;
