/*
 * Registers the player's Prometheus metrics and hands out references to their series. The first
 * call of create_families() or families() fills one record behind a once flag; callers then update
 * series through that record or look one up by host kind and status. The registry owns the
 * families, while a separate list behind a mutex remembers their registration order, which
 * collect() follows and serialize() turns into text.
 */
#include "qarn/util/metrics.h"

#include "util/clock.h"

#include <prometheus/text_serializer.h>

#include <utility>

namespace qarn {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

// Host kinds by number: api 1, auth 2, log 3, radio 4, build 5, content 6,
// prometheus (the monitor's and the push's) 10.
constexpr std::pair<int32_t, const char *> error_services[] = {
	{2, "auth"}, {4, "radio"}, {6, "content_api"}, {1, "api"}, {5, "builds"}, {3, "log"}, {10, "monitor"},
};
// Each status is combined with each of the seven services above, which makes 17 * 7 = 119 series.
// A status not listed here has no series, and http_error_counter() answers null for it.
constexpr int32_t error_statuses[] = {401, 403, 404, 406, 407, 409, 410, 412, 416,
				      418, 425, 451, 500, 501, 502, 503, 504};

// An empty label set makes the single unlabelled series. The reference stays good while the
// registry keeps the family, since nothing here removes a series.
Counter &one(Family<Counter> &family) { return family.Add({}); }
Gauge &one(Family<Gauge> &family) { return family.Add({}); }

// The initialisers in this and the following helpers are matched to the struct members by
// position. The members of a group share one type, so a swapped pair would still compile and count
// under the wrong label.
diskcache_bucket_series bucket_series(Family<Gauge> &family)
{
	return {family.Add({{"bucket", "unused"}}), family.Add({{"bucket", "used"}})};
}

diskcache_category_series category_series(Family<Gauge> &family)
{
	return {family.Add({{"category", "audio"}}), family.Add({{"category", "image"}}),
		family.Add({{"category", "session"}}), family.Add({{"category", "unknown"}})};
}

http_method_series method_series(Family<Counter> &family)
{
	return {family.Add({{"method", "get"}}), family.Add({{"method", "post"}}), family.Add({{"method", "put"}})};
}

// Creates all pairs up front, so the exposition shows them at 0 before any error occurs, and later
// lookups only read the map. Kind 1 with status 404, for example, leads to the series labelled
// "api" and "404".
http_error_series error_series(Family<Counter> &family)
{
	http_error_series series;
	for (const auto &[kind, service] : error_services) {
		auto &by_status = series[kind];
		for (const int32_t status : error_statuses)
			by_status[status] = &family.Add({{"service", service}, {"status_code", std::to_string(status)}});
	}
	return series;
}

http_endpoint_series endpoint_series(Family<Counter> &family)
{
	// The lambda needs its explicit return type: without it the Counter would be returned by value
	// instead of by reference.
	auto service = [&family](const char *name) -> Counter & { return family.Add({{"service", name}}); };
	return {service("auth"),    service("radio"),  service("log"),	      service("api"),
		service("velmora"), service("builds"), service("prometheus"), service("other")};
}

std::map<int32_t, Counter *> outcome_series(Family<Counter> &family)
{
	return {{TRACK_TAG_UP_TO_DATE, &family.Add({{"outcome", "up_to_date"}})},
		{TRACK_TAG_OUTDATED, &family.Add({{"outcome", "outdated"}})}};
}

} // namespace

// A namespace-scope constant is normally private to its source file; the extern declaration in the
// header gives this one external linkage. The version in the text has to match the format
// serialize() writes.
const char *const metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

prometheus::Gauge &diskcache_category_series::of(const std::string &category) const
{
	if (category == "audio")
		return audio;
	if (category == "image")
		return image;
	if (category == "session")
		return session;
	return unknown;
}

void raise_gauge(prometheus::Gauge &gauge, double value)
{
	// A new gauge starts at 0, so negative values never show; NaN compares false and changes
	// nothing.
	if (value > gauge.Value())
		gauge.Set(value);
}

const prometheus::Histogram::BucketBoundaries &request_duration_buckets()
{
	// Bounds must ascend. An observation of 0.3 falls into the bucket up to 0.5, and one above 29
	// is counted only in the implicit +Inf bucket. The local static is built on first use and
	// shared by all callers.
	static const prometheus::Histogram::BucketBoundaries buckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 29};
	return buckets;
}

