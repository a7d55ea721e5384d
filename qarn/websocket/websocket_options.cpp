/*
 * Names the connection states for status and log texts, and turns connect options to JSON and
 * back. Both name functions share one table and its fallback row. The options' upgrade_request
 * callback has no JSON form, so writing skips it and reading leaves it empty.
 */
#include "qarn/websocket/websocket_interface.h"

#include "util/time.h"
#include "util/time_parse.h"

#include "util/nlohmann_json.h"

namespace qarn {
namespace {

struct state_names {
	const char *json;
	const char *log;
};

// Indexed by the value of qarn_websocket_state, so the rows must keep the enum's order: state 2
// reads "SEND_HANDSHAKE" in JSON and "SEND_HELLO" in logs.
constexpr state_names state_table[] = {
	{"UNCONNECTED", "UNCONNECTED"},
	{"CONNECTING", "CONNECTING"},
	{"SEND_HANDSHAKE", "SEND_HELLO"},
	{"RECEIVE_HANDSHAKE", "RECV_HELLO"},
	{"CONNECTED", "CONNECTED"},
};

const state_names &names_of(int state) noexcept
{
	if (state < 0 || state >= static_cast<int>(std::size(state_table)))
		return state_table[0];
	return state_table[state];
}

nlohmann::json duration_json(const std::optional<duration_ns> &d)
{
	return d ? nlohmann::json(format_iso8601_duration(*d)) : nlohmann::json(nullptr);
}

duration_ns read_duration(const nlohmann::json &in, const char *key)
{
	// Throws on a null value as well as on a missing key, so an optional duration is tested for
	// null before it gets here.
	return parse_iso8601_duration(in.at(key).get<std::string>());
}

} // namespace

bool is_secure_websocket_scheme(std::string_view scheme) noexcept
{
	return scheme == "wss" || scheme == "https";
}

const char *websocket_state_json_name(int state) noexcept
{
	return names_of(state).json;
}

const char *websocket_state_log_name(int state) noexcept
{
	return names_of(state).log;
}

void to_json(nlohmann::json &out, const qarn_connect_options &options)
{
	out = nlohmann::json::object();
	out["subprotocol"] = options.subprotocol ? nlohmann::json(*options.subprotocol) : nlohmann::json(nullptr);
	out["headers"] = nlohmann::json(options.headers);
	out["connect_timeout"] = duration_json(options.connect_timeout);
	if (options.ping_options)
		out["ping_options"] = {{"ping_interval", format_iso8601_duration(options.ping_options->ping_interval)},
				       {"pong_timeout", format_iso8601_duration(options.ping_options->pong_timeout)}};
	else
		out["ping_options"] = nullptr;
}

void from_json(const nlohmann::json &in, qarn_connect_options &options)
{
	// Filled apart and moved over at the end: a throw halfway leaves the caller's options as they
	// were.
	qarn_connect_options read;
	if (const nlohmann::json &subprotocol = in.at("subprotocol"); !subprotocol.is_null())
		read.subprotocol = subprotocol.get<std::string>();
	const nlohmann::json &headers = in.at("headers");
	if (!headers.is_object())
		throw nlohmann::json::type_error::create(302, "headers must be an object", &headers);
	read.headers = headers.get<std::map<std::string, std::string>>();
	// at() throws when the key is missing; just an explicit null means no value.
	if (!in.at("connect_timeout").is_null())
		read.connect_timeout = read_duration(in, "connect_timeout");
	if (const nlohmann::json &ping = in.at("ping_options"); !ping.is_null())
		read.ping_options = qarn_ping_options{read_duration(ping, "ping_interval"),
						      read_duration(ping, "pong_timeout")};
	options = std::move(read);
}

} // namespace qarn
