/*
 * Carries GraphQL subscriptions over one websocket. create wires the websocket's callbacks to an
 * impl that holds the state, and the connection object forwards to it. Once the socket opens,
 * connection_init is sent; while connected is set, each new subscription gets an id, a table entry
 * and a "subscribe" message. An entry leaves the table before its error callback runs. Callbacks
 * may drop the connection they are called from, so the closures held by the socket and the handles
 * first test a token that expires with the impl's token source.
 */
#include "qarn/graphql_ws/graphql_transport_ws.h"

#include "qarn/graphql_ws/graphql_ws_impl.h"
#include "qarn/graphql_ws/graphql_ws_messages.h"
#include "qarn/log/log.h"
#include "qarn/log/log_secrets.h"
#include "util/json.h"

#include <utility>

namespace qarn {
namespace {

nlohmann::json string_members(const std::map<std::string, std::string> &entries)
{
	// Starts as an object because a default json is null: an empty map must be written as {}.
	nlohmann::json object = nlohmann::json::object();
	for (const auto &[key, value] : entries)
		object[key] = value;
	return object;
}

} // namespace

std::unique_ptr<qarn_graphql_connection> qarn_graphql_connection_ws::create(
	qarn_select &loop, std::unique_ptr<qarn_websocket_interface> websocket, http::url url,
	std::function<void()> on_connected, std::function<void(const ret_t &)> on_closed,
	std::map<std::string, std::string> connection_init_payload)
{
	auto state = std::make_unique<impl>();
	state->url = url;
	state->on_connected = std::move(on_connected);
	state->on_closed = std::move(on_closed);
	state->connection_init_payload = std::move(connection_init_payload);
	state->websocket = std::move(websocket);
	state->cancellation_token_source = qarn_cancellation_token_source::create();

	// The impl keeps its address when the unique_ptr moves into the connection below, so the
	// callbacks can hold this plain pointer, guarded by the token.
	impl *self = state.get();
	const qarn_cancellation_token live = self->cancellation_token_source;
	qarn_callbacks callbacks;
	callbacks.on_open = [self, live] {
		if (!live.expired())
			self->on_open();
	};
	callbacks.on_message = [self, live](const std::string &text) {
		if (!live.expired())
			self->on_message(text);
	};
	callbacks.on_close = [self, live](const ret_t &result) {
		if (!live.expired())
			self->on_close(result);
	};
	qarn_connect_options options;
	options.subprotocol = GRAPHQL_TRANSPORT_WS;
	options.ping_options = qarn_ping_options{PING_INTERVAL, PONG_TIMEOUT};
	std::unique_ptr<qarn_graphql_connection> connection(new qarn_graphql_connection_ws(loop, std::move(state)));
	// Connecting comes last, when the connection already owns the impl and the callbacks are
	// complete. The url can be moved here because the impl took its own copy above.
	self->connection_token = self->websocket->connect(std::move(url), std::move(callbacks), std::move(options));
	return connection;
}

qarn_graphql_connection_ws::qarn_graphql_connection_ws(qarn_select &loop, std::unique_ptr<impl> state)
	: loop_(loop), impl_(std::move(state))
{
}

qarn_graphql_connection_ws::~qarn_graphql_connection_ws()
{
	// The owner hears on_closed now; what may still be running (this very
	// connection's callbacks, wslay inside the websocket) finds its state
	// until the loop's next turn.
	impl_->release_connection();
	// Expiring the token must follow the release: on_close does nothing once the token has
	// expired, and the owner would not hear of the end. From here on, late callbacks return at
	// once.
	impl_->cancellation_token_source.reset();
	drop_on_loop(loop_, std::move(impl_), QARN_FFL);
}

bool qarn_graphql_connection_ws::is_connected() const
{
	return impl_->connected;
}

bool qarn_graphql_connection_ws::is_connecting() const
{
	// The token is held from connect until the connection is released, so a closed connection is
	// neither connecting nor connected.
	return impl_->connection_token && !impl_->connected;
}

void qarn_graphql_connection_ws::close()
{
	impl_->release_connection();
}

void qarn_graphql_connection_ws::execute(const std::string &query, const graphql_variables &variables,
					 graphql_next_callback data, graphql_error_callback error)
{
	// The callbacks need the handle that subscribe returns only after they were passed in, so they
	// share this holder, which is filled last. If subscribe reports an error at once, end finds it
	// empty and does nothing.
	auto holder = std::make_shared<qarn_graphql_subscription>();
	// Ending the subscription through its handle, at most once.
	const auto end = [holder] { qarn_graphql_subscription ended = std::move(*holder); };
	qarn_graphql_subscription handle = subscribe(
		query, variables,
		[data = std::move(data), end](const nlohmann::json &payload) {
			data(payload);
			// Ending here unsubscribes, which runs the error callback below with an empty result;
			// that one calls end again, on a holder that is empty by then.
			end();
		},
		[error = std::move(error), end](const ret_t &result) {
			// An empty result is a normal end and is not passed on, so an operation that ends
			// without a payload or a failure calls neither callback.
			if (result)
				error(result);
			end();
		});
	*holder = std::move(handle);
}

qarn_graphql_subscription qarn_graphql_connection_ws::subscribe(const std::string &query,
								const graphql_variables &variables,
								graphql_next_callback next, graphql_error_callback error)
{
	return impl_->subscribe(query, variables, std::move(next), std::move(error));
}

nlohmann::json qarn_graphql_connection_ws::status_json() const
{
	nlohmann::json payload = nlohmann::json::object();
	// The keys are shown, the values are replaced: they may be credentials.
	for (const auto &entry : impl_->connection_init_payload)
		payload[entry.first] = std::string(LOG_REDACTED);
	nlohmann::json status;
	status["url"] = graphql_url_for_status(impl_->url);
	status["connection_init_payload"] = std::move(payload);
	status["is_connected"] = impl_->connected;
	status["subscriptions"] = impl_->subscriptions.size();
	if (impl_->websocket) {
		const json_ptr websocket = impl_->websocket->status_json();
		status["websocket"] = json_c_to_nlohmann(websocket.get());
	} else {
		status["websocket"] = nullptr;
	}
	return status;
}

void qarn_graphql_connection_ws::impl::on_open()
{
	// The payload holds the credentials: never in the clear.
	if (!connection_init_payload.empty() && !is_secure_websocket_scheme(url.scheme)) {
		QARN_LOG(LOG_GRAPHQL, log_severity::ERROR)
			.append_string(fmt::sprintf("Refusing to send the connection's credentials over '%s', which is not encrypted",
						    url.to_string()));
		// Disconnects with a reason instead of just releasing the handle. A connection with an
		// empty payload does not come here and may use an unencrypted scheme.
		websocket->disconnect(
			QARN_RET(FAIL_UNSUPPORTED, "Credentials are sent over a secure websocket only, not '%s'", url.scheme));
		return;
	}
	const nlohmann::json init = {{"type", "connection_init"}, {"payload", string_members(connection_init_payload)}};
	if (ret_t sent = send_message(init)) {
		log_ret(sent, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		release_connection();
	}
}

ret_t qarn_graphql_connection_ws::impl::send_message(const nlohmann::json &message)
{
	const std::string text = graphql_message_text(message);
	// The log line is made by graphql_message_for_log, not from the text that is sent. It is
	// written before sending, so a message that fails to go out is logged as well.
	QARN_LOG(LOG_GRAPHQL, log_severity::DEBUG)
		.append_string(fmt::sprintf("--> %s", graphql_message_for_log(message)));
	return websocket->send(text);
}

void qarn_graphql_connection_ws::impl::release_connection()
{
	// The member is emptied before the handle is dropped, because dropping it can run on_close,
	// which calls this method again and must then find nothing to release.
	qarn_websocket_interface::connection_handle token = std::move(connection_token);
	connection_token.reset();
	token.reset();
}

void qarn_graphql_connection_ws::impl::on_close(const ret_t &result)
{
	record_counts();
	if (result)
		QARN_LOG(LOG_GRAPHQL, log_severity::WARN)
			.append_string(fmt::sprintf("Websocket closed with code: %s", ret_to_string(result)));
	// Kept in a local to learn after the callbacks whether one of them destroyed the connection.
	// The destructor has then done the release and the reset below.
	const qarn_cancellation_token live = cancellation_token_source;
	// The table is taken whole first: a callback that subscribes or
	// unsubscribes meanwhile finds the connection closed. Every subscriber
	// and the owner hear of the end even when one of them drops the
	// connection: its state stays until the loop's next turn.
	connected = false;
	std::map<int32_t, subscription_entry> ended = std::exchange(subscriptions, {});
	for (auto &[id, entry] : ended) {
		entry.active->store(false);
		if (graphql_error_callback callback = std::exchange(entry.error_callback, nullptr))
			callback(result);
	}
	// Taken out before the call, so the owner hears of the end at most once.
	if (std::function<void(const ret_t &)> closed = std::exchange(on_closed, nullptr))
		closed(result);
	if (live.expired())
		return;
	release_connection();
	// From now on handles still held elsewhere do nothing when let go, and further websocket
	// callbacks are ignored.
	cancellation_token_source.reset();
}

qarn_graphql_subscription qarn_graphql_connection_ws::impl::subscribe(const std::string &query,
								      const graphql_variables &variables,
								      graphql_next_callback next,
								      graphql_error_callback error)
{
	if (!connected) {
		// The error callback runs before subscribe returns, so the caller must be ready for it
		// without having a handle yet.
		if (error)
			error(QARN_RET(FAIL_NOT_CONNECTED, "Not connected"));
		return {};
	}
	const int32_t id = next_subscription_id++;
	auto active = std::make_shared<std::atomic<bool>>(true);
	// Entered before the message is sent: if sending fails, releasing the connection runs
	// on_close, which tells this subscriber through its table entry. The flag is shared with the
	// handle, so clearing it here shows in is_active there.
	subscriptions[id] = subscription_entry{std::move(next), std::move(error), active};
	const nlohmann::json message = {
		{"id", std::to_string(id)},
		{"type", "subscribe"},
		{"payload", {{"query", query}, {"variables", string_members(variables)}}},
	};
	if (ret_t sent = send_message(message)) {
		log_ret(sent, LOG_CORVO, log_severity::ERROR, QARN_FFL);
		release_connection();
		return {};
	}
	// The handle may outlive the impl, so its function tests the token before it touches this.
	return qarn_graphql_subscription(
		[this, live = qarn_cancellation_token(cancellation_token_source)](int32_t ended) {
			if (!live.expired())
				unsubscribe(ended);
		},
		id, std::move(active));
}

void qarn_graphql_connection_ws::impl::unsubscribe(int32_t id)
{
	// An id that has already ended sends nothing. This is the usual case when a handle is let go
	// after its subscription was completed.
	if (!subscriptions.contains(id))
		return;
	// A failed send is only logged; the subscription still ends on this side.
	if (ret_t sent = send_message({{"id", std::to_string(id)}, {"type", "complete"}}))
		log_ret(sent, LOG_CORVO, log_severity::ERROR, QARN_FFL);
	ended_here.insert(id);
	// One id goes for each one added beyond the limit, so the set never stays larger than
	// ENDED_HERE_KEPT.
	if (ended_here.size() > ENDED_HERE_KEPT)
		ended_here.erase(ended_here.begin());
	// The empty result tells the subscriber of a normal end. The id is looked up again there, so
	// an entry that has gone in the meantime does no harm.
	complete_subscription(id, {});
}

void qarn_graphql_connection_ws::impl::complete_subscription(int32_t id, const ret_t &result)
{
	const auto it = subscriptions.find(id);
	if (it == subscriptions.end())
		return;
	// Out of the table before its callback runs, which may subscribe,
	// unsubscribe or close.
	subscription_entry entry = std::move(it->second);
	subscriptions.erase(it);
	// Cleared before the callback, which therefore already sees its handle as inactive.
	entry.active->store(false);
	if (entry.error_callback)
		entry.error_callback(result);
}

} // namespace qarn
