#pragma once

// Threads: series are updated from any thread (counters and gauges change
// atomically, a family guards its own series); families are added and the
// registry serialised on the application thread.
// Locks: the holder's order mutex around the list of families; never held
// while calling out.

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

// The series of one fixed label value each, made with their family.
struct diskcache_bucket_series {
	prometheus::Gauge &unused;
	prometheus::Gauge &used;
};

struct diskcache_category_series {
	prometheus::Gauge &audio;
	prometheus::Gauge &image;
	prometheus::Gauge &session;
	prometheus::Gauge &unknown;
	// The series of a category name; unknown names count as "unknown".
	prometheus::Gauge &of(const std::string &category) const;
};

struct http_method_series {
	prometheus::Counter &get;
	prometheus::Counter &post;
	prometheus::Counter &put;
};

struct http_endpoint_series {
	prometheus::Counter &auth;
	prometheus::Counter &radio;
	prometheus::Counter &log;
	prometheus::Counter &api;
	prometheus::Counter &velmora;
	prometheus::Counter &builds;
	prometheus::Counter &prometheus;
	prometheus::Counter &other;
};

// Host kind, then response status, to its "corvo_http_errors_total" series.
using http_error_series = std::map<int32_t, std::map<int32_t, prometheus::Counter *>>;

// The outcomes of a track's entity-tag check, by their number.
enum track_tag_outcome : int32_t {
	TRACK_TAG_UP_TO_DATE = 0,
	TRACK_TAG_OUTDATED = 1,
};

// Every family of the catalogue, in the order of the exposition, each member
// named after its metric without "corvo_". A member is one series, a group
// of fixed series, a map of them, or a family whose series the caller labels.
// Made once; its references stay valid as long as the holder.
struct qarn_metric_families {
	prometheus::Gauge &build_info;
	prometheus::Counter &modem_num_messages_sent_total;
	prometheus::Gauge &modem_enabled;
	diskcache_bucket_series diskcache_available_bytes;
	diskcache_category_series diskcache_bytes;
	prometheus::Counter &diskcache_bytes_written;
	prometheus::Counter &diskcache_bytes_read;
	prometheus::Counter &http_bytes_sent_total;
	prometheus::Counter &http_bytes_received_total;
	// Labelled "host".
	prometheus::Family<prometheus::Counter> &network_transmit_bytes_total;
	prometheus::Family<prometheus::Counter> &network_receive_bytes_total;
	prometheus::Counter &http_errors_legacy_total;
	prometheus::Counter &http_errors_client_legacy_total;
	prometheus::Counter &http_ssl_invalid_certificate_total;
	http_method_series http_requests_total;
	// Labelled "host", "path_pattern", "method", "status" and "error"; the
	// time to the first byte without "error". Add series with
	// request_duration_buckets().
	prometheus::Family<prometheus::Histogram> &http_request_duration_seconds;
	prometheus::Family<prometheus::Histogram> &http_request_ttfb_seconds;
	// Labelled "host", "operation_name" and "error".
	prometheus::Family<prometheus::Histogram> &graphql_documents_duration_seconds;
	// Labelled "code".
	prometheus::Family<prometheus::Counter> &graphql_document_errors_total;
	http_error_series http_errors_total;
	prometheus::Counter &websocket_connects_total;
	prometheus::Counter &websocket_disconnects_total;
	prometheus::Counter &websocket_received_messages_total;
	prometheus::Counter &websocket_sent_messages_total;
	prometheus::Counter &websocket_successful_heartbeats_total;
	prometheus::Counter &websocket_failed_heartbeats_total;
	prometheus::Counter &websocket_auth_attempts_total;
	prometheus::Counter &prefetch_tracks_from_timeline_total;
	prometheus::Counter &prefetch_tracks_total;
	prometheus::Counter &clean_deleted_tracks_total;
	prometheus::Counter &scheduler_timeline_changes_total;
	prometheus::Counter &monitor_slow_non_pumps_total;
	prometheus::Counter &monitor_slow_pumps_total;
	prometheus::Gauge &monitor_memory_used_bytes;
	// Only raised (raise_gauge).
	prometheus::Gauge &monitor_memory_used_bytes_max;
	prometheus::Gauge &monitor_session_start_time;
	http_endpoint_series http_requests_endpoints_total;
	prometheus::Counter &playback_reinit;
	prometheus::Counter &played_seconds;
	// By track_tag_outcome.
	std::map<int32_t, prometheus::Counter *> track_tag_check;
	// Labelled "source" ("corvo", or "vesk" for a playback-plan entry) and
	// "reason".
	prometheus::Family<prometheus::Counter> &playback_item_ended;
	prometheus::Family<prometheus::Counter> &playback_item_error;
	prometheus::Counter &playback_item_started;
};

// The buckets, in seconds, of every request and document duration histogram:
// the last finite bound stays below the request layer's 30 s default time-out.
const prometheus::Histogram::BucketBoundaries &request_duration_buckets();

// What the build-information series says; read when the families are made.
struct metric_build_facts {
	std::string platform_name;
	// The configuration's "corvo_version.release".
	std::string remote_version;
	std::string app_version;
};

// Sets the gauge to the value when that is greater. One writer per gauge:
// the read and the set are two steps.
void raise_gauge(prometheus::Gauge &gauge, double value);

// The media type of serialize()'s text.
extern const char *const metrics_content_type;

// The one registry of the player and the record of its families.
class qarn_metrics {
public:
	using facts_fn = std::function<metric_build_facts()>;

	// facts is asked once, when the families are made; without it the build
	// information is empty.
	explicit qarn_metrics(facts_fn facts = {});
	qarn_metrics(const qarn_metrics &) = delete;
	qarn_metrics &operator=(const qarn_metrics &) = delete;

	// Each registers a new family, which the exposition shows after every
	// family registered before it; a name is registered once in the player.
	prometheus::Family<prometheus::Counter> &add_counter_family(const std::string &name,
								     const std::string &help);
	prometheus::Family<prometheus::Gauge> &add_gauge_family(const std::string &name, const std::string &help);
	prometheus::Family<prometheus::Histogram> &add_histogram_family(const std::string &name,
									 const std::string &help);
	// A family with its single unlabelled series.
	prometheus::Counter &add_counter(const std::string &name, const std::string &help);
	prometheus::Gauge &add_gauge(const std::string &name, const std::string &help);

	// Makes every family of the catalogue with its fixed series, once; the
	// application does it at start-up, before any module's initialisation.
	void create_families();
	// The record, made first when it is not yet.
	qarn_metric_families &families();

	// The request counter of a kind of back-end host (the configuration's
	// host kind number); a kind without a series of its own counts as "other".
	prometheus::Counter &http_requests_counter(int32_t host_kind);
	// The error series of a host kind and response status; null for a pair
	// the catalogue does not define.
	prometheus::Counter *http_error_counter(int32_t host_kind, int32_t status);

	// Every family with its series, in registration order.
	std::vector<prometheus::MetricFamily> collect() const;
	// collect() as the text exposition format 0.0.4.
	std::string serialize() const;

private:
	template <typename Family> Family &registered(Family &family);

	facts_fn facts_;
	prometheus::Registry registry_;
	mutable std::mutex order_mutex_;
	std::vector<prometheus::Collectable *> order_;
	std::once_flag created_;
	std::unique_ptr<qarn_metric_families> families_;
};

} // namespace qarn
