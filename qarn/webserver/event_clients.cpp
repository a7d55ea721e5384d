/*
 * Tracks each event stream connection through three maps: connect() reserves a place in
 * connecting_, ready() moves it to clients_, and a drop or close_all() moves it to closing_. A
 * place is freed by remove_client(), or by the sweep for an upgrade that was never completed.
 * Broadcasts and pings only queue frames, so they can run under the mutex; the peers to end are
 * collected there and ended after it is released.
 */
#include "qarn/webserver/event_clients.h"

#include "qarn/log/log.h"
#include "qarn/log/log_tags.h"
#include "qarn/webserver/event_client_queue.h"
#include "util/thread_role.h"

#include <iterator>

namespace qarn {
namespace {

// A frame write may wait on the browser for the server's whole write time-out.
void assert_off_application_thread()
{
	QARN_ASSERT_CONTRACT(!in_thread_role(thread_role::APPLICATION), "event stream work on the application thread");
}

} // namespace

bool event_passes_filter(std::string_view query, std::string_view event_name)
{
	constexpr std::string_view INCLUDE = "include=";
	const size_t at = query.find(INCLUDE);
	if (at == std::string_view::npos)
		return true;
	// For "include=a,b" and the event "b", the first round compares "a" and cuts "a,", the second
	// compares "b" and passes. An empty list passes nothing.
	std::string_view list = query.substr(at + INCLUDE.size());
	while (!list.empty()) {
		const size_t comma = list.find(',');
		if (list.substr(0, comma) == event_name)
			return true;
		if (comma == std::string_view::npos)
			break;
		list.remove_prefix(comma + 1);
	}
	return false;
}

qarn_event_clients::qarn_event_clients(std::string path, frame_writer writer, connection_ender ender)
	: path_(std::move(path)), writer_(std::move(writer)), ender_(std::move(ender))
{
}

// Defined here because the header only declares the queue class, and unique_ptr needs the complete
// type to delete it.
qarn_event_clients::~qarn_event_clients() = default;

bool qarn_event_clients::connect(connection conn, std::string_view request_path, std::string_view query)
{
	assert_off_application_thread();
	if (request_path.substr(0, request_path.find('?')) != path_)
		return false;
	std::lock_guard lock(mutex_);
	const size_t held = clients_.size() + connecting_.size() + closing_.size();
	// A connection that is already connecting replaces its own entry, so it needs no further place
	// even at the cap.
	if (held >= MAX_CLIENTS && connecting_.count(conn) == 0)
		return false;
	connecting_[conn] = {std::string(query), steady_now()};
	return true;
}

bool qarn_event_clients::ready(connection conn, peer_address peer)
{
	assert_off_application_thread();
	// Made before the lock is taken, so that when ready() returns false the lock is released first
	// and the queue's thread is joined without it.
	auto queue = std::make_unique<qarn_event_client_queue>([writer = writer_, conn](int opcode, std::string_view payload) {
		assert_off_application_thread();
		return writer(conn, opcode, payload);
	});
	std::lock_guard lock(mutex_);
	const auto it = connecting_.find(conn);
	if (it == connecting_.end())
		return false;
	// heard starts at the present time, which gives a new client a full timeout before its first
	// answer is due.
	clients_[conn] = {std::move(it->second.query), std::move(peer), std::move(queue), steady_now()};
	connecting_.erase(it);
	return true;
}

bool qarn_event_clients::data(connection conn, int opcode, std::string_view payload)
{
	assert_off_application_thread();
	{
		std::lock_guard lock(mutex_);
		if (closing_.count(conn) != 0)
			return false;
		// Any frame proves the browser alive, not just a pong.
		if (auto it = clients_.find(conn); it != clients_.end())
			it->second.heard = steady_now();
	}
	switch (opcode) {
	case WS_PING:
		// RFC 6455: the pong carries the ping's data, which clients match.
		// This is the connection's own server thread, free to wait on it.
		writer_(conn, WS_PONG, payload);
		return true;
	case WS_CLOSE:
		remove_client(conn);
		return false;
	default:
		return true;
	}
}

void qarn_event_clients::remove_client(connection conn)
{
	std::vector<client> ended;
	{
		std::lock_guard lock(mutex_);
		for (auto *map : {&clients_, &closing_})
			if (auto it = map->find(conn); it != map->end()) {
				ended.push_back(std::move(it->second));
				map->erase(it);
			}
		connecting_.erase(conn);
	}
	// Joins the queue's thread, which may finish a write first: never under the lock.
	ended.clear();
}

bool qarn_event_clients::has_clients()
{
	return client_count() > 0;
}

size_t qarn_event_clients::client_count()
{
	std::lock_guard lock(mutex_);
	return clients_.size();
}

void qarn_event_clients::drop(std::map<connection, client>::iterator it, std::vector<peer_address> &ended)
{
	// The order matters: the peer is copied before the client is moved away, and the entry is
	// erased last because its key is still needed. close() only queues a frame, so it may run
	// under the mutex.
	it->second.queue->close();
	ended.push_back(it->second.peer);
	closing_[it->first] = std::move(it->second);
	clients_.erase(it);
}

void qarn_event_clients::end_dropped(const std::vector<peer_address> &ended, const char *why)
{
	if (ended.empty())
		return;
	// The server thread of a client that reads nothing may wait on it for
	// good: its connection is ended from here, so the slot comes back.
	for (const peer_address &peer : ended)
		ender_(peer);
	QARN_LOG(LOG_WEBSERVER, log_severity::WARN)
		.append_cstr(why)
		.append_kv({"count", static_cast<int64_t>(ended.size())});
}

void qarn_event_clients::broadcast_if(std::string_view text, const std::function<bool(const std::string &)> &pass)
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::vector<peer_address> ended;
	{
		std::lock_guard lock(mutex_);
		for (auto it = clients_.begin(); it != clients_.end();) {
			// Taken first, since drop() erases the current entry; erasing from a map leaves the
			// other iterators valid.
			const auto next = std::next(it);
			// pass runs under the mutex, which is not recursive, so it must not call back into
			// this object. A client whose filter refuses the event is not pushed to, and so not
			// dropped here.
			if (pass(it->second.query) && !it->second.queue->push(WS_TEXT, std::string(text)))
				drop(it, ended);
			it = next;
		}
	}
	end_dropped(ended, "Dropped event stream clients that stopped reading: ");
}

