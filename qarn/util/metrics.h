#pragma once

// The player's metrics registry and the metric families its units count
// into. Counters are safe to increase from any thread.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <mutex>
#include <string>

namespace qarn {

struct metric_families {
	prometheus::Counter &http_bytes_sent_total;
	prometheus::Counter &http_bytes_received_total;
	// Series picked by the label "host".
	prometheus::Family<prometheus::Counter> &network_transmit_bytes_total;
	prometheus::Family<prometheus::Counter> &network_receive_bytes_total;
	prometheus::Counter &http_ssl_invalid_certificate_total;
	// Series by "host", "operation_name" and "error" (the outcome's code name);
	// add them with request_duration_buckets().
	prometheus::Family<prometheus::Histogram> &graphql_documents_duration_seconds;
	// Series by the GraphQL error "code" of a reply.
	prometheus::Family<prometheus::Counter> &graphql_document_errors_total;
	// Disk cache: series picked by the label "category" (audio, image,
	// session, unknown) and "bucket" (unused, used).
	prometheus::Family<prometheus::Gauge> &diskcache_bytes;
	prometheus::Family<prometheus::Gauge> &diskcache_available_bytes;
	prometheus::Counter &diskcache_bytes_written;
	prometheus::Counter &diskcache_bytes_read;
	prometheus::Counter &modem_num_messages_sent_total;
	prometheus::Gauge &modem_enabled;
};

// The buckets, in seconds, of every request and document duration histogram:
// the last finite bound stays below the request layer's 30 s default time-out.
const prometheus::Histogram::BucketBoundaries &request_duration_buckets();

class qarn_metrics {
public:
	qarn_metrics();
	qarn_metrics(const qarn_metrics &) = delete;
	qarn_metrics &operator=(const qarn_metrics &) = delete;

	const std::shared_ptr<prometheus::Registry> &registry() const noexcept { return registry_; }

	prometheus::Family<prometheus::Counter> &add_counter_family(const std::string &name,
								     const std::string &help);
	prometheus::Family<prometheus::Gauge> &add_gauge_family(const std::string &name, const std::string &help);
	prometheus::Family<prometheus::Histogram> &add_histogram_family(const std::string &name,
									 const std::string &help);

	// Creates every family and its fixed series once; later calls do nothing.
	void create_families();
	metric_families &families();

private:
	std::shared_ptr<prometheus::Registry> registry_;
	std::once_flag created_;
	std::unique_ptr<metric_families> families_;
};

} // namespace qarn