qarn_metrics::qarn_metrics(facts_fn facts) : facts_(std::move(facts)) {}

// Takes a family the registry already holds and appends it to the order list, so the lock covers
// only the list. The raw pointers do not own anything: registry_ is declared before order_ and
// families_ and is therefore destroyed after them. A family recorded twice would be exposed twice.
template <typename Family> Family &qarn_metrics::registered(Family &family)
{
	const std::lock_guard lock(order_mutex_);
	order_.push_back(&family);
	return family;
}

prometheus::Family<prometheus::Counter> &qarn_metrics::add_counter_family(const std::string &name,
									   const std::string &help)
{
	return registered(prometheus::BuildCounter().Name(name).Help(help).Register(registry_));
}

prometheus::Family<prometheus::Gauge> &qarn_metrics::add_gauge_family(const std::string &name,
								 const std::string &help)
{
	return registered(prometheus::BuildGauge().Name(name).Help(help).Register(registry_));
}

prometheus::Family<prometheus::Histogram> &qarn_metrics::add_histogram_family(const std::string &name,
									       const std::string &help)
{
	return registered(prometheus::BuildHistogram().Name(name).Help(help).Register(registry_));
}

prometheus::Counter &qarn_metrics::add_counter(const std::string &name, const std::string &help)
{
	// Family and series are made in one step; the family itself is not returned, so no labelled
	// series can be added through this result.
	return one(add_counter_family(name, help));
}

prometheus::Gauge &qarn_metrics::add_gauge(const std::string &name, const std::string &help)
{
	return one(add_gauge_family(name, help));
}

void qarn_metrics::create_families()
{
	// Concurrent callers wait here until the first has finished. If the function throws, the flag
	// stays unset and a later call runs it again. facts_ must not call families() or
	// create_families() on this object, as entering the same flag again would deadlock.
	std::call_once(created_, [this] {
		const metric_build_facts facts = facts_ ? facts_() : metric_build_facts{};
		// Registered ahead of the record so that it comes first in the exposition. The record
		// below is filled by position: a new metric needs its member and its initialiser at the
		// same place in both lists, and neighbours of equal type would hide a mix-up from the
		// compiler.
		auto &build_info = add_gauge_family("corvo_build_info", "corvo build information")
					   .Add({{"platform_name", facts.platform_name},
						 {"remote_version", facts.remote_version},
						 {"app_version", facts.app_version}});
		// The braces run the registrations in the order of the catalogue.
		families_.reset(new qarn_metric_families{
			build_info,
			add_counter("corvo_modem_num_messages_sent_total", "corvo modem number of messages send in total"),
			add_gauge("corvo_modem_enabled", "corvo modem enabled"),
			bucket_series(add_gauge_family("corvo_diskcache_available_bytes", "Diskcache available for corvo")),
			category_series(add_gauge_family("corvo_diskcache_bytes", "Diskcache usage per file category")),
			add_counter("corvo_diskcache_bytes_written", "corvo diskcache bytes written"),
			add_counter("corvo_diskcache_bytes_read", "corvo diskcache bytes read"),
			add_counter("corvo_http_bytes_sent_total", "http bytes send in total"),
			add_counter("corvo_http_bytes_received_total", "http bytes received in total"),
			add_counter_family("corvo_network_transmit_bytes_total", "http bytes sent per endpoint"),
			add_counter_family("corvo_network_receive_bytes_total", "http bytes received per endpoint"),
			add_counter("corvo_http_errors_legacy_total", "http errors legacy total"),
			add_counter("corvo_http_errors_client_legacy_total", "http client errors legacy total"),
			add_counter("corvo_http_ssl_invalid_certificate_total", "http ssl invalid certificate in total"),
			method_series(add_counter_family("corvo_http_requests_total", "Outgoing HTTP requests")),
			add_histogram_family("corvo_http_request_duration_seconds", "HTTP request duration in seconds"),
			add_histogram_family("corvo_http_request_ttfb_seconds",
					     "HTTP request duration until first received byte in seconds"),
			add_histogram_family("corvo_graphql_documents_duration_seconds",
					     "GraphQL documents duration in seconds"),
			add_counter_family("corvo_graphql_document_errors_total", "GraphQL document errors"),
			error_series(add_counter_family("corvo_http_errors_total", "Error responses from qarn endpoints")),
			add_counter("corvo_websocket_connects_total", "websocket connects total"),
			add_counter("corvo_websocket_disconnects_total", "websocket disconnects total"),
			add_counter("corvo_websocket_received_messages_total", "websocket received messages"),
			add_counter("corvo_websocket_sent_messages_total", "websocket send messages"),
			add_counter("corvo_websocket_successful_heartbeats_total", "websocket successful heartbeats"),
			add_counter("corvo_websocket_failed_heartbeats_total", "websocket failed heartbeats"),
			add_counter("corvo_websocket_auth_attempts_total", "auth attempts"),
			add_counter("corvo_prefetch_tracks_from_timeline_total", "prefetch tracks from timeline"),
			add_counter("corvo_prefetch_tracks_total", "prefetch tracks"),
			add_counter("corvo_clean_deleted_tracks_total", "clean deleted tracks"),
			add_counter("corvo_scheduler_timeline_changes_total", "scheduler timeline changes"),
			add_counter("corvo_monitor_slow_non_pumps_total", "monitor slow non pumps"),
			add_counter("corvo_monitor_slow_pumps_total", "monitor slow pumps"),
			add_gauge("corvo_monitor_memory_used_bytes", "monitor memmory used bytes"),
			add_gauge("corvo_monitor_memory_used_bytes_max", "monitor memory used bytes max"),
			add_gauge("corvo_monitor_session_start_time", "unix time since start"),
			endpoint_series(add_counter_family("corvo_http_requests_endpoints_total",
							   "Outgoing HTTP requests per endpoint")),
			add_counter("corvo_playback_reinit", "playback reinit count"),
			add_counter("corvo_played_seconds", "total time listened to tracks"),
			outcome_series(add_counter_family("corvo_track_tag_check", "Etag validation outcome")),
			add_counter_family("corvo_playback_item_ended", "playback item ended"),
			add_counter_family("corvo_playback_item_error", "playback item error"),
			add_counter("corvo_playback_item_started", "playback item started"),
		});
		// The information is in the labels; the value is a constant 1.
		families_->build_info.Set(1);
		// Nanoseconds to seconds, keeping the fraction: 1700000000500000000 becomes 1700000000.5.
		families_->monitor_session_start_time.Set(static_cast<double>(qarn_now()) / 1e9);
	});
}

