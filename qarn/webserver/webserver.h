#pragma once

// The web server module (id 22): the embedded server on `webserver_port`
// while `webserver` is on, the route table and the "/events" stream.
// Hooks, start, stop and the event stream sweeps run on the application
// thread; serve() and the connection callbacks on the server's worker threads,
// which hand each request to the application loop and write its reply.

#include "qarn/socket/deadline_timer.h"
#include "qarn/webserver/address_slots.h"
#include "qarn/webserver/civet_request.h"
#include "qarn/webserver/connection_shedder.h"
#include "qarn/webserver/server_connections.h"
#include "qarn/webserver/web_access.h"
#include "qarn/webserver/webserver_interface.h"

#include <atomic>
#include <memory>

struct mg_context;
struct mg_connection;

namespace qarn {

class qarn_config;
class qarn_soundzone_interface;

struct webserver_timing {
	// Between two launch attempts; four attempts in all.
	duration_ns retry_delay = 5 * NS_PER_SEC;
	// A handler that has not replied by then is answered 504.
	duration_ns reply_timeout = 10 * NS_PER_SEC;
	// For each read and write of a connection, the request's header first:
	// a client that stalls holds a server thread no longer.
	duration_ns request_timeout = 5 * NS_PER_SEC;
};

class qarn_webserver final : public qarn_webserver_interface {
public:
	static constexpr int LAUNCH_ATTEMPTS = 4;
	// Server threads for requests, beyond those the event streams keep.
	static constexpr size_t REQUEST_THREADS = 12;
	static constexpr size_t SERVER_THREADS = REQUEST_THREADS + qarn_event_clients::MAX_CLIENTS;
	// Requests in progress from one client address.
	static constexpr size_t REQUESTS_PER_ADDRESS = 6;
	// How long a request that finds them all taken waits for one whose
	// reply goes out: the thread writing it lets it go a moment after the
	// reply reached the browser, which may send its next request at once.
	static constexpr duration_ns SLOT_HANDOVER = NS_PER_SEC;
	// Connections of one client address whose header the server has not
	// read yet (each holds a server thread): as many as its requests and
	// event streams.
	static constexpr size_t CONNECTIONS_PER_ADDRESS = REQUESTS_PER_ADDRESS + qarn_event_clients::MAX_CLIENTS;
	// Those of all addresses together, whether a server thread holds them or
	// they wait in its queue: one request thread is always left to take a
	// new connection, whose start ends a stalled one.
	static constexpr size_t UNREAD_HEADERS = REQUEST_THREADS - 1;
	// Connections the kernel keeps for the server: those held back while
	// they send nothing, and those it has let in and the server has not
	// taken yet. Beyond them a connection is let in at once, or its
	// handshake goes unanswered; the kernel gives no more than its
	// net.core.somaxconn (4096 since Linux 5.4).
	static constexpr int LISTEN_BACKLOG = 4096;
	// Connections the server has taken from the kernel, each a descriptor,
	// waiting for a thread: the shedding thread sees those, not those the
	// kernel keeps, and ends those it may by the round. Enough for a
	// flood's worth a round, so that a request let in behind it waits for
	// rounds, not for graces.
	static constexpr size_t CONNECTION_QUEUE = 512;
	// An event stream is closed after this long without a frame from its
	// browser or with a frame it has not taken; it is pinged three times as often.
	static constexpr duration_ns EVENT_STREAM_TIMEOUT = 30 * NS_PER_SEC;

	qarn_webserver();
	~qarn_webserver() override;

	[[nodiscard]] ret_t qarn_init(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_shutdown(qarn_application *app) override;
	[[nodiscard]] ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;

	void register_handler(qarn_webserver_uri_handler entry) override;
	void finish_registration() override;
	bool is_ready() const override { return ready_.load(); }
	const qarn_route_table &get_handlers() const override { return routes_; }
	qarn_event_clients &get_event_clients() override { return event_clients_; }
	std::string get_request_token() const override { return token_; }
	std::string access_guessing_note() const override { return access_ ? access_->guessing_note() : std::string(); }

	// Tests shorten the waits before qarn_init.
	void set_timing(webserver_timing timing) { timing_ = timing; }
	bool is_running() const noexcept { return server_ != nullptr; }
	// The port the server listens on (the kernel's choice for a setting of
	// 0) while it runs, 0 otherwise; any thread.
	int port() const noexcept { return port_.load(); }

	void start();
	void stop();

	// The begin-request callback; 0 leaves the request to the server.
	int serve(mg_connection *conn);
	// The upgrade to the event stream, answered on this server thread, and
	// the stream's frames until it ends; the status for the server's log.
	int serve_event_stream(mg_connection *conn);
	// A connection was taken: past a share, stalled headers are shed.
	void connection_opened(const mg_connection *conn);
	void connection_closed(const mg_connection *conn);

private:
	void launch_attempt();
	void sweep_event_clients();
	void end_connection(const peer_address &peer);
	void dispatch(const std::shared_ptr<civet_request> &request);
	// Fills the request's parameters from the query and a form body; the
	// body's token, which is not among them.
	std::string read_params(mg_connection *conn, civet_request &request, bool post);
	bool token_matches(mg_connection *conn, std::string_view form_token) const;

	qarn_application *app_ = nullptr;
	qarn_config *config_ = nullptr;
	std::unique_ptr<qarn_web_access> access_;
	mg_context *server_ = nullptr;
	// While the server runs, under its context lock: set once the port it
	// bound is known, after its threads have started.
	std::unique_ptr<qarn_server_connections> connections_;
	std::unique_ptr<qarn_connection_shedder> shedder_;
	std::atomic<int> port_{0};
	qarn_event_clients event_clients_;
	qarn_address_slots slots_{REQUESTS_PER_ADDRESS, SLOT_HANDOVER};
	qarn_route_table routes_;
	std::atomic<bool> ready_{false};
	std::atomic<bool> stopping_{false};
	webserver_timing timing_;
	std::shared_ptr<qarn_deadline_timer> retry_timer_;
	std::shared_ptr<qarn_deadline_timer> sweep_timer_;
	int attempts_ = 0;
	const std::string token_;
};

extern const qarn_module_descriptor webserver_module_descriptor;

} // namespace qarn
