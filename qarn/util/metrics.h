#pragma once

// The player's metrics registry and the metric families its units count
// into. Counters are safe to increase from any thread.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
	// Requests prepared, by "method": "get" without a body, "post" or "put".
	prometheus::Family<prometheus::Counter> &http_requests_total;
	// Requests prepared, by "service": see qarn_metrics::http_requests_counter.
	prometheus::Family<prometheus::Counter> &http_requests_endpoints_total;
	// Error responses by "service" and "status_code": see
	// qarn_metrics::http_error_counter.
	prometheus::Family<prometheus::Counter> &http_errors_total;
	prometheus::Counter &http_errors_legacy_total;
	// Series by "host", "path_pattern", "method", "status" and "error"; the
	// time to the first body byte without "error". Add them with
	// request_duration_buckets().
	prometheus::Family<prometheus::Histogram> &http_request_duration_seconds;
	prometheus::Family<prometheus::Histogram> &http_request_ttfb_seconds;
	prometheus::Counter &modem_num_messages_sent_total;
	prometheus::Gauge &modem_enabled;
	prometheus::Counter &clean_deleted_tracks_total;
	prometheus::Counter &prefetch_tracks_total;
	prometheus::Counter &prefetch_tracks_from_timeline_total;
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

	// The request counter of a kind of back-end host (the configuration's
	// host kind number); a kind without a series of its own counts as "other".
	prometheus::Counter &http_requests_counter(int32_t host_kind);
	// The error series of a host kind and response status; null for a pair
	// the metrics do not define.
	prometheus::Counter *http_error_counter(int32_t host_kind, int32_t status);

private:
	void create_http_series();

	std::shared_ptr<prometheus::Registry> registry_;
	std::once_flag created_;
	std::unique_ptr<metric_families> families_;
	// Filled once with the families, read-only afterwards.
	std::map<int32_t, prometheus::Counter *> endpoint_counters_;
	prometheus::Counter *other_endpoint_counter_ = nullptr;
	std::map<std::pair<int32_t, int32_t>, prometheus::Counter *> error_counters_;
};

} // namespace qarn
