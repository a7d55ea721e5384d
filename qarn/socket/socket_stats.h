#pragma once

#include "qarn/socket/socket_interface.h"

#include <memory>
#include <string>

namespace qarn {

class qarn_metrics;

// Counts the bytes that the layer below moved successfully, in total and per
// host of the last connect_to. Sitting right on the TCP socket, it sees the
// bytes on the wire, TLS records and proxy exchange included.
class qarn_socket_stats final : public qarn_socket_inherited,
				public std::enable_shared_from_this<qarn_socket_stats> {
public:
	// metrics may be null: then nothing is counted.
	qarn_socket_stats(qarn_ffl ffl_, std::shared_ptr<qarn_socket_interface> inner_,
			  qarn_metrics *metrics) noexcept
		: qarn_socket_inherited("stats", ffl_, std::move(inner_)), metrics_(metrics)
	{
	}

	void connect_to(const std::string &host, int port, connect_callback cb) override;
	void send(const void *data, size_t length, io_callback cb) override;
	void recv(void *data, size_t length, io_callback cb) override;

private:
	qarn_metrics *const metrics_;
	std::string host_;
};

} // namespace qarn
