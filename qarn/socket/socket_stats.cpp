/*
 * Passes calls down and wraps the completions of send and recv: when the layer below reports
 * success, the count is added to the metrics before the caller's own completion runs.
 */
#include "qarn/socket/socket_stats.h"

#include "qarn/util/metrics.h"

namespace qarn {

void qarn_socket_stats::connect_to(const std::string &host, int port, connect_callback cb)
{
	// Stored before the call, so that it is in place for whatever completes afterwards.
	host_ = host;
	inner->connect_to(host, port, std::move(cb));
}

void qarn_socket_stats::send(const void *data, size_t length, io_callback cb)
{
	// The completion holds a reference to this layer, since it still reads metrics_ and host_ when
	// it runs.
	inner->send(data, length,
		    [self = shared_from_this(), cb = std::move(cb)](ret_t ret, size_t count) mutable {
			    if (!ret && self->metrics_ != nullptr) {
				    qarn_metric_families &f = self->metrics_->families();
				    f.http_bytes_sent_total.Increment(static_cast<double>(count));
				    f.network_transmit_bytes_total.Add({{"host", self->host_}})
					    .Increment(static_cast<double>(count));
			    }
			    cb(std::move(ret), count);
		    });
}

void qarn_socket_stats::recv(void *data, size_t length, io_callback cb)
{
	inner->recv(data, length,
		    [self = shared_from_this(), cb = std::move(cb)](ret_t ret, size_t count) mutable {
			    if (!ret && self->metrics_ != nullptr) {
				    qarn_metric_families &f = self->metrics_->families();
				    f.http_bytes_received_total.Increment(static_cast<double>(count));
				    f.network_receive_bytes_total.Add({{"host", self->host_}})
					    .Increment(static_cast<double>(count));
			    }
			    cb(std::move(ret), count);
		    });
}

} // namespace qarn