void qarn_event_clients::sweep(time_point_ns now, duration_ns timeout)
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::vector<peer_address> ended;
	{
		std::lock_guard lock(mutex_);
		for (auto it = clients_.begin(); it != clients_.end();) {
			const auto next = std::next(it);
			client &c = it->second;
			const time_point_ns waiting = c.queue->waiting_since();
			// Either clock is enough. With a timeout of 10 s, a frame queued at 100 s and still
			// untaken at 111 s drops a client heard at 109 s. A waiting time of 0 means that
			// nothing waits, and must not be read as a very old frame.
			if (now - c.heard > timeout || (waiting != 0 && now - waiting > timeout)) {
				drop(it, ended);
			} else {
				// A browser answers at once, also when it has no frame to send.
				(void)c.queue->push(WS_PING, {});
			}
			it = next;
		}
		std::erase_if(connecting_, [now](const auto &entry) { return now - entry.second.since > CONNECT_TIMEOUT; });
	}
	end_dropped(ended, "Dropped event stream clients that answered nothing or took no frames: ");
}

void qarn_event_clients::broadcast(std::string_view text)
{
	broadcast_if(text, [](const std::string &) { return true; });
}

void qarn_event_clients::close_all()
{
	QARN_ASSERT_APPLICATION_THREAD();
	std::lock_guard lock(mutex_);
	for (auto &[conn, entry] : clients_) {
		// No connection is ended from here, unlike in drop's callers: the entries stay in closing_
		// and keep their places until remove_client(). With connecting_ emptied, a late ready() is
		// refused.
		entry.queue->close();
		closing_[conn] = std::move(entry);
	}
	clients_.clear();
	connecting_.clear();
}

} // namespace qarn