qarn_metric_families &qarn_metrics::families()
{
	// Once this returns, families_ is set and is not replaced again, so references into the record
	// can be kept as long as this object lives.
	create_families();
	return *families_;
}

prometheus::Counter &qarn_metrics::http_requests_counter(int32_t host_kind)
{
	const http_endpoint_series &s = families().http_requests_endpoints_total;
	switch (host_kind) {
	case 1:
		return s.api;
	case 2:
		return s.auth;
	case 3:
		return s.log;
	case 4:
		return s.radio;
	case 5:
		return s.builds;
	// Kind 6 is labelled "velmora" here but "content_api" in the error series, so the two metrics
	// cannot be joined on "service" for it.
	case 6:
		return s.velmora;
	case 10:
		return s.prometheus;
	default:
		return s.other;
	}
}

prometheus::Counter *qarn_metrics::http_error_counter(int32_t host_kind, int32_t status)
{
	const http_error_series &series = families().http_errors_total;
	// find() rather than operator[], which would insert an empty entry for an unknown kind and
	// change a map that other threads may be reading. Kind 7 gives null here, and kind 1 with
	// status 400 gives null below.
	const auto kind = series.find(host_kind);
	if (kind == series.end())
		return nullptr;
	const auto found = kind->second.find(status);
	return found != kind->second.end() ? found->second : nullptr;
}

std::vector<prometheus::MetricFamily> qarn_metrics::collect() const
{
	std::vector<prometheus::Collectable *> order;
	{
		const std::lock_guard lock(order_mutex_);
		// Copied so that Collect(), which takes each family's own lock, runs without the order
		// mutex. A family registered after the copy is first seen by the next call.
		order = order_;
	}
	std::vector<prometheus::MetricFamily> collected;
	collected.reserve(order.size());
	// Walks the copied list because the registry keeps its families apart by metric type and could
	// not give the order across types. Collect() returns fresh snapshots, so moving them out
	// leaves the live series untouched.
	for (prometheus::Collectable *family : order)
		for (prometheus::MetricFamily &f : family->Collect())
			collected.push_back(std::move(f));
	return collected;
}

std::string qarn_metrics::serialize() const
{
	return prometheus::TextSerializer().Serialize(collect());
}

} // namespace qarn
