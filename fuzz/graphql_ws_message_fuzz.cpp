// Messages a graphql-transport-ws server pushes, one per line of the input,
// into an acknowledged connection with two live subscriptions: whatever they
// hold, each is read or ends the connection with the protocol's close code
// 4400, everything the connection sends is a JSON object, the owner hears
// of one acknowledgement however many come, and every subscription ends
// exactly once when the connection goes.

#include "fuzz/fuzz_target.h"
#include "qarn/graphql_ws/graphql_transport_ws.h"
#include "qarn/socket/select.h"
#include "util/json.h"

#include "util/nlohmann_json.h"

#include <memory>
#include <string>
#include <vector>

namespace fuzz_graphql_ws_message {

// The websocket under the connection: it keeps what it is asked to do.
struct recording_websocket final : qarn::qarn_websocket_interface {
	qarn::qarn_callbacks callbacks;
	std::vector<std::string> sent;
	int closes_asked = 0;
	uint16_t close_code = 0;

	connection_handle connect(qarn::http::url, qarn::qarn_callbacks given, qarn::qarn_connect_options) override
	{
		callbacks = std::move(given);
		return std::make_shared<qarn::qarn_websocket_connection>([this] { end({}); });
	}
	qarn::ret_t send(const std::string &message) override
	{
		sent.push_back(message);
		return {};
	}
	void disconnect(qarn::ret_t reason) override { end(reason); }
	void close(uint16_t code, std::string, qarn::ret_t result) override
	{
		++closes_asked;
		close_code = code;
		end(result);
	}
	qarn::json_ptr status_json() override { return nullptr; }

	void end(const qarn::ret_t &reason)
	{
		if (auto on_close = std::exchange(callbacks.on_close, nullptr))
			on_close(reason);
	}
};

qarn::qarn_select &loop()
{
	static qarn::qarn_select shared;
	return shared;
}

} // namespace fuzz_graphql_ws_message

FUZZ_TARGET(graphql_ws_message)
{
	using namespace fuzz_graphql_ws_message;
	auto owned = std::make_unique<recording_websocket>();
	recording_websocket &websocket = *owned;
	int closed = 0;
	int acks = 0;
	std::unique_ptr<qarn::qarn_graphql_connection> connection = qarn::qarn_graphql_connection_ws::create(
		loop(), std::move(owned), qarn::http::url("wss://vesk.example/api/playback/ws"), [&acks] { ++acks; },
		[&closed](const qarn::ret_t &) { ++closed; }, {{"Authorization", "Bearer token"}});
	websocket.callbacks.on_open();
	websocket.callbacks.on_message(R"({"type":"connection_ack"})");

	int ends[2] = {0, 0};
	std::vector<qarn::qarn_graphql_subscription> handles;
	for (int &end : ends)
		handles.push_back(connection->subscribe(
			"subscription { pausedUpdates { paused } }", {},
			[](const nlohmann::json &) {},
			[&end](const qarn::ret_t &) { ++end; }));

	for (size_t start = 0; start <= data.size() && websocket.callbacks.on_message;) {
		const size_t newline = data.find('\n', start);
		const size_t stop = newline == std::string_view::npos ? data.size() : newline;
		websocket.callbacks.on_message(std::string(data.substr(start, stop - start)));
		start = stop + 1;
	}
	FUZZ_CHECK(acks == 1);
	FUZZ_CHECK(websocket.closes_asked <= 1);
	FUZZ_CHECK(websocket.closes_asked == 0 || websocket.close_code == 4400);
	for (const std::string &text : websocket.sent)
		FUZZ_CHECK(qarn::nlohmann_parse(text, false).is_object());

	handles.clear();
	connection.reset();
	FUZZ_CHECK(closed == 1);
	FUZZ_CHECK(ends[0] == 1 && ends[1] == 1);
	// The connection's state is freed on the loop's next turn.
	for (int turn = 0; turn < 100 && loop().get_runnable_count() > 0; ++turn)
		(void)loop().run_for(qarn::NS_PER_MS);
	FUZZ_CHECK(loop().get_runnable_count() == 0);
}
