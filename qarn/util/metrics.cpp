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
			add_counter_family("corvo_modem_num_messages_sent_total",
					   "corvo modem number of messages send in total")
				.Add({}),
			add_gauge_family("corvo_modem_enabled", "corvo modem enabled").Add({}),
		});
	});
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
