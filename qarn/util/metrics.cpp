#include "qarn/util/metrics.h"

namespace qarn {

qarn_metrics::qarn_metrics() : registry_(std::make_shared<prometheus::Registry>()) {}

prometheus::Family<prometheus::Counter> &qarn_metrics::add_counter_family(const std::string &name,
									   const std::string &help)
{
	return prometheus::BuildCounter().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Gauge> &qarn_metrics::add_gauge_family(const std::string &name,
								 const std::string &help)
{
	return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Histogram> &qarn_metrics::add_histogram_family(const std::string &name,
									       const std::string &help)
{
	return prometheus::BuildHistogram().Name(name).Help(help).Register(*registry_);
}

void qarn_metrics::create_families()
{
	std::call_once(created_, [this] {
		families_.reset(new metric_families{
			add_counter_family("corvo_http_bytes_sent_total", "http bytes send in total").Add({}),
			add_counter_family("corvo_http_bytes_received_total", "http bytes received in total")
				.Add({}),
			add_counter_family("corvo_network_transmit_bytes_total", "http bytes sent per endpoint"),
			add_counter_family("corvo_network_receive_bytes_total",
					   "http bytes received per endpoint"),
			add_counter_family("corvo_http_ssl_invalid_certificate_total",
					   "http ssl invalid certificate in total")
				.Add({}),
			add_histogram_family("corvo_graphql_documents_duration_seconds",
					     "GraphQL documents duration in seconds"),
			add_counter_family("corvo_graphql_document_errors_total", "GraphQL document errors"),
			add_gauge_family("corvo_diskcache_bytes", "Diskcache usage per file category"),
			add_gauge_family("corvo_diskcache_available_bytes", "Diskcache available for corvo"),
			add_counter_family("corvo_diskcache_bytes_written", "corvo diskcache bytes written").Add({}),
			add_counter_family("corvo_diskcache_bytes_read", "corvo diskcache bytes read").Add({}),
			add_counter_family("corvo_http_requests_total", "Outgoing HTTP requests"),
			add_counter_family("corvo_http_requests_endpoints_total", "Outgoing HTTP requests per endpoint"),
			add_counter_family("corvo_http_errors_total", "Error responses from qarn endpoints"),
			add_counter_family("corvo_http_errors_legacy_total", "http errors legacy total").Add({}),
			add_histogram_family("corvo_http_request_duration_seconds", "HTTP request duration in seconds"),
			add_histogram_family("corvo_http_request_ttfb_seconds",
					     "HTTP request duration until first received byte in seconds"),
			add_counter_family("corvo_modem_num_messages_sent_total",
					   "corvo modem number of messages send in total")
				.Add({}),
			add_gauge_family("corvo_modem_enabled", "corvo modem enabled").Add({}),
			add_counter_family("corvo_clean_deleted_tracks_total", "clean deleted tracks").Add({}),
			add_counter_family("corvo_prefetch_tracks_total", "prefetch tracks").Add({}),
			add_counter_family("corvo_prefetch_tracks_from_timeline_total", "prefetch tracks from timeline")
				.Add({}),
		});
		create_http_series();
	});
}

void qarn_metrics::create_http_series()
{
	for (const char *method : {"get", "post", "put"})
		families_->http_requests_total.Add({{"method", method}});
	// Host kinds by number: api 1, auth 2, log 3, radio 4, build 5,
	// content 6, prometheus 10.
	static constexpr std::pair<int32_t, const char *> endpoint_services[] = {
		{2, "auth"}, {4, "radio"}, {3, "log"}, {1, "api"}, {6, "velmora"}, {5, "builds"}, {10, "prometheus"},
	};
	for (const auto &[kind, service] : endpoint_services)
		endpoint_counters_[kind] = &families_->http_requests_endpoints_total.Add({{"service", service}});
	other_endpoint_counter_ = &families_->http_requests_endpoints_total.Add({{"service", "other"}});
	static constexpr std::pair<int32_t, const char *> error_services[] = {
		{2, "auth"}, {4, "radio"}, {6, "content_api"}, {1, "api"}, {5, "builds"}, {3, "log"}, {10, "monitor"},
	};
	static constexpr int32_t error_statuses[] = {401, 403, 404, 406, 407, 409, 410, 412, 416,
						     418, 425, 451, 500, 501, 502, 503, 504};
	for (const auto &[kind, service] : error_services)
		for (const int32_t status : error_statuses)
			error_counters_[{kind, status}] = &families_->http_errors_total.Add(
				{{"service", service}, {"status_code", std::to_string(status)}});
}

prometheus::Counter &qarn_metrics::http_requests_counter(int32_t host_kind)
{
	create_families();
	const auto found = endpoint_counters_.find(host_kind);
	return found != endpoint_counters_.end() ? *found->second : *other_endpoint_counter_;
}

prometheus::Counter *qarn_metrics::http_error_counter(int32_t host_kind, int32_t status)
{
	create_families();
	const auto found = error_counters_.find({host_kind, status});
	return found != error_counters_.end() ? found->second : nullptr;
}

const prometheus::Histogram::BucketBoundaries &request_duration_buckets()
{
	static const prometheus::Histogram::BucketBoundaries buckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 29};
	return buckets;
}

metric_families &qarn_metrics::families()
{
	create_families();
	return *families_;
}

} // namespace qarn
