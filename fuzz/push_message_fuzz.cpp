// Messages the push service sends, one per line of the input, into a push
// client with requests waiting for their answers and subscriptions with
// handlers: whatever they hold, each is read or refused with a result, a
// request's completion runs at most once, and the session id the client
// keeps (it goes into the next upgrade's request line) is always one of
// safe characters.

#include "fuzz/fuzz_target.h"
#include "qarn/pusher_client/pusher.h"
#include "qarn/pusher_client/pusher_client.h"
#include "util/json.h"

#include <fmt/printf.h>

#include <map>
#include <memory>
#include <string>

FUZZ_TARGET(push_message)
{
	qarn::qarn_pusher_client client;
	client.enabled = true;
	client.session_id = "s";
	std::map<std::string, int> completions;
	for (uint32_t n = 1; n <= 3; ++n) {
		auto request = std::make_unique<qarn::qarn_push_request>();
		request->id = fmt::sprintf("s:%08x", n);
		request->json = qarn::json_parse_string(n == 1 ? R"({"Type":"Subscribe","URI":"/a"})"
							      : n == 2 ? R"({"Type":"Message","URI":"/b","Data":1})"
								       : R"({"Type":"Authorize","URI":"/c","Token":"t"})");
		request->callback = [&completions](qarn::qarn_pusher_client &, qarn::qarn_push_request &done,
						   json_object *) {
			++completions[done.id];
			return qarn::ret_t{};
		};
		const std::string id = request->id;
		client.waiting_requests.emplace(id, std::move(request));
	}
	for (const char *uri : {"/a", "/b"})
		(void)qarn::ws_subscribe(client, uri, [](const std::string &, json_object *) { return qarn::ret_t{}; });

	for (size_t start = 0; start <= data.size();) {
		const size_t newline = data.find('\n', start);
		const size_t end = newline == std::string_view::npos ? data.size() : newline;
		qarn::json_ptr message = qarn::json_parse_string(data.substr(start, end - start));
		if (message && json_object_is_type(message.get(), json_type_object))
			(void)qarn::ws_message_received(client, message.get());
		if (!client.session_id.empty() && !qarn::is_valid_session_id(client.session_id))
			fuzz::property_failed("an unsafe session id was kept", __FILE__, __LINE__);
		if (client.heartbeat_interval < qarn::qarn_pusher_client::MIN_HEARTBEAT)
			fuzz::property_failed("the heartbeat interval is below its floor", __FILE__, __LINE__);
		if (newline == std::string_view::npos)
			break;
		start = newline + 1;
	}
	for (const auto &[id, count] : completions)
		if (count > 1)
			fuzz::property_failed("a request completed twice", __FILE__, __LINE__);
}
