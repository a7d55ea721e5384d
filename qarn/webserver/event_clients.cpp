#include "qarn/webserver/event_clients.h"

namespace qarn {

bool event_passes_filter(std::string_view query, std::string_view event_name)
{
	constexpr std::string_view INCLUDE = "include=";
	const size_t at = query.find(INCLUDE);
	if (at == std::string_view::npos)
		return true;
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

qarn_event_clients::qarn_event_clients(std::string path, frame_writer writer)
	: path_(std::move(path)), writer_(std::move(writer))
{
}

bool qarn_event_clients::connect(connection conn, std::string_view request_path, std::string_view query)
{
	if (request_path.substr(0, request_path.find('?')) != path_)
		return false;
	std::lock_guard lock(mutex_);
	if (clients_.size() + connecting_.size() >= MAX_CLIENTS && connecting_.count(conn) == 0)
		return false;
	connecting_[conn] = std::string(query);
	return true;
}

void qarn_event_clients::ready(connection conn)
{
	std::lock_guard lock(mutex_);
	std::string query;
	if (auto it = connecting_.find(conn); it != connecting_.end()) {
		query = std::move(it->second);
		connecting_.erase(it);
	}
	clients_[conn] = std::move(query);
}

bool qarn_event_clients::data(connection conn, int opcode, std::string_view payload)
{
	switch (opcode & 0x0f) {
	case WS_PING:
		// RFC 6455: the pong carries the ping's data, which clients match.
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
	std::lock_guard lock(mutex_);
	clients_.erase(conn);
	connecting_.erase(conn);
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

void qarn_event_clients::broadcast_if(std::string_view text, const std::function<bool(const std::string &)> &pass)
{
	std::lock_guard lock(mutex_);
	for (const auto &[conn, query] : clients_)
		if (pass(query))
			writer_(conn, WS_TEXT, text);
}

void qarn_event_clients::broadcast(std::string_view text)
{
	broadcast_if(text, [](const std::string &) { return true; });
}

void qarn_event_clients::close_all()
{
	std::vector<connection> taken;
	{
		std::lock_guard lock(mutex_);
		for (const auto &entry : clients_)
			taken.push_back(entry.first);
		clients_.clear();
		connecting_.clear();
	}
	for (connection conn : taken)
		writer_(conn, WS_CLOSE, {});
}

} // namespace qarn
