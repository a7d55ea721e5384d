/*
 * Launches the embedded server, retries when that fails, stops it, and carries its callbacks into
 * the module. The server gets the module as its user data, which is how a plain callback function
 * finds it from a connection. A launch builds the connection table, then the shedder that refers
 * to it, then the server; a stop takes them down in the reverse order. Launches, stops and changes
 * of the setting run on the application thread, where two timers drive the retries and the event
 * stream sweeps.
 */
#include "qarn/webserver/webserver.h"

#include "qarn/app.h"
#include "qarn/config.h"
#include "qarn/event.h"
#include "qarn/interfaces/soundzone_interface.h"
#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/websocket/websocket_server_stream.h"
#include "util/thread_name.h"
#include "util/thread_role.h"

#include <civetweb.h>
#include <fmt/format.h>

namespace qarn {
namespace {

qarn_webserver *module_of(const mg_connection *conn)
{
	return static_cast<qarn_webserver *>(mg_get_user_data(mg_get_context(conn)));
}

// The cast relies on serve_event_stream() registering the address of a
// qarn_websocket_server_stream. That stream lives on its thread's stack and is removed from the
// clients before it goes.
bool write_frame(qarn_event_clients::connection conn, int opcode, std::string_view payload)
{
	// A client is known by the stream its server thread serves.
	auto *stream = const_cast<qarn_websocket_server_stream *>(static_cast<const qarn_websocket_server_stream *>(conn));
	return stream->write(opcode, payload);
}

void *thread_started(const mg_context *, int type)
{
	set_thread_name(type == 0 ? "mongoose_master" : "mongoose_worker");
	return nullptr;
}

void thread_ended(const mg_context *, int, void *)
{
	thread_exit_hook(true);
}

int begin_request(mg_connection *conn)
{
	return module_of(conn)->serve(conn);
}

// On the server thread that took the connection, before it reads the header.
int init_connection(const mg_connection *conn, void **)
{
	module_of(conn)->connection_opened(conn);
	return 0;
}

void closed_connection(const mg_connection *conn)
{
	module_of(conn)->connection_closed(conn);
}

// The server's own lines about its sockets go to the player's log.
int server_message(const mg_connection *, const char *message)
{
	QARN_LOG(LOG_WEBSERVER, log_severity::INFO).append_cstr("webserver: ").append_string(message);
	// Nonzero tells the server the message is dealt with, so it does not log it a second time.
	return 1;
}

} // namespace

qarn_webserver::qarn_webserver()
	: qarn_webserver_interface(MODULE_WEBSERVER, "webserver"),
	  event_clients_("/events", write_frame, [this](const peer_address &peer) { end_connection(peer); }),
	  token_(random_hex_token())
{
}

// stop() leaves server_ null, so this acts only on a module destroyed while its server still runs.
qarn_webserver::~qarn_webserver()
{
	if (server_ != nullptr)
		mg_stop(server_);
}

ret_t qarn_webserver::qarn_init(qarn_application *app)
{
	QARN_ASSERT_APPLICATION_THREAD();
	app_ = app;
	config_ = &app->get_config();
	qarn_soundzone_interface *zone = app->find<qarn_soundzone_interface>();
	access_ = std::make_unique<qarn_web_access>(
		[zone] { return zone != nullptr ? zone->get_remote_access_code() : std::string(); });
	retry_timer_ = make_deadline_timer(app->get_loop(), "webserver::launch_retry", QARN_FFL);
	sweep_timer_ = make_deadline_timer(app->get_loop(), "webserver::event_stream_sweep", QARN_FFL);
	mg_init_library(0);
	// Comes last: a launch may bring requests at once, and serve() needs access_ while
	// launch_attempt() needs both timers.
	if (config_->get_bool("webserver", nullptr, false))
		start();
	return {};
}

void qarn_webserver::start()
{
	QARN_ASSERT_APPLICATION_THREAD();
	// A pending retry counts as a launch under way: a second start() neither resets the attempts
	// nor launches beside it.
	if (server_ != nullptr || retry_timer_->is_attached())
		return;
	attempts_ = 0;
	launch_attempt();
}

void qarn_webserver::launch_attempt()
{
	// Read anew at each attempt, so a port changed between retries is used by the next one.
	const int32_t port = config_->get_int("webserver_port", nullptr, 0);
	const std::string port_text = fmt::format("{}", port);
	const std::string threads = fmt::format("{}", SERVER_THREADS);
	const std::string request_ms = fmt::format("{}", timing_.request_timeout / NS_PER_MS);
	const std::string backlog = fmt::format("{}", LISTEN_BACKLOG);
	const std::string queue = fmt::format("{}", CONNECTION_QUEUE);
	// No document root: what no route serves is not found, never a file.
	const char *options[] = {"listening_ports",
				 port_text.c_str(),
				 "num_threads",
				 threads.c_str(),
				 "request_timeout_ms",
				 request_ms.c_str(),
				 "listen_backlog",
				 backlog.c_str(),
				 "connection_queue",
				 queue.c_str(),
				 "authentication_domain",
				 WEB_REALM,
				 nullptr};
	mg_callbacks callbacks{};
	callbacks.begin_request = begin_request;
	callbacks.log_message = server_message;
	callbacks.init_thread = thread_started;
	callbacks.exit_thread = thread_ended;
	callbacks.init_connection = init_connection;
	callbacks.connection_closed = closed_connection;
	// A previous stop() left this true. It is cleared before the server's threads exist, as they
	// would otherwise give up their waits at once.
	stopping_.store(false);
	// The shedder refers to the table, so it goes before the table is replaced and is built after
	// it.
	shedder_.reset();
	connections_ = std::make_unique<qarn_server_connections>(
		port, qarn_server_connections::shares{CONNECTIONS_PER_ADDRESS, UNREAD_HEADERS,
						      SERVER_THREADS});
	shedder_ = std::make_unique<qarn_connection_shedder>(*connections_);
	// Connection callbacks can run before this returns, so the table and the shedder must be in
	// place by now.
	server_ = mg_start(&callbacks, this, options);
	if (server_ != nullptr) {
		// Port 0 has the kernel choose one, which is known only now: the
		// connections accepted meanwhile are counted all the same, and only
		// a shut needs the port.
		mg_server_port bound{};
		const int bound_port = mg_get_server_ports(server_, 1, &bound) == 1 ? bound.port : port;
		connections_->set_port(bound_port);
		if (!connections_->hold_back_silent_connections())
			QARN_LOG(LOG_WEBSERVER, log_severity::WARN)
				.append_cstr("The kernel lets in connections that send nothing: each takes a server thread");
		port_.store(bound_port);
		sweep_event_clients();
		QARN_LOG(LOG_CORVO, log_severity::NOTICE)
			.append_cstr("Launched webserver on ")
			.append_kv({"port", bound_port});
		return;
	}
	shedder_.reset();
	++attempts_;
	// Failures 1 to 3 arm the timer and the fourth gives up, some 15 s after the first at the
	// default delay. A later start() counts from 0 again.
	const bool again = attempts_ < LAUNCH_ATTEMPTS;
	QARN_LOG(LOG_CORVO, log_severity::ERROR)
		.append_cstr("Failed to launch webserver on port ")
		.append_kv({"port", port})
		.append_cstr(again ? " - trying again in 5 secs" : " - giving up");
	if (again)
		retry_timer_->async_wait_after(timing_.retry_delay, [this](const ret_t &r) {
			// A ret_t tests true for a failure, so a wait that ended with an error launches
			// nothing.
			if (!r)
				launch_attempt();
		});
}

// Sweeps now and arms itself again, every 10 s (30 s / 3), until a wait ends with an error.
void qarn_webserver::sweep_event_clients()
{
	event_clients_.sweep(steady_now(), EVENT_STREAM_TIMEOUT);
	sweep_timer_->async_wait_after(EVENT_STREAM_TIMEOUT / 3, [this](const ret_t &r) {
		if (!r)
			sweep_event_clients();
	});
}

void qarn_webserver::connection_opened(const mg_connection *conn)
{
	if (connections_->opened(conn))
		shedder_->poke();
}

void qarn_webserver::connection_closed(const mg_connection *conn)
{
	connections_->closed(conn);
}

// The table exists while server_ is set. stop() runs on this same thread, so it cannot drop the
// table between the check and the use.
void qarn_webserver::end_connection(const peer_address &peer)
{
	QARN_ASSERT_APPLICATION_THREAD();
	if (server_ == nullptr)
		return;
	(void)connections_->end(peer);
}

void qarn_webserver::stop()
{
	QARN_ASSERT_APPLICATION_THREAD();
	// The timers are cancelled before the check of server_, because a retry is pending just when
	// no server runs. They are null before qarn_init() and after qarn_shutdown().
	if (retry_timer_)
		retry_timer_->cancel();
	if (sweep_timer_)
		sweep_timer_->cancel();
	if (server_ == nullptr)
		return;
	// Waiting workers give up (503) and event streams end, so the server's
	// stop, which joins its threads, never waits on this thread's loop.
	stopping_.store(true);
	event_clients_.close_all();
	mg_stop(server_);
	server_ = nullptr;
	// Only after mg_stop() has joined the server's threads, whose callbacks use both objects until
	// they end.
	shedder_.reset();
	connections_.reset();
	port_.store(0);
}

ret_t qarn_webserver::qarn_shutdown(qarn_application *app)
{
	(void)app;
	// Stops first: stop() still cancels the timers, and the objects below are dropped once no
	// server thread is left.
	stop();
	retry_timer_.reset();
	sweep_timer_.reset();
	routes_.clear();
	return {};
}

ret_t qarn_webserver::qarn_event_handler(qarn_application *app, const qarn_event &event)
{
	// The player quits once its loop is empty: the sweeps stop as the quit begins.
	if (event.type == SHUTDOWN_INITIALIZED && sweep_timer_)
		sweep_timer_->cancel();
	// Only the on/off setting acts here; a change of webserver_port alone waits for the next
	// launch.
	if (event.type != CONFIG_CHANGED || event.get_data<qarn_event_config_key>().key_path != "webserver")
		return {};
	return app->post(
		[this]() -> ret_t {
			// Read when the posted call runs, not when the event came, so after several quick
			// changes the last value decides. A start() of a running server does nothing.
			if (config_->get_bool("webserver", nullptr, false))
				start();
			else
				stop();
			return {};
		},
		QARN_FFL);
}

void qarn_webserver::register_handler(qarn_webserver_uri_handler entry)
{
	QARN_ASSERT_APPLICATION_THREAD();
	routes_.add(std::move(entry));
}

void qarn_webserver::finish_registration()
{
	QARN_ASSERT_APPLICATION_THREAD();
	// Sorted before ready_ is set: serve() hands requests to the route table only once it reads
	// true there.
	routes_.sort();
	ready_.store(true);
}

} // namespace qarn

namespace qarn {
namespace {

ret_t make_webserver(qarn_application *, std::unique_ptr<qarn_module_instance> &module)
{
	module = std::make_unique<qarn_webserver>();
	return {};
}

} // namespace

const qarn_module_descriptor webserver_module_descriptor{"webserver", MODULE_WEBSERVER, make_webserver};

} // namespace qarn
